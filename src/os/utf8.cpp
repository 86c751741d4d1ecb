/*
 * Decodes, checks, re-encodes and trims UTF-8 text for showing names and messages from outside.
 * utf8_step decodes one sequence, and every reader here walks a text by the length it returns, so
 * each ill-formed part moves on at least one byte and gives one U+FFFD. Character classes come
 * partly from local tables and partly from ICU properties. ShownChars keeps state per name
 * (whether a base was shown, and how many marks since), so one instance must see one name's
 * characters in order.
 */
#include "os/utf8.hpp"

#include <unicode/uchar.h>

#include "os/strings.hpp"

namespace vuro::os {

Utf8Step utf8_step(std::string_view text) {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(0);
  // ASCII: the byte is its own scalar value.
  if (lead < 0x80) return {lead, 1, true};
  // The lead byte says how many continuation bytes follow and, for the first of
  // them, a narrower range that rules out overlong forms, surrogates and values
  // above U+10FFFF.
  std::size_t needed = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2, cp = lead & 0x0F;
    // With E0, a second byte below A0 would be an overlong form, and ED A0 80 (U+D800) is a
    // surrogate; these bounds reject both at the first continuation byte.
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3, cp = lead & 0x07;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    // C0, C1, F5 to FF and bare continuation bytes 80 to BF never lead a sequence: one byte, one
    // U+FFFD.
    return {kReplacementCharacter, 1, false};
  }
  std::size_t length = 1;
  for (; length <= needed; ++length) {
    // For a truncated sequence, the bytes read so far make one part: E2 82 at the end of the text
    // gives length 2 and one U+FFFD.
    if (length == text.size()) return {kReplacementCharacter, length, false};
    const unsigned char next = byte(length);
    // The out-of-range byte is not taken, so it starts the next step: E2 41 gives U+FFFD (length
    // 1), then 'A'.
    if (next < lower || next > upper) return {kReplacementCharacter, length, false};
    // Only the first continuation byte gets the narrowed range.
    lower = 0x80, upper = 0xBF;
    cp = (cp << 6) | (next & 0x3F);
  }
  return {cp, length, true};
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(text.substr(i));
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text.substr(i));
    out.push_back(step.value);
    i += step.length;
  }
  return out;
}

// Picks one to four bytes by range: U+20AC gives E2 82 AC.
void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t cp : chars) utf8_append(out, cp);
  return out;
}

std::string utf8_lossy(std::string_view text) {
  // The UTF-8 of U+FFFD.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text.substr(i));
    if (step.valid) {
      // A well-formed sequence is copied byte for byte, so valid text comes back unchanged.
      out.append(text.substr(i, step.length));
    } else {
      out.append(kReplacement);
    }
    i += step.length;
  }
  return out;
}

bool is_hidden_in_names(char32_t cp) {
  // ASCII is judged by the local table alone, without ICU.
  if (cp < 0x80) return is_invisible_control(cp);
  // The joiners are answered before ICU, which counts them as default-ignorable.
  if (cp == 0x200C || cp == 0x200D) return false;
  return is_invisible_control(cp) || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x2800 ||
         u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool is_quotation_mark(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_QUOTATION_MARK);
}

bool is_combining_mark(char32_t cp) {
  // No combining mark lies below U+0300, so those skip the ICU lookup.
  return cp >= 0x300 && (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0;
}

bool ShownChars::take(char32_t cp) {
  if (is_hidden_in_names(cp) || (quotes_ == Quotes::drop && is_quotation_mark(cp))) return false;
  if (is_combining_mark(cp)) {
    // A mark with no shown character before it, or a fifth in a row, is dropped. Hidden characters
    // return earlier and never reset the count.
    if (!base_ || marks_ == kMaxMarksInARow) return false;
    ++marks_;
    return true;
  }
  // Any other shown character becomes the new base and restarts the count.
  base_ = true;
  marks_ = 0;
  return true;
}

std::string display_name(std::string_view text, std::size_t max_chars, Quotes quotes) {
  ShownChars shown(quotes);
  std::u32string kept;
  // Read only as far as the cut: a name may be megabytes long.
  for (std::size_t i = 0; i < text.size() && kept.size() < max_chars;) {
    const Utf8Step step = utf8_step(text.substr(i));
    i += step.length;
    // Leading white space is skipped before ShownChars sees it, so a mark right after it has no
    // base and is dropped.
    if (kept.empty() && is_white_space(step.value)) continue;
    if (shown.take(step.value)) kept.push_back(step.value);
  }
  while (!kept.empty() && is_white_space(kept.back())) kept.pop_back();
  return utf8_encode(kept);
}

std::string cut_middle(std::string_view text, std::size_t max_chars) {
  const std::u32string chars = utf8_decode(text);
  if (chars.size() <= max_chars) return utf8_lossy(text);
  if (max_chars == 0) return {};
  const std::size_t room = max_chars - 1;  // the ellipsis takes one
  // The head takes the odd character: with max_chars 6, room is 5, head 3 and tail 2, giving
  // "abc…yz".
  const std::size_t head = room - room / 2;
  std::size_t tail_start = chars.size() - room / 2;
  while (tail_start < chars.size() && is_combining_mark(chars[tail_start])) ++tail_start;
  std::u32string out = chars.substr(0, head);
  out.push_back(U'\u2026');
  out.append(chars, tail_start);
  return utf8_encode(out);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : utf8_decode(text)) {
    if (!is_invisible_control(cp)) {
      utf8_append(out, cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex_digit(static_cast<unsigned>(cp >> shift), /*upper=*/true);
    }
  }
  return out;
}

}  // namespace vuro::os
