#pragma once
// An in-memory tray for headless tests: keeps every menu it was given and
// clicks items the way the panel would.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tray.hpp"

namespace vuro::desktop {

class FakeTray final : public Tray {
 public:
  Result<void> show(const TrayIcon& icon) override;
  Result<void> set_menu(std::vector<TrayItem> menu, std::function<void(const std::string&)> on_click) override;

  // Test controls.
  std::optional<TrayIcon> shown;             // the icon, once show succeeded
  std::vector<std::vector<TrayItem>> menus;  // every menu set, in order
  std::string fail_show;                     // when set, show fails with this sentence
  // Reports a click on the item with that id, as the panel would; false when no menu was set.
  bool click(const std::string& id);

 private:
  std::function<void(const std::string&)> on_click_;
};

// The entry with that id anywhere in the menu, or null.
[[nodiscard]] const TrayItem* find_tray_item(const std::vector<TrayItem>& menu, const std::string& id);

}  // namespace vuro::desktop
