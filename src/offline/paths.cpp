#include "offline/paths.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace vuro::offline {
namespace {

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Decodes the next code point of well-formed UTF-8 at text[i]; advances i.
// Returns false on any ill-formed sequence.
bool next_code_point(std::string_view text, size_t& i, uint32_t& cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    i += 1;
    return true;
  }
  size_t len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > text.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

bool is_device_name(std::string_view segment) {
  std::string_view stem = segment.substr(0, segment.find('.'));
  std::string upper;
  for (char c : stem) upper.push_back(ascii_upper(c));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

bool safe_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  size_t i = 0;
  while (i < segment.size()) {
    uint32_t cp = 0;
    if (!next_code_point(segment, i, cp)) return false;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    switch (cp) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|':
        return false;
      default:
        break;
    }
  }
  char last = segment.back();
  if (last == ' ' || last == '.') return false;
  return !is_device_name(segment);
}

}  // namespace

bool is_vuro_id(std::string_view text) {
  if (text.size() != 13 || text[0] != 'd') return false;
  for (char c : text.substr(1)) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

bool is_name_text(std::string_view text, size_t max_chars) {
  if (text.empty() || text.size() > max_chars || text[0] == '-') return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool is_handle(std::string_view text) { return is_name_text(text, 39); }
bool is_slug(std::string_view text) { return is_name_text(text, 64); }

bool is_utf8(std::string_view bytes) {
  size_t i = 0;
  uint32_t cp = 0;
  while (i < bytes.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!next_code_point(bytes, i, cp)) return false;
  }
  return true;
}

std::string first_chars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  size_t count = 0;
  while (i < text.size() && count < max_chars) {
    uint32_t cp = 0;
    size_t before = i;
    if (!next_code_point(text, i, cp)) i = before + 1;  // a stray byte counts as one
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::optional<std::filesystem::path> safe_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 512) return std::nullopt;
  if (path.front() == '/') return std::nullopt;
  if (path.find('\\') != std::string_view::npos) return std::nullopt;
  std::filesystem::path out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!safe_segment(segment)) return std::nullopt;
    out /= std::string(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace vuro::offline
