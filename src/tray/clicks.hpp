#pragma once
// What a click on a tray item does. The index in a recent or folder id refers
// to the list at the moment of the click, read again here: the menu may be older.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.hpp"
#include "tray/menu.hpp"
#include "url/url.hpp"

namespace vuro::tray {

// What the tray's menu and clicks use of the running program; every method [main].
class Services {
 public:
  virtual ~Services() = default;
  // The state the menu shows, read now.
  [[nodiscard]] virtual TrayInput tray_input() = 0;
  // The recent decks alone, read now (a click needs no more).
  [[nodiscard]] virtual std::vector<RecentDeck> recent_decks() = 0;
  // The deck folders to list, most recently used first.
  [[nodiscard]] virtual std::vector<Folder> folders() = 0;
  // Where updating stands.
  [[nodiscard]] virtual UpdateInfo update() = 0;
  // Presents a folder in the deck window; done runs once, on the main thread,
  // while the program still runs.
  virtual void present_folder(const Folder& folder, std::function<void(Result<void>)> done) = 0;
  // Installs a downloaded release, or starts a check that reports in dialogs.
  virtual void check_or_apply() = 0;
  virtual void show_main() = 0;
  virtual void main_to_launcher(std::optional<std::string> next) = 0;
  virtual void open_vuro_window(const url::Url& url) = 0;
  // Presents a saved deck in the deck window; a failure shows nothing.
  virtual void present_offline(std::string_view id) = 0;
  // Ends the program with exit status 0.
  virtual void quit() = 0;
};

// Carries out a click on the item with that id; ids not the tray's do nothing.
void on_tray_click(Services& app, std::string_view id);

}  // namespace vuro::tray
