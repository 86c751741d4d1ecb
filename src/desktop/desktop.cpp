#include "desktop/desktop.hpp"

#include "os/strings.hpp"

namespace vuro::desktop {

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (os::iequals(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace vuro::desktop
