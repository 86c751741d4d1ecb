#include "desktop/desktop.hpp"

namespace vuro::desktop {

void set_window_size(WindowOptions& w, const WindowSize& size) {
  w.width = size.width;
  w.height = size.height;
  w.min_width = size.min_width;
  w.min_height = size.min_height;
  w.center = true;
}

}  // namespace vuro::desktop
