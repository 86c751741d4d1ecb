#pragma once
// The notification-area icon and its menu. The core hands over the whole menu as
// plain data after every change; the backend shows it. Many panels drop clicks
// on the icon itself, so everything the icon offers lives in the menu.

#include <functional>
#include <string>
#include <vector>

#include "os/result.hpp"

namespace vuro::desktop {

// One entry of the tray menu. Labels are shown exactly as written: no
// character marks a mnemonic, so a deck's title can never take one.
struct TrayItem {
  enum class Kind { item, separator, submenu };
  Kind kind = Kind::item;
  std::string id;  // reported when clicked; empty: never reported
  std::string label;
  bool enabled = true;
  std::vector<TrayItem> children;  // a submenu's entries

  friend bool operator==(const TrayItem&, const TrayItem&) = default;
};

// How the icon presents itself.
struct TrayIcon {
  std::string id;       // the program's name for the item on the session bus
  std::string icon;     // the icon's name in the icon theme
  std::string tooltip;  // shown where the panel shows the item's title
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Main thread: puts the icon in the notification area. Fails with the reason
  // when the icon cannot be made; the program goes on without one.
  [[nodiscard]] virtual Result<void> show(const TrayIcon& icon) = 0;
  // Main thread: replaces the whole menu. on_click gets a clicked item's id on
  // the main thread, after the click's own handling is over.
  [[nodiscard]] virtual Result<void> set_menu(std::vector<TrayItem> menu,
                                              std::function<void(const std::string& id)> on_click) = 0;
};

}  // namespace vuro::desktop
