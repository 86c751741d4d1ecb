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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kept_tray_entries(c.before, c.now), c.kept);
  }
}

}  // namespace
}  // namespace vuro
