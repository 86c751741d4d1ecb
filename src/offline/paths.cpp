/*
 * Checks that run on untrusted text before it becomes part of a file name or stored field: deck
 * ids, handles and slugs, and manifest paths. safe_relative_path splits a path at each "/" and
 * passes every segment through safe_segment, which refuses control characters, reserved
 * punctuation, bad endings and device names.
 */
#include "offline/paths.hpp"

#include <array>
#include <vector>

namespace vuro::offline {
namespace {

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_device_name(std::string_view segment) {
  // Only the part before the first dot is compared, so "con.txt" and "Nul.tar.gz" are refused like
  // "CON".
  std::string_view stem = segment.substr(0, segment.find('.'));
  std::string upper;
  for (char c : stem) upper.push_back(ascii_upper(c));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // Exactly four characters, so "COM1" and "lpt9.log" match but "COM10" does not.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

bool safe_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (!os::is_utf8(segment)) return false;
  for (char32_t cp : os::utf8_decode(segment)) {
    // C0 and C1 control characters, and DEL.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    switch (cp) {
      case '"': case '*': case ':': case '<': case '>': case '?': case '|':
        return false;
      default:
        break;
    }
  }
  char last = segment.back();
  // The segment is not empty here, since the check above returned false for that case.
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
  // size() counts bytes, which equals characters because only ASCII passes the loop below.
  if (text.empty() || text.size() > max_chars || text[0] == '-') return false;
  for (char c : text) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool is_handle(std::string_view text) { return is_name_text(text, 39); }
bool is_slug(std::string_view text) { return is_name_text(text, 64); }

std::string first_chars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  size_t count = 0;
  while (i < text.size() && count < max_chars) {
    const os::Utf8Step step = os::utf8_step(text.substr(i));
    // For "é!" (three bytes) with max_chars 1, i becomes 2, so the result is "é".
    i += step.valid ? step.length : 1;  // a stray byte counts as one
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
    // "a//b" or a trailing "/" gives an empty segment, which safe_segment refuses.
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
