#pragma once
// Version texts as the update server and the release manifest write them:
// numbers joined by dots, with anything after "-" or "+" ignored.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vuro::updates {

// One piece between dots as a number: an optional "+" and decimal digits;
// anything else (empty, other characters, more than 64 bits) reads as 0.
[[nodiscard]] uint64_t version_part(std::string_view piece);

// Leading "v"s dropped, cut at the first "-" or "+", split at every "."; never empty.
[[nodiscard]] std::vector<uint64_t> parse_version(std::string_view text);

// Compares position by position, a missing number reading as 0: <0, 0 or >0.
[[nodiscard]] int compare_versions(std::string_view a, std::string_view b);

// A release is mandatory when its manifest says "mandatory": true (the JSON value,
// nothing else) or names a "minimum_version" string above the running version.
[[nodiscard]] bool is_mandatory(const nlohmann::json& manifest, std::string_view running_version);

}  // namespace vuro::updates
