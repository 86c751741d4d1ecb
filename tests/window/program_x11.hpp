#pragma once
// A few Xlib calls for the program-level window tests: list the top-level
// windows of the X screen and ask one to close, as a window manager's close
// button would (no window manager runs under Xvfb).

#include <sys/types.h>

#include <string>
#include <vector>

namespace vuro::test {

struct TopWindow {
  unsigned long id = 0;
  pid_t pid = 0;       // _NET_WM_PID, 0 when unset
  std::string title;   // _NET_WM_NAME, else WM_NAME
  bool viewable = false;
};

// The children of the root window on $DISPLAY (empty without a display).
[[nodiscard]] std::vector<TopWindow> top_windows();

// The mapped top-level windows of one process.
[[nodiscard]] std::vector<TopWindow> shown_windows_of(pid_t pid);

// Sends WM_PROTOCOLS / WM_DELETE_WINDOW to the window; false when the display
// cannot be opened or the event not sent.
bool request_close(unsigned long window);

}  // namespace vuro::test
