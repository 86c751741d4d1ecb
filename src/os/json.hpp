#pragma once
// The one strict JSON reader for everything the program reads: settings, saved
// decks' descriptions, window positions and command bodies.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/result.hpp"

namespace vuro::os {

// How much one JSON text may hold. The reader stops at the first value past
// either bound, before it builds anything more: a text of nothing but "[" costs
// no more than its first levels.
struct JsonLimits {
  size_t depth = std::numeric_limits<size_t>::max();   // arrays and objects open at once
  size_t values = std::numeric_limits<size_t>::max();  // values of every kind, arrays and objects included
};

// The messages of a text refused by the limits.
inline constexpr std::string_view kJsonTooDeep = "the JSON text is nested too deeply";
inline constexpr std::string_view kJsonTooMany = "the JSON text holds too many values";

// Parses exactly one JSON text. Refused, with the reason as the message: no text
// at all or broken syntax ("not a JSON text"), a byte-order mark, anything but
// JSON whitespace after the value (a NUL included), an object that names a key
// twice ("a key is given twice"), at any depth, and a text past the limits.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text, const JsonLimits& limits = {});

// The one way the program writes JSON: compact, UTF-8 as it is, and invalid
// UTF-8 in strings replaced by U+FFFD instead of throwing.
template <class Json>
[[nodiscard]] std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vuro::os
