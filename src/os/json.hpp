#pragma once
// The one strict JSON reader for everything the program reads: settings, saved
// decks' descriptions, window positions and command bodies.

#include <string_view>

#include <nlohmann/json.hpp>

#include "os/result.hpp"

namespace vuro::os {

// Parses exactly one JSON text. Refused, with the reason as the message: no text
// at all or broken syntax ("not a JSON text"), a byte-order mark, anything but
// JSON whitespace after the value (a NUL included), and an object that names a
// key twice ("a key is given twice"), at any depth.
[[nodiscard]] Result<nlohmann::json> parse_json(std::string_view text);

}  // namespace vuro::os
