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

void set_window_size(WindowOptions& w, const WindowSize& size) {
  w.width = size.width;
  w.height = size.height;
  w.min_width = size.min_width;
  w.min_height = size.min_height;
  w.center = true;
}

}  // namespace vuro::desktop
