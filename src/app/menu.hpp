#pragma once
// The app menu: the menu bar of the main and deck windows, and what its items do.

#include <string>
#include <vector>

#include "desktop/desktop.hpp"

namespace vuro::app {

class App;

// The five submenus with their items, ids and accelerators.
[[nodiscard]] std::vector<desktop::MenuItem> app_menu();

// Carries out one of the program's own items (main thread); unknown ids do nothing.
void on_app_menu_event(App& app, const std::string& id);

}  // namespace vuro::app
