/*
 * Moves the tray menu from what is shown toward a target in bounded steps. Each entry gets a key,
 * the two menus' keys are matched by their longest shared sequence, and tray_menu_step keeps the
 * matched entries and adds new ones only while a budget lasts, passing the same budget down into
 * submenus.
 */
#include "desktop/tray.hpp"

#include <algorithm>

namespace vuro::desktop {

// The prefixes keep kinds apart: an id-less item "x" ("\"x") never matches a submenu "x" (">x").
// Every separator has the same key, so any separator can stay as another.
std::string tray_entry_key(const TrayItem& item) {
  switch (item.kind) {
    case TrayItem::Kind::separator:
      return "-";
    case TrayItem::Kind::submenu:
      return ">" + item.label;
    case TrayItem::Kind::item:
      break;
  }
  return item.id.empty() ? "\"" + item.label : "#" + item.id;
}

std::vector<std::optional<std::size_t>> kept_tray_entries(const std::vector<std::string>& before,
                                                          const std::vector<std::string>& now) {
  std::vector<std::optional<std::size_t>> kept(now.size());
  // A change touches a few entries of a long list: the shared head and tail stay
  // whole (some longest shared sequence always keeps them), and only what lies
  // between is compared pair by pair.
  std::size_t head = 0;
  while (head < before.size() && head < now.size() && before[head] == now[head]) {
    kept[head] = head;
    ++head;
  }
  std::size_t n = before.size(), m = now.size();
  // The tail stops at head, so no entry is matched twice. With before [a,b,c] and now [a,x,c],
  // this keeps 0 and 2 and leaves only b against x for the table.
  while (n > head && m > head && before[n - 1] == now[m - 1]) {
    kept[--m] = --n;
  }
  n -= head;
  m -= head;
  // common[i][j]: the longest shared sequence of before[head + i..] and now[head + j..] in the middle.
  std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = before[head + i] == now[head + j] ? common[i + 1][j + 1] + 1
                                                       : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (before[head + i] == now[head + j]) {
      kept[head + j++] = head + i++;
    } else if (common[i + 1][j] >= common[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return kept;
}

std::vector<TrayItem> tray_menu_step(const std::vector<TrayItem>& shown, const std::vector<TrayItem>& target,
                                     std::size_t& budget) {
  if (shown == target) return target;
  std::vector<std::string> before, now;
  before.reserve(shown.size());
  now.reserve(target.size());
  for (const TrayItem& e : shown) before.push_back(tray_entry_key(e));
  for (const TrayItem& e : target) now.push_back(tray_entry_key(e));
  const auto kept = kept_tray_entries(before, now);
  static const std::vector<TrayItem> kNothing;
  std::vector<TrayItem> step;
  step.reserve(target.size());
  for (std::size_t j = 0; j < target.size(); ++j) {
    if (!kept[j]) {
      // Kept entries stay whatever the budget. Each new entry costs one, and once budget reaches 0
      // new entries are left out.
      if (budget == 0) continue;
      --budget;
    }
    const TrayItem& want = target[j];
    // Kind, id, label and enabled come from target even for a kept entry, so an entry with the
    // same id keeps its place and shows its new label.
    TrayItem entry{want.kind, want.id, want.label, want.enabled, {}};
    if (entry.kind == TrayItem::Kind::submenu) {
      // A new submenu has no old children, so every child costs budget too. With budget 2, a new
      // submenu of three items appears with one child.
      entry.children = tray_menu_step(kept[j] ? shown[*kept[j]].children : kNothing, target[j].children, budget);
    }
    step.push_back(std::move(entry));
  }
  return step;
}

}  // namespace vuro::desktop
