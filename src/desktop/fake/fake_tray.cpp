/*
 * Records tray calls in memory for tests: show keeps the icon or fails with a set sentence,
 * set_menu appends each menu and keeps the latest handler, click feeds an id to it.
 */
#include "desktop/fake/fake_tray.hpp"

#include <utility>

namespace vuro::desktop {

Result<void> FakeTray::show(const TrayIcon& icon) {
  if (!fail_show.empty()) return Error(fail_show);
  shown = icon;
  return {};
}

Result<void> FakeTray::set_menu(std::vector<TrayItem> menu, std::function<void(const std::string&)> on_click) {
  menus.push_back(std::move(menu));
  on_click_ = std::move(on_click);
  return {};
}

bool FakeTray::click(const std::string& id) {
  if (!on_click_) return false;
  // Copied: the click may set a new menu and handler.
  auto handler = on_click_;
  handler(id);
  return true;
}

const TrayItem* find_tray_item(const std::vector<TrayItem>& menu, const std::string& id) {
  for (const TrayItem& entry : menu) {
    // Empty ids never match, so searching for "" finds nothing; each entry is checked before its
    // children, depth first.
    if (!entry.id.empty() && entry.id == id) return &entry;
    if (const TrayItem* found = find_tray_item(entry.children, id)) return found;
  }
  return nullptr;
}

}  // namespace vuro::desktop
