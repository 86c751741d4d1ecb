#pragma once
// What the bridge and the share window use of the running program.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop.hpp"
#include "os/changes.hpp"
#include "url/url.hpp"
#include "web/vuro_url.hpp"

namespace vuro::bridge {

class Services {
 public:
  virtual ~Services() = default;
  // The windows; the bridge judges and changes them on the main thread.
  virtual desktop::Desktop& desktop() = 0;
  [[nodiscard]] virtual const web::Hosts& hosts() const = 0;
  // Loopback ports whose pages count as decks.
  virtual web::LocalPorts& local_ports() = 0;
  // The options every window starts from: page script and hooks.
  virtual desktop::WindowOptions window_options(std::string label, std::string url) = 0;
  // Unminimizes, shows and focuses the main window, if there is one. Main thread.
  virtual void show_main() = 0;
  // Navigates the main window to the launcher, optionally with a next path. Main thread.
  virtual void main_to_launcher(std::optional<std::string> next = std::nullopt) = 0;
  // [any] Where a recent title's change (Topic::recent) goes.
  [[nodiscard]] virtual std::shared_ptr<os::ChangeSink> changes() const = 0;
  // Hands a link to the system browser or mail program (http, https, mailto only)
  // through the main window's top document's gate when it comes from there
  // (top_document, proven), else the gate every other asker shares: at once, or
  // once that gate's gap has passed unless a newer link through the same gate
  // takes its place first. Any thread.
  virtual void open_external(std::string_view window_label, bool top_document, std::string text) = 0;
  // [main] Takes a link that the window `label` asked to hand to the browser when the
  // browser could not show it (a saved deck's print page, which only our own windows
  // may load) and prints it in a window of the program's instead; false for every
  // other link, which then leaves as asked.
  [[nodiscard]] virtual bool print_in_window(std::string_view label, std::string_view link) = 0;
  // Gives the recent entry of the deck at page that title at once; settings.json
  // follows within a second (at most one save a second, however often titles
  // change). True when the list changed. Main thread.
  virtual bool set_recent_title(const url::Url& page, std::string_view title) = 0;
};

}  // namespace vuro::bridge
