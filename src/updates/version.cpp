/*
 * Splits version texts into lists of numbers and compares them place by place, so "v1.10.0-beta"
 * reads as [1,10,0] and is newer than "1.9", which is [1,9] compared as [1,9,0]. is_mandatory
 * builds on the comparison to read the manifest's two rules.
 */
#include "updates/version.hpp"

#include <algorithm>
#include <limits>

namespace vuro::updates {

uint64_t version_part(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checks that value * 10 + digit still fits before computing it; a piece too large for 64 bits
    // reads as 0.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<uint64_t> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Because the text is cut at the first "+", version_part never sees a leading "+" when called
  // from here.
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<uint64_t> parts;
  for (;;) {
    const size_t dot = text.find('.');
    parts.push_back(version_part(text.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parse_version(a);
  const auto pb = parse_version(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < pa.size() ? pa[i] : 0;
    const uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool is_mandatory(const nlohmann::json& manifest, std::string_view running_version) {
  if (!manifest.is_object()) return false;
  const auto flag = manifest.find("mandatory");
  if (flag != manifest.end() && flag->is_boolean() && flag->get<bool>()) return true;
  const auto minimum = manifest.find("minimum_version");
  if (minimum != manifest.end() && minimum->is_string()) {
    // For example, running "1.2" with minimum "1.3" compares to -1, so the release is mandatory.
    return compare_versions(running_version, minimum->get_ref<const std::string&>()) < 0;
  }
  return false;
}

}  // namespace vuro::updates
