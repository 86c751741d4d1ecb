#pragma once
// ASCII text helpers for protocol texts (header names and values, tokens, tag
// names): they give the same answer whatever the process locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace vuro::os {

// HTTP's optional white space: space and tab.
inline constexpr std::string_view kHttpSpace = " \t";

[[nodiscard]] constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// text with its ASCII letters in lower case; other bytes as they are.
[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal but for the case of ASCII letters.
[[nodiscard]] constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// text without the characters of `chars` at its start.
[[nodiscard]] constexpr std::string_view trim_start(std::string_view text, std::string_view chars = kHttpSpace) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  return text;
}

// text without the characters of `chars` at its end.
[[nodiscard]] constexpr std::string_view trim_end(std::string_view text, std::string_view chars = kHttpSpace) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// text without the characters of `chars` at either end.
[[nodiscard]] constexpr std::string_view trim(std::string_view text, std::string_view chars = kHttpSpace) {
  return trim_end(trim_start(text, chars), chars);
}

// The hexadecimal digit of the low four bits of v.
[[nodiscard]] constexpr char hex_digit(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 0xF];
}

// Appends a byte as two hexadecimal digits.
inline void append_hex(std::string& out, unsigned char byte, bool upper = false) {
  out += hex_digit(byte >> 4, upper);
  out += hex_digit(byte, upper);
}

// bytes as lower-case hexadecimal digits, two a byte.
[[nodiscard]] inline std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) append_hex(out, static_cast<unsigned char>(c));
  return out;
}

// Exactly `digits` lower-case hexadecimal digits (a SHA-256 in text: 64).
[[nodiscard]] constexpr bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vuro::os
