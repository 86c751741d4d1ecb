#pragma once
// UTF-8 read the way the Encoding standard reads it: a well-formed sequence
// gives its scalar value; each maximal ill-formed part (an overlong form, a
// surrogate, a value above U+10FFFF, a truncated sequence, a stray byte) gives
// one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace vuro::os {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// What the first sequence of a text decodes to.
struct Utf8Step {
  char32_t value = kReplacementCharacter;  // U+FFFD when the sequence is ill-formed
  std::size_t length = 0;  // bytes taken: the sequence, or its maximal ill-formed part (at least 1)
  bool valid = false;
};

// Decodes the sequence at the start of text (text not empty; length 0 when it is).
[[nodiscard]] Utf8Step utf8_step(std::string_view text);

// True when text is well-formed UTF-8 from end to end.
[[nodiscard]] bool is_utf8(std::string_view text);

// The scalar values of text; ill-formed parts become U+FFFD.
[[nodiscard]] std::u32string utf8_decode(std::string_view text);

// Appends the UTF-8 of the scalar value cp to out.
void utf8_append(std::string& out, char32_t cp);

// The UTF-8 of a run of scalar values.
[[nodiscard]] std::string utf8_encode(std::u32string_view chars);

// The Unicode White_Space property.
[[nodiscard]] constexpr bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Characters that change how a line reads without being seen: C0 and C1 controls,
// DEL, the bidirectional marks, embeddings, overrides and isolates, and the Unicode
// line and paragraph separators.
[[nodiscard]] constexpr bool is_invisible_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Characters a name shown to the user never carries, since each can hide or fake a
// difference between two names: is_invisible_control's, every Unicode
// Default_Ignorable_Code_Point (soft hyphen, zero width space, word joiner, the
// byte-order mark, the Hangul fillers, variation selectors, tag characters, ...),
// the interlinear annotation marks and the blank Braille pattern U+2800, which
// shows as a space. The joiners U+200C and U+200D stay: scripts and emoji need them.
[[nodiscard]] bool is_hidden_in_names(char32_t cp);

// Quotation marks of every script (the Unicode Quotation_Mark property).
[[nodiscard]] bool is_quotation_mark(char32_t cp);

// Combining marks (general category M).
[[nodiscard]] bool is_combining_mark(char32_t cp);

// How many combining marks in a row a name keeps: enough for the stacked marks
// of any script, too few to pile marks over the lines around the name.
inline constexpr std::size_t kMaxMarksInARow = 4;

// What a name that sits between our own quote marks may hold.
enum class Quotes { keep, drop };

// Decides, character by character in reading order, which characters of a name
// are shown: no is_hidden_in_names character, no quotation mark when they are
// dropped, and no combining mark that has nothing of the name to sit on or that
// comes past kMaxMarksInARow in a row.
class ShownChars {
 public:
  explicit ShownChars(Quotes quotes = Quotes::keep) : quotes_(quotes) {}
  // Whether cp is shown; every character of the name passes here in order.
  [[nodiscard]] bool take(char32_t cp);

 private:
  Quotes quotes_;
  bool base_ = false;      // a shown character the next marks sit on
  std::size_t marks_ = 0;  // combining marks shown since it
};

// A name from outside (a folder's package.json, a page's title) as shown text in a
// dialog, a window title or a menu: one line that reads in the order it is written.
// Ill-formed parts become U+FFFD, only what ShownChars shows is kept, white space
// is trimmed at both ends and at most max_chars characters are kept (the cut falls
// between characters, never inside one). With Quotes::drop the name holds no
// quotation mark, so it cannot close the quotes it is shown between.
[[nodiscard]] std::string display_name(std::string_view text, std::size_t max_chars, Quotes quotes = Quotes::keep);

// text (ill-formed parts as U+FFFD) in at most max_chars characters: when longer,
// its start and its end with "…" between them, so a long path keeps both the
// folders it begins with and the name it ends in. The end never begins with a
// combining mark, which would sit on the ellipsis.
[[nodiscard]] std::string cut_middle(std::string_view text, std::size_t max_chars);

// text (read as UTF-8, ill-formed parts as U+FFFD) with every is_invisible_control
// character written as an escape ("\n", "\r", "\t", "\u0000", "\u202E"), so a
// message quoted in a log line or a sentence is one line that reads as it is.
[[nodiscard]] std::string escape_controls(std::string_view text);

// text with every ill-formed part replaced by U+FFFD; well-formed text comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

}  // namespace vuro::os
