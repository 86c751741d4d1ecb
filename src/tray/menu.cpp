/*
 * Builds the tray menu from one TrayInput and reads clicked ids back. Recent and local items carry
 * their list index in the id, and offline items carry the deck id. parse_click reverses those ids,
 * and the click handler then looks the index up in a list read again. Every deck or folder label
 * goes through tray_label, and an empty submenu gets one disabled placeholder.
 */
#include "tray/menu.hpp"

#include <limits>
#include <utility>

#include "os/utf8.hpp"

namespace vuro::tray {
namespace {

using desktop::TrayItem;

constexpr std::string_view kRecentPrefix = "tray:recent:";
constexpr std::string_view kLocalPrefix = "tray:local:";
constexpr std::string_view kOfflinePrefix = "tray:offline:";

TrayItem item(std::string id, std::string label, bool enabled = true) {
  TrayItem m;
  m.id = std::move(id);
  m.label = std::move(label);
  m.enabled = enabled;
  return m;
}

TrayItem separator() {
  TrayItem m;
  m.kind = TrayItem::Kind::separator;
  return m;
}

// The submenu with its items, or with one greyed placeholder no click reaches.
TrayItem submenu_or_placeholder(std::string title, std::vector<TrayItem> items, std::string placeholder) {
  TrayItem m;
  m.kind = TrayItem::Kind::submenu;
  m.label = std::move(title);
  // The placeholder's id is empty, which parse_click reads as Kind::none.
  if (items.empty()) items.push_back(item("", std::move(placeholder), false));
  m.children = std::move(items);
  return m;
}

}  // namespace

std::string tray_label(std::string_view text) { return os::display_name(text, kLabelChars); }

ItemLook tray_update_look(const UpdateInfo& update) {
  switch (update.state) {
    case UpdateState::ready:
      // For example, a ready release with version "2.1" gives "Restart to Update (2.1)", enabled.
      return {"Restart to Update (" + update.version + ")", true};
    case UpdateState::busy:
      return {"Checking for Updates\u2026", false};
    case UpdateState::idle:
      return {"Check for Updates\u2026", true};
    case UpdateState::none:
      break;
  }
  // none, or any value outside the four, ends here: the check item, greyed.
  return {"Check for Updates\u2026", false};
}

ItemLook app_menu_update_look(const UpdateInfo& update) {
  ItemLook look = tray_update_look(update);
  // busy stays disabled from tray_update_look; only its label changes.
  if (update.state == UpdateState::busy) look.label = "Check for Updates\u2026";
  return look;
}

std::vector<TrayItem> build_tray_menu(const TrayInput& input) {
  std::vector<TrayItem> recent;
  for (std::size_t i = 0; i < input.recent.size(); ++i) {
    const RecentDeck& deck = input.recent[i];
    // The id holds the position, so a click's meaning depends on the list's order when it is read
    // again.
    recent.push_back(item(std::string(kRecentPrefix) + std::to_string(i),
                          tray_label(deck.title.empty() ? deck.url : deck.title)));
  }
  std::vector<TrayItem> offline;
  for (const OfflineDeck& deck : input.offline) {
    offline.push_back(item(std::string(kOfflinePrefix) + deck.id,
                           tray_label(deck.title.empty() ? deck.slug : deck.title)));
  }
  std::vector<TrayItem> local;
  for (std::size_t i = 0; i < input.folders.size(); ++i) {
    local.push_back(item(std::string(kLocalPrefix) + std::to_string(i), tray_label(input.folders[i].name)));
  }
  // This item is always added, so "Local decks" is never empty and its empty placeholder never
  // shows.
  local.push_back(item("tray:local-all", "All local decks\u2026"));

  const ItemLook update = tray_update_look(input.update);
  return {
      item("tray:open", "Open Ombri Vuro"),
      separator(),
      submenu_or_placeholder("Recent decks", std::move(recent), "No decks yet"),
      submenu_or_placeholder("Offline decks", std::move(offline), "None saved"),
      submenu_or_placeholder("Local decks", std::move(local), ""),
      separator(),
      item("tray:update", update.label, update.enabled),
      separator(),
      item("tray:quit", "Quit Ombri Vuro"),
  };
}

std::optional<std::size_t> parse_index(std::string_view text) {
  // Only one leading '+' is removed: "+" alone becomes empty and fails, and "++1" fails on its
  // second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // n*10+digit fits exactly when n <= (kMax-digit)/10. With a 64-bit size_t and digit 6, the
    // bound is 1844674407370955160, so n=1844674407370955161 is refused; with digit 5 that n is
    // allowed and gives kMax itself.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

Click parse_click(std::string_view id) {
  using Kind = Click::Kind;
  auto plain = [](Kind kind) { return Click{kind, 0, {}}; };
  // Exact ids are tested first, so "tray:local-all" is never read as a local index.
  if (id == "tray:open") return plain(Kind::open);
  if (id == "tray:quit") return plain(Kind::quit);
  if (id == "tray:update") return plain(Kind::update);
  if (id == "tray:local-all") return plain(Kind::local_all);
  auto indexed = [&](std::string_view prefix, Kind kind) -> std::optional<Click> {
    if (!id.starts_with(prefix)) return std::nullopt;
    auto n = parse_index(id.substr(prefix.size()));
    // A matching prefix with a bad index yields an engaged Click of kind none, so the id is not
    // tried against later prefixes.
    if (!n) return Click{};
    return Click{kind, *n, {}};
  };
  if (auto click = indexed(kRecentPrefix, Kind::recent)) return *click;
  if (auto click = indexed(kLocalPrefix, Kind::local)) return *click;
  // The rest of the id is taken as the deck id unchecked, even when it is empty.
  if (id.starts_with(kOfflinePrefix)) return {Kind::offline, 0, std::string(id.substr(kOfflinePrefix.size()))};
  return {};
}

}  // namespace vuro::tray
