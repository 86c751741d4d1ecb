/*
 * Builds the desktop menu bar and handles its clicks. The local helpers fill one field group of a
 * MenuItem each. app_menu nests those items into five submenus, and on_app_menu_event maps the
 * clicked id to an action on the App. The id strings in the two functions must stay identical, or
 * a click does nothing. Items made by predefined carry a role and no id, and no branch here
 * handles them.
 */
#include "app/menu.hpp"

#include "app/app.hpp"
#include "bridge/share_window.hpp"
#include "web/config.hpp"

namespace vuro::app {
namespace {

using desktop::MenuItem;

// Gives the item an id, which on_app_menu_event compares against; the accelerator stays empty
// unless given.
MenuItem item(std::string id, std::string label, std::string accelerator = {}) {
  MenuItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.accelerator = std::move(accelerator);
  return m;
}

// Sets a role and leaves the id empty, so on_app_menu_event never matches the item.
MenuItem predefined(std::string role, std::string label, std::string accelerator = {}) {
  MenuItem m;
  m.role = std::move(role);
  m.label = std::move(label);
  m.accelerator = std::move(accelerator);
  return m;
}

// A MenuItem with every field left at its default: no id, role, label or children.
MenuItem separator() { return MenuItem{}; }

// Has a label and children but no id, so the submenu itself matches no event branch.
MenuItem submenu(std::string label, std::vector<MenuItem> children) {
  MenuItem m;
  m.label = std::move(label);
  m.children = std::move(children);
  return m;
}

// Runs the script only when some window has focus; otherwise it does nothing.
void evaluate_in_focused(App& app, std::string script) {
  if (auto label = app.focused_window()) app.desktop().evaluate(*label, std::move(script));
}

}  // namespace

std::vector<MenuItem> app_menu() {
  // Hide, Hide Others and Show All have no meaning on this desktop and are left out.
  return {
      submenu("Ombri Vuro", {predefined("about", "About Ombri Vuro"), item("update", "Check for Updates\u2026"), separator(),
                             item("settings", "Settings\u2026", "Ctrl+,"), separator(),
                             predefined("quit", "Quit", "Ctrl+Q")}),
      submenu("Slides", {item("home", "Dashboard", "Ctrl+Shift+H"), item("local", "Local Decks", "Ctrl+Shift+L"),
                         item("offline", "Offline Decks", "Ctrl+Shift+O"), separator(),
                         item("back", "Back", "Ctrl+["), item("reload", "Reload", "Ctrl+R"), separator(),
                         predefined("fullscreen", "Toggle Full Screen", "F11")}),
      submenu("Share", {item("share", "Share window", "Ctrl+Shift+P"), separator(),
                        item("size-960", "960 \u00d7 540"), item("size-1280", "1280 \u00d7 720"),
                        item("size-1600", "1600 \u00d7 900"), item("fit", "Fit to the slide", "Ctrl+0"),
                        item("fill", "Fill this screen", "Ctrl+Shift+F"), separator(),
                        item("reload-frame", "Reload the live page", "Ctrl+Shift+R")}),
      submenu("Edit", {predefined("undo", "Undo", "Ctrl+Z"), predefined("redo", "Redo", "Ctrl+Shift+Z"), separator(),
                       predefined("cut", "Cut", "Ctrl+X"), predefined("copy", "Copy", "Ctrl+C"),
                       predefined("paste", "Paste", "Ctrl+V"), predefined("select-all", "Select All", "Ctrl+A")}),
      submenu("Window", {predefined("minimize", "Minimize", "Ctrl+M"), separator(),
                         predefined("close", "Close Window", "Ctrl+W")}),
  };
}

// Unknown ids fall through every branch and do nothing.
void on_app_menu_event(App& app, const std::string& id) {
  auto& desktop = app.desktop();
  if (id == "home") {
    app.show_main();
  } else if (id == "local" || id == "offline" || id == "settings") {
    app.show_main();
    // For example, "settings" navigates the shown main window to "/app/settings".
    app.main_to_launcher("/app/" + id);
  } else if (id == "back") {
    evaluate_in_focused(app, "history.back()");
  } else if (id == "reload") {
    evaluate_in_focused(app, "location.reload()");
  } else if (id == "reload-frame") {
    // The optional chaining makes the click a no-op when no slide is present or the slide has no
    // reload button.
    evaluate_in_focused(app, "document.querySelector('.vuro-slide.is-present .vuro-frame-reload')?.click()");
  } else if (id == "share") {
    // Aimed at the labelled window, whichever window has focus.
    desktop.evaluate(desktop::kVuroLabel, "window.__vuro?.actions?.toggleProjector?.()");
  } else if (id == "fit") {
    desktop.evaluate(desktop::kShareLabel, "window.__vuroShell?.fitToSlide?.()");
  } else if (id == "fill") {
    bridge::share_fill(app);
  } else if (id == "size-960") {
    // Each size pair matches its menu label, and all three are 16:9.
    bridge::share_set_size(app, 960, 540);
  } else if (id == "size-1280") {
    bridge::share_set_size(app, 1280, 720);
  } else if (id == "size-1600") {
    bridge::share_set_size(app, 1600, 900);
  } else if (id == "update") {
    app.updates().check_or_apply();
  }
}

}  // namespace vuro::app
