/*
 * Sizes and places the single share window, always through Services::desktop() and by its fixed
 * label, and every resizing call does nothing when that window is absent. open_share_window
 * creates it with fixed options and hooks its events so that its destruction tells the vuro
 * window's page. share_fill toggles between the monitor's work area and the centred default size,
 * share_set_size centres a requested size, and share_fit changes only the height to match a slide
 * ratio, working in physical pixels and converting back by the monitor's scale.
 */
#include "bridge/share_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "bridge/commands.hpp"
#include "os/log.hpp"

namespace vuro::bridge {
namespace {

constexpr std::string_view kShare = desktop::kShareLabel;

// Logical pixels to physical ones on a monitor of that scale.
long physical(int logical, double scale) { return std::lround(static_cast<double>(logical) * scale); }

// No monitor, or a scale of zero or below, is treated as scale 1, so later divisions by the scale
// stay defined.
double scale_of(const std::optional<desktop::Monitor>& monitor) {
  return monitor && monitor->scale > 0 ? monitor->scale : 1.0;
}

// A window of width x height centred on the monitor's work area, its top-left
// corner kept inside the work area when the window is the larger one.
desktop::Geometry centred(const desktop::Monitor& m, int width, int height) {
  // Integer halving. Example: a 1200-wide window on a 1000-wide area at x 0 gives 0 + (-200)/2 =
  // -100, raised to 0 by the max.
  return {std::max(m.x, m.x + (m.width - width) / 2), std::max(m.y, m.y + (m.height - height) / 2), width, height};
}

}  // namespace

Result<void> open_share_window(Services& app, const url::Url& url) {
  desktop::WindowOptions w = app.window_options(std::string(kShare), url.href());
  w.title = std::string(kShareTitle);
  desktop::set_window_size(w, {kShareWidth, kShareHeight, kShareMinWidth, kShareMinHeight});
  w.focus = true;
  w.decorations = false;
  w.menu_bar = false;
  w.restore_state = false;
  // The hook captures app by reference, so the Services object must outlive the share window.
  w.on_event = [&app](const std::string& label, desktop::WindowEvent event) {
    on_share_window_event(app, label, event);
  };
  return app.desktop().create_window(std::move(w));
}

void share_fill(Services& app) {
  auto& d = app.desktop();
  if (!d.has_window(kShare)) return;
  auto monitor = d.monitor_of(kShare);
  if (!monitor) return;
  const double scale = scale_of(monitor);
  // With no geometry the zero size always differs from the monitor, so the window is made to fill.
  const desktop::Geometry inner = d.geometry(kShare).value_or(desktop::Geometry{});
  const long dw = std::labs(physical(inner.width, scale) - physical(monitor->width, scale));
  const long dh = std::labs(physical(inner.height, scale) - physical(monitor->height, scale));
  // Compared in physical pixels: a window already within FILL_TOLERANCE of the work area goes back
  // to the centred default size; anything else is made to fill it.
  if (dw > FILL_TOLERANCE || dh > FILL_TOLERANCE) {
    d.set_geometry(kShare, {monitor->x, monitor->y, monitor->width, monitor->height});
  } else {
    d.set_geometry(kShare, centred(*monitor, kShareWidth, kShareHeight));
  }
}

void share_set_size(Services& app, double width, double height) {
  auto& d = app.desktop();
  if (!d.has_window(kShare)) return;
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1) return;
  // Capping at 1e6 before rounding keeps the cast to int in range.
  const int w = static_cast<int>(std::lround(std::min(width, 1e6)));
  const int h = static_cast<int>(std::lround(std::min(height, 1e6)));
  if (auto monitor = d.monitor_of(kShare)) {
    d.set_geometry(kShare, centred(*monitor, w, h));
  } else if (auto current = d.geometry(kShare)) {
    d.set_geometry(kShare, {current->x, current->y, w, h});
  }
}

void share_fit(Services& app, double ratio) {
  auto& d = app.desktop();
  if (!d.has_window(kShare)) return;
  if (!plausible_ratio(ratio)) {
    log::deck("ignoring an implausible slide ratio: " + format_ratio(ratio));
    return;
  }
  // A fullscreen window's height is left alone.
  if (d.is_fullscreen(kShare)) return;
  auto inner = d.geometry(kShare);
  if (!inner || inner->width <= 0 || inner->height < 0) return;
  const double scale = scale_of(d.monitor_of(kShare));
  const auto width = static_cast<uint32_t>(physical(inner->width, scale));
  const auto height = static_cast<uint32_t>(physical(inner->height, scale));
  // Example at scale 2: an 800x500 logical window is 1600x1000 physical; ratio 2 asks for 800, so
  // the new logical height is 400. Ratio 1.6 asks for 1000, no change, so nothing is set.
  auto wanted = fit_height(width, height, ratio);
  if (!wanted) return;
  const double logical = std::min(static_cast<double>(*wanted) / scale, 1e6);
  // Position and width are kept; only the height changes.
  desktop::Geometry fitted = *inner;
  fitted.height = std::max(1, static_cast<int>(std::lround(logical)));
  d.set_geometry(kShare, fitted);
}

bool is_presenting(Services& app) {
  auto& d = app.desktop();
  return d.has_window(desktop::kShareLabel) || d.has_window(desktop::kVuroLabel);
}

void on_share_window_event(Services& app, const std::string& label, desktop::WindowEvent event) {
  (void)label;
  if (event != desktop::WindowEvent::Destroyed) return;
  auto& d = app.desktop();
  // The optional call leaves a page without that hook untouched; no other event and no window
  // label is looked at.
  if (d.has_window(desktop::kVuroLabel)) d.evaluate(desktop::kVuroLabel, "window.__vuroShell?.setShareOpen(false)");
}

}  // namespace vuro::bridge
