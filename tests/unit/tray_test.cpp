// The tray: its menu built from the program's state, the clicks on it, and the
// rebuilds after every change, against the fake desktop and an in-memory tray.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "desktop/fake/fake_desktop.hpp"
#include "desktop/fake/fake_tray.hpp"
#include "offline_fixture.hpp"
#include "app/app.hpp"
#include "support/memory_autostart.hpp"
#include "support/temp_dir.hpp"
#include "tray/menu.hpp"
#include "web/launcher_url.hpp"

namespace vuro {
namespace {

using desktop::TrayItem;
using tray::Click;
using tray::UpdateState;
using Kind = TrayItem::Kind;

// Two deck addresses, used as recent entries and as the address a deck window should show.
const std::string kDeckA = "https://decks.ombri.test/@ada/intro/";
const std::string kDeckB = "https://decks.ombri.test/@bo/outro/";

// The labels of a menu's entries, "-" for separators.
std::vector<std::string> labels(const std::vector<TrayItem>& menu) {
  std::vector<std::string> out;
  // Separators carry no label, so "-" stands for them and keeps them visible in the compared list.
  for (const auto& m : menu) out.push_back(m.kind == Kind::separator ? "-" : m.label);
  return out;
}

// ---- the menu as data ----

TEST(TrayMenu, EmptyListsGiveThePlaceholdersAndTheNineEntriesInOrder) {
  // An empty TrayInput: every list is empty and the update state is the default.
  const auto menu = tray::build_tray_menu({});
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Open Ombri Vuro", "-", "Recent decks", "Offline decks",
                                                    "Local decks", "-", "Check for Updates\u2026", "-",
                                                    "Quit Ombri Vuro"}));
  EXPECT_EQ(menu[0].id, "tray:open");
  EXPECT_EQ(menu[6].id, "tray:update");
  EXPECT_EQ(menu[8].id, "tray:quit");
  // The three list submenus stay enabled even when all they hold is a greyed placeholder.
  for (int i : {2, 3, 4}) {
    EXPECT_EQ(menu[i].kind, Kind::submenu);
    EXPECT_TRUE(menu[i].enabled);
  }
  // Placeholders are greyed and carry no id, so no click on them is ever reported.
  EXPECT_EQ(menu[2].children, (std::vector<TrayItem>{{Kind::item, "", "No decks yet", false, {}}}));
  EXPECT_EQ(menu[3].children, (std::vector<TrayItem>{{Kind::item, "", "None saved", false, {}}}));
  // The local submenu always ends with the all-local-decks entry, which has an id and is enabled,
  // so even an empty list offers one working click.
  EXPECT_EQ(menu[4].children,
            (std::vector<TrayItem>{{Kind::item, "tray:local-all", "All local decks\u2026", true, {}}}));
}

TEST(TrayMenu, FullListsGiveOneItemPerEntryWithTheirFallbacks) {
  tray::TrayInput input;
  // A recent entry is an address and a title; the empty title falls back to the address, as the
  // expectation below shows.
  input.recent = {{kDeckA, ""}, {kDeckB, "Q&A _now_"}};
  // An offline entry with an empty title falls back to its third field; entries keep input order,
  // not sorted by id.
  input.offline = {{"dbbbbbbbbbbbb", "", "slides-only"}, {"daaaaaaaaaaaa", "Saved talk", "talk"}};
  input.folders = {{"My deck", "/home/u/my-deck", "running"}, {"Other", "/home/u/other", "idle"}};
  // Recent and local ids carry the entry's index, while offline ids carry the deck's own id.
  const auto menu = tray::build_tray_menu(input);

  // A title as it stands: "&" and "_" are shown, never read as markers.
  EXPECT_EQ(menu[2].children, (std::vector<TrayItem>{{Kind::item, "tray:recent:0", kDeckA, true, {}},
                                                     {Kind::item, "tray:recent:1", "Q&A _now_", true, {}}}));
  EXPECT_EQ(menu[3].children,
            (std::vector<TrayItem>{{Kind::item, "tray:offline:dbbbbbbbbbbbb", "slides-only", true, {}},
                                   {Kind::item, "tray:offline:daaaaaaaaaaaa", "Saved talk", true, {}}}));
  EXPECT_EQ(menu[4].children,
            (std::vector<TrayItem>{{Kind::item, "tray:local:0", "My deck", true, {}},
                                   {Kind::item, "tray:local:1", "Other", true, {}},
                                   {Kind::item, "tray:local-all", "All local decks\u2026", true, {}}}));
}

TEST(TrayMenu, NamesAreOneLineCutAtFortyEightCharacters) {
  const std::string e_acute = "\xC3\xA9";
  const std::string rocket = "\xF0\x9F\x9A\x80";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"sixty ASCII", times("x", 60), times("x", 48)},
      {"exactly 48", times("y", 48), times("y", 48)},
      {"shorter", "Intro", "Intro"},
      {"characters, not bytes", times(e_acute, 50), times(e_acute, 48)},
      {"four-byte characters", times(rocket, 49), times(rocket, 48)},
      {"ampersands stay single", times("&", 60), times("&", 48)},
      {"a stray byte is one character", "\xFF" + times("z", 60), "\xEF\xBF\xBD" + times("z", 47)},
      {"one line in reading order", "\u202EDeck\u2028\r\nnotes\u2067\u200B", "Decknotes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tray::tray_label(c.in), c.out) << c.name;
    tray::TrayInput input;
    input.recent = {{kDeckA, c.in}};
    // The same case run through the recent submenu shows the builder applies the same cut.
    EXPECT_EQ(tray::build_tray_menu(input)[2].children[0].label, c.out) << c.name;
  }
}

TEST(TrayMenu, UpdateItemFollowsTheUpdateState) {
  struct Case {
    tray::UpdateInfo update;
    tray::ItemLook tray, app_menu;
  } cases[] = {
      {{UpdateState::none, ""}, {"Check for Updates\u2026", false}, {"Check for Updates\u2026", false}},
      {{UpdateState::idle, ""}, {"Check for Updates\u2026", true}, {"Check for Updates\u2026", true}},
      {{UpdateState::busy, ""}, {"Checking for Updates\u2026", false}, {"Check for Updates\u2026", false}},
      {{UpdateState::ready, "0.4.0"}, {"Restart to Update (0.4.0)", true}, {"Restart to Update (0.4.0)", true}},
  };
  for (const auto& c : cases) {
    const auto state = static_cast<int>(c.update.state);
    EXPECT_EQ(tray::tray_update_look(c.update), c.tray) << state;
    EXPECT_EQ(tray::app_menu_update_look(c.update), c.app_menu) << state;
    tray::TrayInput input;
    input.update = c.update;
    // Entry 6 of the built menu is the update item.
    const TrayItem item = tray::build_tray_menu(input)[6];
    EXPECT_EQ(item.label, c.tray.label) << state;
    EXPECT_EQ(item.enabled, c.tray.enabled) << state;
  }
}

// A default Click is expected for every id that must trigger nothing.
TEST(TrayMenu, ClickIdsAreReadExactly) {
  using K = Click::Kind;
  struct Case {
    std::string id;
    Click click;
  } cases[] = {
      {"tray:open", {K::open, 0, ""}},
      {"tray:quit", {K::quit, 0, ""}},
      {"tray:update", {K::update, 0, ""}},
      {"tray:local-all", {K::local_all, 0, ""}},
      {"tray:recent:3", {K::recent, 3, ""}},
      {"tray:recent:+3", {K::recent, 3, ""}},
      {"tray:recent:007", {K::recent, 7, ""}},
      {"tray:recent:18446744073709551615", {K::recent, 18446744073709551615u, ""}},
      {"tray:recent:18446744073709551616", {}},  // one past the largest index
      {"tray:recent:", {}},
      {"tray:recent:+", {}},
      {"tray:recent:-1", {}},
      {"tray:recent:++1", {}},
      {"tray:recent: 1", {}},
      {"tray:recent:1x", {}},
      {"tray:local:2", {K::local, 2, ""}},
      {"tray:local:x", {}},
      {"tray:offline:dabcdefabcdef", {K::offline, 0, "dabcdefabcdef"}},
      {"update", {}},  // the app menu's ids never reach a tray action
      {"settings", {}},
      {"tray:open ", {}},
      {"TRAY:OPEN", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray::parse_click(c.id), c.click) << c.id;
}

// ---- the tray in the running program ----

// The App's tray services, with what a test gives in place of the deck folders and updates.
struct FedTray final : tray::Services {
  explicit FedTray(std::unique_ptr<tray::Services> real) : real(std::move(real)) {}
  tray::TrayInput tray_input() override {
    // Starts from the real input and replaces only folders and update, through the same hooks, so
    // the built menu sees what the test fed.
    tray::TrayInput input = real->tray_input();
    input.folders = folders();
    input.update = update();
    return input;
  }
  std::vector<tray::RecentDeck> recent_decks() override { return real->recent_decks(); }
  std::vector<tray::Folder> folders() override { return on_folders ? on_folders() : real->folders(); }
  tray::UpdateInfo update() override { return on_update ? on_update() : real->update(); }
  void present_folder(const tray::Folder& folder, std::function<void(Result<void>)> done) override {
    if (on_present) return on_present(folder, std::move(done));
    real->present_folder(folder, std::move(done));
  }
  void check_or_apply() override { on_check ? on_check() : real->check_or_apply(); }
  void show_main() override { real->show_main(); }
  void main_to_launcher(std::optional<std::string> next) override { real->main_to_launcher(std::move(next)); }
  void open_vuro_window(const url::Url& url) override { real->open_vuro_window(url); }
  void present_offline(std::string_view id) override { real->present_offline(id); }
  void quit() override { real->quit(); }

  std::unique_ptr<tray::Services> real;
  std::function<std::vector<tray::Folder>()> on_folders;
  std::function<tray::UpdateInfo()> on_update;
  std::function<void(const tray::Folder&, std::function<void(Result<void>)>)> on_present;
  std::function<void()> on_check;
};

class TrayApp : public ::testing::Test {
 protected:
  // Declared first so it goes last, after whatever the test left in it.
  test::TempDir temp_dir_{"vuro-tray"};
  // Builds an App on the fake desktop with its data in the temp dir, an opener that always
  // succeeds, two workers and an in-memory autostart store, then wraps its tray services.
  void SetUp() override {
    dir_ = temp_dir_.path();
    app::AppOptions options;
    options.hosts = {*url::Url::parse("https://ombri.test/"), *url::Url::parse("https://decks.ombri.test/")};
    options.data_dir = dir_;
    options.opener = [](const std::string&) -> Result<void> { return {}; };
    options.workers = 2;
    options.autostart = std::make_shared<test::MemoryAutostart>();
    options.offline.preferred_port = 0;
    // The tray is shared with the App, so the test reads every menu the App gives it.
    options.tray = tray_;
    app_ = std::make_unique<app::App>(desktop_, std::move(options));
    app_->register_builtin_schemes();
    // wrap_tray_services hands over the real services and keeps what the lambda returns; fed_ is a
    // borrowed pointer valid while app_ lives.
    app_->wrap_tray_services([this](std::unique_ptr<tray::Services> real) {
      auto fed = std::make_unique<FedTray>(std::move(real));
      fed_ = fed.get();
      return fed;
    });
  }
  // Reports a change and lets the rebuild it sets run.
  void changed(os::Topic topic) {
    // The change alone only schedules a rebuild; drain() runs it on the main loop.
    app_->changes()->changed(topic);
    desktop_.drain();
  }
  // Destroys the App while the fake desktop and tray it was given still exist.
  void TearDown() override { app_.reset(); }

  void start() {
    // Setup shows the tray and posts work to the main thread; drain() runs it, including the first
    // menu.
    ASSERT_TRUE(app_->setup().ok());
    desktop_.drain();
  }
  // Writes the recent list into the settings only; a test that wants the menu to follow reports
  // the change itself.
  void set_recent(const std::vector<std::pair<std::string, std::string>>& decks) {
    ASSERT_TRUE(app_->settings()
                    .update([&](shell::Settings& s) {
                      s.recent.clear();
                      for (const auto& [url, title] : decks) s.recent.push_back({url, title, 1});
                    })
                    .ok());
  }
  // Clicks the item and lets the work it posted run.
  void click(const std::string& id) {
    ASSERT_TRUE(tray_->click(id)) << id;
    desktop_.drain();
  }
  // Empty when no deck window is open.
  [[nodiscard]] std::string deck_window_url() {
    auto* w = desktop_.window("vuro");
    return w ? w->url : "";
  }
  [[nodiscard]] std::string main_url() { return desktop_.window("main")->url; }
  // Looks for the item with id "update" among the children of the app menu's top entries; null if
  // there is none.
  [[nodiscard]] const desktop::MenuItem* app_update_item() {
    for (const auto& top : desktop_.menu)
      for (const auto& item : top.children)
        if (item.id == "update") return &item;
    return nullptr;
  }
  // Requires at least one menu to have reached the tray.
  [[nodiscard]] const std::vector<TrayItem>& last_menu() { return tray_->menus.back(); }

  std::filesystem::path dir_;
  desktop::FakeDesktop desktop_;
  std::shared_ptr<desktop::FakeTray> tray_ = std::make_shared<desktop::FakeTray>();
  std::unique_ptr<app::App> app_;
  FedTray* fed_ = nullptr;
};

TEST_F(TrayApp, SetupShowsTheIconWithTheFirstMenu) {
  start();
  ASSERT_TRUE(tray_->shown);
  EXPECT_EQ(tray_->shown->id, "ombri-deck");
  EXPECT_EQ(tray_->shown->tooltip, "Ombri Vuro");
  // One menu at setup: the first build, not one per list.
  ASSERT_EQ(tray_->menus.size(), 1u);
  EXPECT_EQ(last_menu()[2].children[0].label, "No decks yet");
  // Both update items start ready to check, whatever this copy can install (a check says why not).
  EXPECT_TRUE(desktop::find_tray_item(last_menu(), "tray:update")->enabled);
  ASSERT_NE(app_update_item(), nullptr);
  EXPECT_EQ(app_update_item()->label, "Check for Updates\u2026");
  EXPECT_TRUE(app_update_item()->enabled);
}

TEST_F(TrayApp, WithoutAnIconTheProgramGoesOnAndTheAppMenuStillFollows) {
  // fail_show makes showing the icon fail with this reason.
  tray_->fail_show = "no notification area";
  testing::internal::CaptureStderr();
  start();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[deck] no tray icon: no notification area\n"),
            std::string::npos);
  EXPECT_TRUE(desktop_.has_window("main"));
  // Without an icon, no menu is ever given to the tray.
  EXPECT_TRUE(tray_->menus.empty());

  fed_->on_update = [] { return tray::UpdateInfo{UpdateState::ready, "0.4.0"}; };
  // A later update change still reaches the app menu's update item.
  changed(os::Topic::update);
  EXPECT_TRUE(tray_->menus.empty());
  EXPECT_EQ(app_update_item()->label, "Restart to Update (0.4.0)");
  EXPECT_TRUE(app_update_item()->enabled);
}

TEST_F(TrayApp, ChangesOfOneLoopTurnRebuildTheMenusOnceOnTheMainThread) {
  start();
  int reads = 0;
  bool off_main = false;
  // Counts reads of the update state and records if any ran off the main thread.
  fed_->on_update = [&] {
    off_main = off_main || !desktop_.is_main_thread();
    return tray::UpdateInfo{UpdateState::ready, std::to_string(++reads)};
  };
  const size_t before = tray_->menus.size();
  // Ten from another thread and one of each topic from the main thread, all in one turn.
  std::thread([&] {
    // Ten changes from a second thread, which must only mark the rebuild pending and not build.
    for (int i = 0; i < 10; ++i) app_->changes()->changed(os::Topic::update);
  }).join();
  for (auto topic : {os::Topic::recent, os::Topic::offline, os::Topic::folders, os::Topic::update}) {
    app_->changes()->changed(topic);
  }
  EXPECT_EQ(tray_->menus.size(), before) << "the rebuild waits for the loop";
  desktop_.drain();
  EXPECT_FALSE(off_main);
  // Fourteen changes in one turn give one rebuild.
  ASSERT_EQ(tray_->menus.size(), before + 1);
  // Both menus show 1, so a single read of the update state served the tray and the app menu
  // alike.
  EXPECT_EQ(desktop::find_tray_item(last_menu(), "tray:update")->label, "Restart to Update (1)");
  EXPECT_EQ(app_update_item()->label, "Restart to Update (1)");

  // A change in a later turn rebuilds again, from the state of then.
  fed_->on_update = [] { return tray::UpdateInfo{UpdateState::busy, ""}; };
  changed(os::Topic::update);
  ASSERT_EQ(tray_->menus.size(), before + 2);
  EXPECT_EQ(desktop::find_tray_item(last_menu(), "tray:update")->label, "Checking for Updates\u2026");
  EXPECT_EQ(app_update_item()->label, "Check for Updates\u2026");
  EXPECT_FALSE(app_update_item()->enabled);
}

TEST_F(TrayApp, NothingIsRebuiltOnceQuittingHasBegun) {
  start();
  auto changes = app_->changes();
  const size_t before = tray_->menus.size();
  // The change hub outlives the App through the shared pointer held here, so changes can still be
  // reported after the App is gone.
  app_.reset();
  changes->changed(os::Topic::recent);
  // A change sent through emit() builds nothing either.
  changes->emit("offline", "[]");
  desktop_.drain();
  EXPECT_EQ(tray_->menus.size(), before);
}

TEST_F(TrayApp, PresentingADeckAddsItToTheRecentDecksMenu) {
  start();
  app_->open_vuro_window(*url::Url::parse(kDeckA));
  desktop_.drain();
  const size_t before = tray_->menus.size();
  // Loading the deck in its window records it as recent, and that change rebuilds the menu once.
  ASSERT_TRUE(desktop_.load("vuro", kDeckA));
  desktop_.drain();
  ASSERT_EQ(tray_->menus.size(), before + 1);
  EXPECT_EQ(last_menu()[2].children, (std::vector<TrayItem>{{Kind::item, "tray:recent:0", kDeckA, true, {}}}));
}

TEST_F(TrayApp, ATitleThePageGivesRenamesItsRecentItem) {
  start();
  app_->open_vuro_window(*url::Url::parse(kDeckA));
  desktop_.drain();
  ASSERT_TRUE(desktop_.load("vuro", kDeckA));
  desktop::SchemeRequest request;
  request.label = "vuro";
  request.method = "POST";  // as the deck's own page sends it, through its frame function
  request.url = "odshell://localhost/title?t=Quarterly%20review";
  request.top_document = true;
  // The request is served, but the menu follows only after a worker saves the title.
  ASSERT_TRUE(desktop_.request("odshell", std::move(request))->wait(desktop_));
  // The title is saved on a bridge worker, which asks the main thread for the rebuild.
  for (int i = 0; i < 50 && last_menu()[2].children[0].label != "Quarterly review"; ++i) desktop_.drain_for(100);
  EXPECT_EQ(last_menu()[2].children[0].label, "Quarterly review");
}

TEST_F(TrayApp, SavedDecksAreListedAndAChangeRebuilds) {
  start();
  // A deck is saved in three steps, begin, put of each file with its hash, then commit, and is
  // only listed once committed.
  auto begun = app_->offline().begin(test::make_manifest("daaaaaaaaaaaa", "ada", "intro", 1, {{"index.html", "hi"}}));
  ASSERT_TRUE(begun.ok()) << begun.message();
  ASSERT_TRUE(app_->offline().put({"daaaaaaaaaaaa", 1, "index.html", os::sha256_hex("hi")}, "hi").ok());
  ASSERT_TRUE(app_->offline().commit("daaaaaaaaaaaa", 1).ok());
  // The offline commands report the change once it is on disk.
  changed(os::Topic::offline);
  EXPECT_EQ(last_menu()[3].children,
            (std::vector<TrayItem>{{Kind::item, "tray:offline:daaaaaaaaaaaa", "Talk 1", true, {}}}));

  click("tray:offline:daaaaaaaaaaaa");
  // A saved deck is shown from a local server on the loopback address, under the deck's own path.
  EXPECT_TRUE(deck_window_url().starts_with("http://127.0.0.1:")) << deck_window_url();
  EXPECT_NE(deck_window_url().find("/@ada/intro/"), std::string::npos) << deck_window_url();
}

// Setup leaves reading the saved decks to the pool, so the main window need not
// wait for them: a list asked for at once still has them, and the tray gets them.
TEST_F(TrayApp, DecksSavedBeforeTheStartReachTheListAndThenTheTray) {
  {
    // A separate store on the same data dir saves a deck before setup and is closed when this
    // scope ends.
    offline::OfflineStore earlier(dir_);
    ASSERT_TRUE(earlier.begin(test::make_manifest("daaaaaaaaaaaa", "ada", "intro", 1, {{"index.html", "hi"}})).ok());
    ASSERT_TRUE(earlier.put({"daaaaaaaaaaaa", 1, "index.html", os::sha256_hex("hi")}, "hi").ok());
    ASSERT_TRUE(earlier.commit("daaaaaaaaaaaa", 1).ok());
  }
  ASSERT_TRUE(app_->setup().ok());
  // Right after setup, before any drain, the list already includes the deck saved earlier.
  EXPECT_NE(app_->offline().list_json().find("daaaaaaaaaaaa"), std::string::npos);
  const std::vector<TrayItem> listed{{Kind::item, "tray:offline:daaaaaaaaaaaa", "Talk 1", true, {}}};
  // The tray gets the deck only after the pool has read the store and the main loop has run the
  // rebuild.
  for (int i = 0; i < 50 && last_menu()[3].children != listed; ++i) desktop_.drain_for(100);
  EXPECT_EQ(last_menu()[3].children, listed);
}

TEST_F(TrayApp, RecentClicksReadTheListOfTheMoment) {
  start();
  set_recent({{kDeckA, "A"}, {kDeckB, "B"}});
  changed(os::Topic::recent);

  // A leading plus is read as index 1, the second entry.
  click("tray:recent:+1");
  EXPECT_EQ(deck_window_url(), kDeckB);
  // The list changed order since the menu was built: the index names today's entry.
  set_recent({{kDeckB, "B"}, {kDeckA, "A"}});
  click("tray:recent:1");
  EXPECT_EQ(deck_window_url(), kDeckA);

  // Stale, overflowing, unknown and unparsable ones open nothing.
  desktop_.close("vuro");
  // Index 1 now names an address that cannot be parsed, so it opens nothing.
  set_recent({{kDeckA, "A"}, {"not a url", "broken"}});
  for (const std::string id : {"tray:recent:3", "tray:recent:18446744073709551616", "tray:recent:1", "tray:nothing",
                               "update", "tray:local:0"}) {
    click(id);
    EXPECT_FALSE(desktop_.has_window("vuro")) << id;
    EXPECT_FALSE(desktop_.quit_called) << id;
    // None of these ids opens a window, quits, or moves the main window off the launcher's start
    // page.
    EXPECT_EQ(main_url(), "app://localhost/index.html") << id;
  }
  // An offline id with no saved deck opens nothing either.
  click("tray:offline:dffffffffffff");
  EXPECT_FALSE(desktop_.has_window("vuro"));
}

TEST_F(TrayApp, OpenLocalAllUpdateAndQuit) {
  start();
  int checks = 0;
  // nothing to check with in this build
  click("tray:update");  // nothing to check with in this build
  fed_->on_check = [&] { ++checks; };
  // With the hook set, the click reaches check_or_apply exactly once.
  click("tray:update");
  EXPECT_EQ(checks, 1);

  desktop_.window("main")->minimized = true;
  // Open restores a minimized main window and focuses it without changing its address.
  click("tray:open");
  EXPECT_FALSE(desktop_.window("main")->minimized);
  EXPECT_TRUE(desktop_.window("main")->focused);
  EXPECT_EQ(main_url(), "app://localhost/index.html");

  desktop_.window("main")->focused = false;
  // All local decks sends the main window to the launcher's local page and focuses it.
  click("tray:local-all");
  EXPECT_TRUE(desktop_.window("main")->focused);
  EXPECT_EQ(main_url(), web::launcher_url("/app/local").href());

  EXPECT_FALSE(desktop_.quit_called);
  click("tray:quit");
  // run() then ends with exit status 0
  EXPECT_TRUE(desktop_.quit_called);  // run() then ends with exit status 0
}

TEST_F(TrayApp, AFolderThatFailsToPresentIsLoggedAndTheLauncherShowsLocalDecks) {
  start();
  std::vector<std::string> presented;
  fed_->on_folders = [] {
    return std::vector<tray::Folder>{{"Launch talk", "/home/u/launch", "idle"}, {"Broken", "/home/u/broken", "error"}};
  };
  // The answer is posted to the main loop, so the drain inside click() delivers it.
  fed_->on_present = [&](const tray::Folder& folder, std::function<void(Result<void>)> done) {
    presented.push_back(folder.path);
    // Answered later on the main thread, as a real start would be.
    desktop_.post([done = std::move(done), ok = folder.name != "Broken"] {
      done(ok ? Result<void>() : Result<void>(Error("The deck's server didn't start.")));
    });
  };
  changed(os::Topic::folders);
  EXPECT_EQ(desktop::find_tray_item(last_menu(), "tray:local:1")->label, "Broken");

  // A folder that presents fine leaves the main window on the launcher's start page.
  click("tray:local:0");
  EXPECT_EQ(main_url(), "app://localhost/index.html");

  desktop_.window("main")->focused = false;
  testing::internal::CaptureStderr();
  click("tray:local:1");
  // A failure is logged as the folder's name, a colon and the error's sentence.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[deck] Broken: The deck's server didn't start.\n");
  EXPECT_EQ(main_url(), web::launcher_url("/app/local").href());
  EXPECT_FALSE(desktop_.window("main")->focused);  // sent there, not brought forward

  // With two folders, index 2 matches none, so only two paths are ever presented.
  click("tray:local:2");  // the list has two folders now
  EXPECT_EQ(presented, (std::vector<std::string>{"/home/u/launch", "/home/u/broken"}));
}

TEST_F(TrayApp, RememberedDeckFoldersAreListedAndOneThatFailsToPresentSendsTheLauncherToThem) {
  // A remembered folder that has since gone: it is listed, and presenting it fails.
  ASSERT_TRUE(app_->deck_folders().folders().remember((dir_ / "gone").string(), "Gone talk", 5).ok());
  start();
  const auto* item = desktop::find_tray_item(last_menu(), "tray:local:0");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->label, "Gone talk");

  desktop_.window("main")->focused = false;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(tray_->click("tray:local:0"));
  // The present runs on the task pool and answers on the main thread.
  for (int i = 0; i < 500 && main_url() != web::launcher_url("/app/local").href(); ++i) {
    desktop_.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(main_url(), web::launcher_url("/app/local").href());
  // rfind from position 0 tests that the log starts with the folder's name.
  EXPECT_EQ(err.rfind("[deck] Gone talk: ", 0), 0u) << err;
  // The error sentence must not contain the folder's path.
  EXPECT_EQ(err.find(dir_.string()), std::string::npos) << "no local path in the sentence";
}

}  // namespace
}  // namespace vuro
