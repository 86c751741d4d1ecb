#pragma once
// The tray menu as plain data, built whole from what the program holds at the
// moment: the recent decks, the decks saved for offline presenting, the deck
// folders on this computer and where updating stands. It has no state of its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/tray.hpp"

namespace vuro::tray {

// A deck's or folder's name is cut to this many characters in its item.
inline constexpr std::size_t kLabelChars = 48;

struct RecentDeck {
  std::string url;
  std::string title;  // empty until a page reported one
};

struct OfflineDeck {
  std::string id;
  std::string title;
  std::string slug;
};

struct Folder {
  std::string name;
  std::string path;
  std::string phase;  // "idle", "running", ...; a change rebuilds the menu, the item shows the name
};

// Where updating stands. `none` when this build cannot update itself.
enum class UpdateState { none, idle, busy, ready };

struct UpdateInfo {
  UpdateState state = UpdateState::none;
  std::string version;  // the release waiting to be installed (ready only)
};

// Everything the menu shows, read fresh for each build.
struct TrayInput {
  std::vector<RecentDeck> recent;    // newest first
  std::vector<OfflineDeck> offline;  // newest saved first
  std::vector<Folder> folders;       // most recently used first
  UpdateInfo update;
};

// How an update item looks.
struct ItemLook {
  std::string label;
  bool enabled = true;
  friend bool operator==(const ItemLook&, const ItemLook&) = default;
};

// text as one line of at most kLabelChars characters (os::display_name: hidden
// characters dropped, white space trimmed, ill-formed UTF-8 as U+FFFD); no ellipsis.
[[nodiscard]] std::string tray_label(std::string_view text);

// The tray's update item: "Restart to Update (v)" when a release is ready,
// "Checking for Updates…" (greyed) while a check or download runs, else
// "Check for Updates…", greyed when this build cannot update.
[[nodiscard]] ItemLook tray_update_look(const UpdateInfo& update);
// The app menu's update item: never "Checking…", only greyed while busy.
[[nodiscard]] ItemLook app_menu_update_look(const UpdateInfo& update);

// The nine entries: open, separator, the three submenus, separator, update,
// separator, quit.
[[nodiscard]] std::vector<desktop::TrayItem> build_tray_menu(const TrayInput& input);

// What a clicked id asks for.
struct Click {
  enum class Kind { none, open, quit, update, local_all, recent, local, offline };
  Kind kind = Kind::none;
  std::size_t index = 0;  // recent, local: the entry's index in the list of the moment
  std::string deck;       // offline: the saved deck's id
  friend bool operator==(const Click&, const Click&) = default;
};

// Reads an item id; anything not exactly one of the tray's ids is Kind::none.
[[nodiscard]] Click parse_click(std::string_view id);

// "+"? followed by decimal digits only, within size_t; else none.
[[nodiscard]] std::optional<std::size_t> parse_index(std::string_view text);

}  // namespace vuro::tray
