#pragma once
// The checks every offline operation runs before it touches the disk: deck ids,
// handles and slugs, manifest paths, and strict UTF-8.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/utf8.hpp"

namespace vuro::offline {

// "d" followed by 12 characters of a-z and 2-7 (13 bytes in all).
[[nodiscard]] bool is_vuro_id(std::string_view text);

// 1 to max_chars characters of a-z, 0-9 and "-", not beginning with "-".
[[nodiscard]] bool is_name_text(std::string_view text, size_t max_chars);
// A deck owner's handle: is_name_text with 39.
[[nodiscard]] bool is_handle(std::string_view text);
// A deck's slug: is_name_text with 64.
[[nodiscard]] bool is_slug(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
using os::is_utf8;

// The first max_chars characters of UTF-8 text (the whole text when shorter).
[[nodiscard]] std::string first_chars(std::string_view text, size_t max_chars);

// A manifest path ("assets/app.js") as a relative path of its segments, or none
// when it could step outside the deck or name something no file system keeps:
// empty or over 512 bytes, a leading "/", a backslash, an empty, "." or ".."
// segment, control characters, any of " * : < > ? |, a segment ending in a space
// or ".", a device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, with any extension),
// or bytes that are not UTF-8.
[[nodiscard]] std::optional<std::filesystem::path> safe_relative_path(std::string_view path);

}  // namespace vuro::offline
