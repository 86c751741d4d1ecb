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

// What the features owning deck folders and updates give the tray. Each may
// be left empty: the menu then lists no folders and this build's update item.
struct Hooks {
  // The deck folders to list, most recently used first.
  std::function<std::vector<Folder>()> folders;
  // Where updating stands.
  std::function<UpdateInfo()> update;
  // Presents a folder in the deck window; done runs once, on the main thread,
  // while the program still runs.
  std::function<void(const Folder& folder, std::function<void(Result<void>)> done)> present_folder;
  // Installs a downloaded release, or starts a check that reports in dialogs.
  std::function<void()> check_or_apply;
};

// What the clicks use of the running program; main thread.
class Services {
 public:
  virtual ~Services() = default;
  // The state the menu shows, read now.
  [[nodiscard]] virtual TrayInput tray_input() = 0;
  // The recent decks alone, read now (a click needs no more).
  [[nodiscard]] virtual std::vector<RecentDeck> recent_decks() = 0;
  virtual const Hooks& hooks() = 0;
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
