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

// Characters a name shown to the user never carries: is_invisible_control's, and
// the invisible format characters that can hide or fake a difference between two
// names (zero width space, word joiner, invisible operators, the deprecated format
// characters, the byte-order mark, the Mongolian vowel separator, the interlinear
// annotation marks). The joiners U+200C and U+200D stay: scripts and emoji need them.
[[nodiscard]] constexpr bool is_hidden_in_names(char32_t cp) {
  return is_invisible_control(cp) || cp == 0x180E || cp == 0x200B || (cp >= 0x2060 && cp <= 0x2064) ||
         (cp >= 0x206A && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB);
}

// A name from outside (a folder's package.json, a page's title) as shown text in a
// dialog, a window title or a menu: one line that reads in the order it is written.
// Ill-formed parts become U+FFFD, every is_hidden_in_names character is dropped,
// white space is trimmed at both ends and at most max_chars characters are kept
// (the cut falls between characters, never inside one).
[[nodiscard]] std::string display_name(std::string_view text, std::size_t max_chars);

// text (read as UTF-8, ill-formed parts as U+FFFD) with every is_invisible_control
// character written as an escape ("\n", "\r", "\t", "\u0000", "\u202E"), so a
// message quoted in a log line or a sentence is one line that reads as it is.
[[nodiscard]] std::string escape_controls(std::string_view text);

// text with every ill-formed part replaced by U+FFFD; well-formed text comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

}  // namespace vuro::os
