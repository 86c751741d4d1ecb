// The real program's tray on a session bus. Xvfb has no panel, so the test
// registers a StatusNotifierWatcher of its own (support/panel), waits for the
// program's item, reads the menu the item exports (com.canonical.dbusmenu) and
// clicks entries through it, as a panel would.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program_harness.hpp"
#include "support/panel/status_watcher.hpp"
#include "support/test_server.hpp"
#include "window_support.hpp"

namespace vuro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The published-decks host on this run's own port, which the program takes from its environment.
const uint16_t kDecksPort = host_ports().decks;
const std::string kDeck = host_ports().decks_origin() + "/@ada/intro/";
const std::string kOtherDeck = host_ports().decks_origin() + "/@bo/outro/";

// Sends a click on the entry, as a panel does; false with the reason in *why.
bool click(GDBusConnection* bus, const Watcher::Item& item, const std::string& menu_path, int id, std::string* why) {
  return call(bus, item, menu_path.c_str(), "com.canonical.dbusmenu", "Event",
              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()", why) != nullptr;
}

// A text property of the item; empty when it cannot be read.
std::string item_text(GDBusConnection* bus, const Watcher::Item& item, const char* name) {
  auto reply = call(bus, item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  VariantPtr owned(value);
  return g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
}

std::vector<std::string> labels(const Entry& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu.children) out.push_back(e.type == "separator" ? "-" : e.label);
  return out;
}

class TrayWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: scripts/test runs these under Xvfb";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus: run under dbus-run-session";
    ASSERT_TRUE(fs::exists(program_path())) << "no program at " << program_path();
  }

  // The published-decks host with the one deck page, and a watcher that owns its name.
  void serve_deck_and_watch() {
    decks_ = std::make_unique<TestServer>(kDecksPort);
    decks_->route("GET", "/@ada/intro/",
                  TestResponse::text(200, "<!doctype html><title>Intro_one</title><h1>Intro</h1>", "text/html"));
    watcher_ = std::make_unique<Watcher>();
    ASSERT_TRUE(watcher_->bus()) << "no session bus";
    ASSERT_TRUE(pump_until([&] { return watcher_->owned(); }, 10s)) << "the watcher's name was not ours";
  }

  void write_settings(const std::string& json) {
    fs::create_directories(user_.app_data_dir());
    fs::permissions(user_.app_data_dir(), fs::perms::owner_all);
    std::ofstream(user_.app_data_dir() / "settings.json") << json;
  }

  TempUser user_;
  std::unique_ptr<TestServer> decks_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(TrayWindowTest, ExportedMenuShowsTheEntriesAndARecentDeckOpensTheDeckWindow) {
  serve_deck_and_watch();
  if (HasFatalFailure()) return;
  Watcher& watcher = *watcher_;

  // A title holding "_" and "&", one without a title, and one past 48 characters.
  write_settings(R"({"recent":[)"
                 R"({"url":")" + kDeck + R"(","title":"Intro_talk & more","at":3},)"
                 R"({"url":")" + kOtherDeck + R"(","title":"","at":2},)"
                 R"({"url":")" + host_ports().decks_origin() + R"(/@cy/long/","title":")" + std::string(60, 'L') + R"(","at":1}]})");
  auto program = Program::start(program_path(), {}, user_.environment());
  ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }, 30s))
      << "no item registered; output:\n" << program->output();
  const Watcher::Item item = watcher.items().front();
  EXPECT_EQ(item_text(watcher.bus(), item, "Id"), "ombri-deck");
  EXPECT_EQ(item_text(watcher.bus(), item, "Title"), "Ombri Vuro");
  // The program's window icon, found in the folder beside the program.
  EXPECT_EQ(item_text(watcher.bus(), item, "IconName"), "io.ombri.vuro");
  EXPECT_EQ(fs::path(item_text(watcher.bus(), item, "IconThemePath")), program_path().parent_path());

  std::string menu_path;
  std::optional<Entry> menu;
  ASSERT_TRUE(pump_until([&] {
    menu = exported_menu(watcher.bus(), item, menu_path);
    return menu && menu->children.size() == 9 && !menu->children[2].children.empty();
  }, 10s)) << "the exported menu never filled in; output:\n" << program->output();

  EXPECT_EQ(labels(*menu), (std::vector<std::string>{"Open Ombri Vuro", "-", "Recent decks", "Offline decks",
                                                     "Local decks", "-", "Check for Updates\u2026", "-",
                                                     "Quit Ombri Vuro"}));
  EXPECT_TRUE(menu->children[6].enabled) << "the update item starts ready to check";
  // dbusmenu reads "_" as a mnemonic mark: a title's own "_" arrives doubled, so it shows as itself.
  EXPECT_EQ(labels(menu->children[2]),
            (std::vector<std::string>{"Intro__talk & more", kOtherDeck, std::string(48, 'L')}));
  ASSERT_EQ(menu->children[3].children.size(), 1u);
  EXPECT_EQ(menu->children[3].children[0].label, "None saved");
  EXPECT_FALSE(menu->children[3].children[0].enabled);
  EXPECT_EQ(labels(menu->children[4]), (std::vector<std::string>{"All local decks\u2026"}));

  // A click on the first recent deck opens it in the deck window.
  std::string why;
  ASSERT_TRUE(click(watcher.bus(), item, menu_path, menu->children[2].children[0].id, &why)) << why;
  EXPECT_TRUE(program->wait_for("[deck] page loaded in vuro: " + kDeck, 30s)) << program->output();

  // Quit from the tray ends the program with status 0.
  std::optional<int> status;
  ASSERT_TRUE(pump_until([&] {
    std::optional<Entry> now = exported_menu(watcher.bus(), item, menu_path);
    if (now && now->children.size() == 9 && now->children[8].label == "Quit Ombri Vuro") {
      (void)click(watcher.bus(), item, menu_path, now->children[8].id, &why);
    }
    status = program->wait_exit(1s);
    return status.has_value();
  }, 20s)) << why << "\n" << program->output();
  EXPECT_EQ(status, 0) << program->output();
}

// Every entry's number on the bus with its place in the menu ("2/1" for the
// second entry of the third), for comparing two readings of the menu.
void numbers(const Entry& menu, const std::string& at, std::vector<std::pair<std::string, int>>& out) {
  for (std::size_t i = 0; i < menu.children.size(); ++i) {
    const std::string place = at + std::to_string(i);
    out.emplace_back(place, menu.children[i].id);
    numbers(menu.children[i], place + "/", out);
  }
}

TEST_F(TrayWindowTest, AChangedMenuKeepsItsEntriesAndTheItemRegistersOnce) {
  serve_deck_and_watch();
  if (HasFatalFailure()) return;
  Watcher& watcher = *watcher_;
  // Presenting the second deck brings it to the top under its page's title: both
  // recent entries change their text, and a changed text's "_" still shows as itself.
  write_settings(R"({"recent":[)"
                 R"({"url":")" + kOtherDeck + R"(","title":"","at":2},)"
                 R"({"url":")" + kDeck + R"(","title":"Intro_talk","at":1}]})");
  auto program = Program::start(program_path(), {}, user_.environment());
  ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }, 30s))
      << "no item registered; output:\n" << program->output();
  const Watcher::Item item = watcher.items().front();

  std::string menu_path;
  std::optional<Entry> before;
  ASSERT_TRUE(pump_until([&] {
    before = exported_menu(watcher.bus(), item, menu_path);
    return before && before->children.size() == 9 && before->children[2].children.size() == 2;
  }, 10s)) << "the exported menu never filled in; output:\n" << program->output();

  std::string why;
  ASSERT_TRUE(click(watcher.bus(), item, menu_path, before->children[2].children[1].id, &why)) << why;
  std::optional<Entry> after;
  ASSERT_TRUE(pump_until([&] {
    after = exported_menu(watcher.bus(), item, menu_path);
    return after && after->children.size() == 9 && labels(after->children[2]) == std::vector<std::string>{"Intro__one", kOtherDeck};
  }, 30s)) << "the recent decks never changed: " << (after && after->children.size() > 2 ? ::testing::PrintToString(labels(after->children[2])) : "")
           << "\noutput:\n" << program->output();

  // Every entry is still the one the panel knew, under the same number.
  std::vector<std::pair<std::string, int>> was, is;
  numbers(*before, "", was);
  numbers(*after, "", is);
  EXPECT_EQ(was, is);
  EXPECT_EQ(watcher.items().size(), 1u) << "the item registered again";

  // A click on the menu as read before the change still lands: Quit ends the program.
  ASSERT_TRUE(click(watcher.bus(), item, menu_path, before->children[8].id, &why)) << why;
  const std::optional<int> status = program->wait_exit(20s);
  EXPECT_EQ(status, 0) << program->output();
}

// A start at login often comes before the panel's: the item waits for a watcher,
// registers with the first that comes, and again with a panel that restarts.
TEST_F(TrayWindowTest, TheItemRegistersWithAWatcherThatComesLaterAndWithARestartedOne) {
  const char* kNoPanel = "[deck] no panel shows the tray icon yet";
  write_settings(R"({"recent":[{"url":")" + kDeck + R"(","title":"Intro","at":1}]})");
  auto program = Program::start(program_path(), {}, user_.environment());
  EXPECT_TRUE(program->wait_for(kNoPanel, 30s)) << program->output();

  for (int panel = 0; panel < 2; ++panel) {
    watcher_ = std::make_unique<Watcher>();
    ASSERT_TRUE(watcher_->bus()) << "no session bus";
    ASSERT_TRUE(pump_until([&] { return watcher_->owned(); }, 10s)) << "the watcher's name was not ours";
    Watcher& watcher = *watcher_;
    ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }, 30s))
        << "panel " << panel << ": no item registered; output:\n" << program->output();
    const Watcher::Item item = watcher.items().front();
    EXPECT_EQ(item_text(watcher.bus(), item, "Id"), "ombri-deck");
    std::string menu_path;
    std::optional<Entry> menu;
    ASSERT_TRUE(pump_until([&] {
      menu = exported_menu(watcher.bus(), item, menu_path);
      return menu && menu->children.size() == 9 && !menu->children[2].children.empty();
    }, 10s)) << "panel " << panel << ": the exported menu never filled in; output:\n" << program->output();
    EXPECT_EQ(labels(menu->children[2]), std::vector<std::string>{"Intro"});
    // The panel goes away; the next round is the panel started again.
    watcher_.reset();
  }
  EXPECT_TRUE(program->running()) << program->output();
  EXPECT_EQ(program->count(kNoPanel), 1u) << program->output();
  EXPECT_EQ(program->count("no tray icon"), 0u) << program->output();
}

}  // namespace
}  // namespace vuro::test
