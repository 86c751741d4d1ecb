#pragma once
// HTTP header fields as every module passes them: the scheme requests and
// answers of the desktop, the HTTP client's requests and responses, and the
// commands' calls share this one type.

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

}  // namespace vuro::os
