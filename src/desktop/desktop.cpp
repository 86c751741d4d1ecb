#include "desktop/desktop.hpp"

#include <strings.h>

namespace vuro::desktop {

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace vuro::desktop
