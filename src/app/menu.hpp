#pragma once
// The app menu: the menu bar of the main and deck windows, and what its items do.

#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop.hpp"

namespace vuro::app {

class App;

// The five submenus with their items, ids and accelerators.
[[nodiscard]] std::vector<desktop::MenuItem> app_menu();

// Carries out one of the program's own items (main thread); unknown ids do nothing.
void on_app_menu_event(App& app, const std::string& id);

// The update item's label: "Restart to Update (VERSION)" while a downloaded update waits.
[[nodiscard]] std::string update_item_label(const std::optional<std::string>& ready_version);
// Brings the update item in step with the updates: its label, and greyed while a check runs. Main thread.
void refresh_update_item(App& app);

}  // namespace vuro::app
