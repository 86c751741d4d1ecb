#pragma once
// The notification-area icon and its menu. The core hands over the whole menu as
// plain data after every change; the backend shows it. Many panels drop clicks
// on the icon itself, so everything the icon offers lives in the menu.

#include <cstddef>
#include <functional>
#include <optional>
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
  // Main thread: shows this menu in place of the last one; entries that stay
  // (same kind and id, or label when they have no id) stay the same entries
  // for the panel, so a click on a menu it read just before still lands.
  // on_click gets a clicked item's id on the main thread, after the click's
  // own handling is over.
  [[nodiscard]] virtual Result<void> set_menu(std::vector<TrayItem> menu,
                                              std::function<void(const std::string& id)> on_click) = 0;
};

// What makes an entry the same entry across menu changes: its kind and id, or
// its label when it has no id (submenus, greyed placeholders).
[[nodiscard]] std::string tray_entry_key(const TrayItem& item);

// For each key of `now`, the index in `before` of the entry it keeps, or none
// for an entry made anew: the longest sequence of keys the two share in order,
// so entries that stay never change places and only the rest come and go.
[[nodiscard]] std::vector<std::optional<std::size_t>> kept_tray_entries(const std::vector<std::string>& before,
                                                                        const std::vector<std::string>& now);

// One step from the menu shown toward `target`: every entry of `shown` that
// target keeps, in target's order, and of the entries made anew only the first
// `budget` (a new submenu's entries count as well); budget is what is left.
// Menus the panel reads are built widget by widget, so a thousand new entries
// go in over several main-loop turns, each step's menu taken as the next shown.
[[nodiscard]] std::vector<TrayItem> tray_menu_step(const std::vector<TrayItem>& shown,
                                                   const std::vector<TrayItem>& target, std::size_t& budget);

}  // namespace vuro::desktop
