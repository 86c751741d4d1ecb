#pragma once
// The share window: the frameless window a presenter shares on a call, showing
// the deck's audience view beside the deck window. At most one, labelled
// "share"; its size and place are never remembered between runs.

#include <string>
#include <string_view>

#include "bridge/services.hpp"
#include "desktop/desktop.hpp"
#include "os/result.hpp"
#include "url/url.hpp"

namespace vuro::bridge {

inline constexpr std::string_view kShareTitle = "Ombri Vuro \u2014 share window";
inline constexpr int kShareWidth = 1280, kShareHeight = 720;        // logical pixels
inline constexpr int kShareMinWidth = 400, kShareMinHeight = 225;   // logical pixels
// share_fill takes the window as filling its screen within this many physical pixels each way.
inline constexpr int FILL_TOLERANCE = 7;

// Main thread: builds the share window at url (frameless, 1280 x 720, centred,
// no menu bar, page script and hooks, its own window-event handler). The caller
// has checked that none exists and that url is the asking deck's.
[[nodiscard]] Result<void> open_share_window(Services& app, const url::Url& url);

// Main thread: toggles the share window between filling its monitor's work area
// and 1280 x 720 centred. Nothing without a share window or monitor.
void share_fill(Services& app);

// Main thread: sets the share window's inner size in logical pixels and centres
// it on its monitor. Nothing without a share window.
void share_set_size(Services& app, double width, double height);

// Main thread: fits the share window's height to a slide of `ratio` (width over
// height), keeping its width. An implausible ratio is logged and ignored; a
// window in full screen keeps its size.
void share_fit(Services& app, double ratio);

// [main] Whether a deck or share window is open.
[[nodiscard]] bool is_presenting(Services& app);

// Main thread: the share window's event handler. When it is destroyed, the deck
// window's page is told that its share window is closed.
void on_share_window_event(Services& app, const std::string& label, desktop::WindowEvent event);

}  // namespace vuro::bridge
