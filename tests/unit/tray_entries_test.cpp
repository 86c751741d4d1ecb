// Which entries of a changed tray menu stay the entries the panel knows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/tray.hpp"

namespace vuro {
namespace {

using desktop::kept_tray_entries;
using desktop::tray_entry_key;
using desktop::TrayItem;
using Kept = std::vector<std::optional<std::size_t>>;
constexpr std::nullopt_t none = std::nullopt;

TEST(TrayEntries, AnEntryIsItsKindAndIdOrItsLabelWithoutOne) {
  TrayItem update{TrayItem::Kind::item, "tray:update", "Check for Updates\u2026", true, {}};
  TrayItem restart{TrayItem::Kind::item, "tray:update", "Restart to Update (1.2.0)", true, {}};
  TrayItem placeholder{TrayItem::Kind::item, "", "None saved", false, {}};
  TrayItem submenu{TrayItem::Kind::submenu, "", "None saved", true, {}};
  TrayItem separator{TrayItem::Kind::separator, "", "", true, {}};
  EXPECT_EQ(tray_entry_key(update), tray_entry_key(restart));
  EXPECT_NE(tray_entry_key(placeholder), tray_entry_key(submenu));
  EXPECT_NE(tray_entry_key(placeholder), tray_entry_key(TrayItem{TrayItem::Kind::item, "None saved", "x", true, {}}));
  EXPECT_NE(tray_entry_key(separator), tray_entry_key(placeholder));
}

TEST(TrayEntries, EntriesThatStayKeepTheirOrderAndOnlyTheRestComeAndGo) {
  struct Case {
    const char* what;
    std::vector<std::string> before, now;
    Kept kept;
  } cases[] = {
      {"unchanged", {"a", "-", "b", "-", "c"}, {"a", "-", "b", "-", "c"}, {0, 1, 2, 3, 4}},
      {"one added in the middle", {"a", "b", "c"}, {"a", "x", "b", "c"}, {0, none, 1, 2}},
      {"one removed", {"a", "b", "c"}, {"a", "c"}, {0, 2}},
      {"one moved to the top is made anew", {"a", "b", "c", "d"}, {"c", "a", "b", "d"}, {none, 0, 1, 3}},
      {"repeated keys pair in order", {"-", "a", "-", "b", "-"}, {"-", "b", "-"}, {0, 3, 4}},
      {"from nothing", {}, {"a", "b"}, {none, none}},
      {"to nothing", {"a", "b"}, {}, {}},
      {"head and tail shared around a change", {"a", "b", "x", "y", "c", "d"}, {"a", "b", "y", "z", "c", "d"},
       {0, 1, 3, none, 4, 5}},
      {"a key both in the head and in the middle", {"-", "a", "-"}, {"-", "-", "a", "-"}, {0, none, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kept_tray_entries(c.before, c.now), c.kept);
  }
}

// A long list (a thousand saved decks) where one entry went and one came.
TEST(TrayEntries, ALongListKeepsEveryEntryButTheOneThatWent) {
  std::vector<std::string> before, now;
  for (int i = 0; i < 1000; ++i) before.push_back("#tray:offline:" + std::to_string(i));
  now = before;
  now.erase(now.begin() + 500);
  now.insert(now.begin(), "#tray:offline:new");
  const Kept kept = kept_tray_entries(before, now);
  ASSERT_EQ(kept.size(), now.size());
  EXPECT_EQ(kept[0], none);
  for (std::size_t j = 1; j < now.size(); ++j) {
    ASSERT_TRUE(kept[j]) << j;
    EXPECT_EQ(before[*kept[j]], now[j]);
  }
}

TrayItem entry(std::string id, std::string label = "x") {
  return TrayItem{TrayItem::Kind::item, std::move(id), std::move(label), true, {}};
}
TrayItem submenu(std::string label, std::vector<TrayItem> children) {
  return TrayItem{TrayItem::Kind::submenu, "", std::move(label), true, std::move(children)};
}

// A menu that gains many entries at once reaches the panel a few entries a
// step; what stays, what goes and what changes text does so in the first step.
TEST(TrayEntries, StepsMakeAFewNewEntriesEachAndEndAtTheMenuAskedFor) {
  std::vector<TrayItem> saved;
  for (int i = 0; i < 20; ++i) saved.push_back(entry("tray:offline:" + std::to_string(i)));
  const std::vector<TrayItem> shown{entry("tray:open"), submenu("Offline decks", {entry("", "None saved")}),
                                    entry("tray:update", "Check for Updates…"), entry("tray:gone")};
  const std::vector<TrayItem> target{entry("tray:open"), submenu("Offline decks", saved),
                                     entry("tray:update", "Checking for Updates…"), entry("tray:quit")};

  std::size_t budget = 8;
  std::vector<TrayItem> now = tray_menu_step(shown, target, budget);
  EXPECT_EQ(budget, 0u);
  ASSERT_EQ(now.size(), 3u);  // open, the submenu, update kept; "gone" gone; quit waits its turn
  EXPECT_EQ(now[2].label, "Checking for Updates…");
  ASSERT_EQ(now[1].children.size(), 8u);  // the placeholder went; the first 8 of 20 saved decks came
  EXPECT_EQ(now[1].children.front().id, "tray:offline:0");

  int steps = 1;
  while (now != target && steps < 10) {
    budget = 8;
    const std::vector<TrayItem> before = now;
    now = tray_menu_step(before, target, budget);
    ASSERT_GT(now[1].children.size(), before[1].children.size());
    ++steps;
  }
  EXPECT_EQ(now, target);
  EXPECT_EQ(steps, 3);  // 8 decks, 8 more, then the last 4 and quit

  // Nothing new: the target in one step, whatever the budget.
  budget = 0;
  EXPECT_EQ(tray_menu_step(target, target, budget), target);
}

}  // namespace
}  // namespace vuro
