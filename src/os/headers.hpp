#pragma once
// HTTP header fields as every module passes them: the scheme requests and
// answers of the desktop, the HTTP client's requests and responses, and the
// commands' calls share this one type.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/strings.hpp"

namespace vuro::os {

// Name and value pairs in the order sent; names as written, compared case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (case-insensitive); nullopt when absent.
[[nodiscard]] inline std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// The first Content-Length as a number; nullopt when absent or not plain digits.
[[nodiscard]] inline std::optional<uint64_t> content_length(const Headers& headers) {
  auto value = find_header(headers, "Content-Length");
  if (!value) return std::nullopt;
  uint64_t length = 0;
  const char* end = value->data() + value->size();
  auto [at, ec] = std::from_chars(value->data(), end, length);
  if (ec != std::errc() || at != end) return std::nullopt;
  return length;
}

}  // namespace vuro::os
