// The shell's windows, policy wiring and events, driven through the fake desktop.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "bridge/commands.hpp"
#include "desktop/fake/fake_tray.hpp"
#include "os/files.hpp"
#include "support/eventually.hpp"
#include "support/test_server.hpp"

namespace vuro {
namespace {

using desktop::LoadEvent;
using test::AppFixture;
using test::eventually;
using namespace std::chrono_literals;

TEST(App, SetupOpensTheLauncherWithThePageScriptAndWritesNoSettings) {
  AppFixture f;
  testing::internal::CaptureStdout();
  f.start();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[deck] Ombri Vuro 0.3.1 \u2014 host https://ombri.test/\n");

  auto* main = f.desktop.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "app://localhost/index.html");
  EXPECT_EQ(main->options.width, 1440);
  EXPECT_EQ(main->options.min_height, 420);
  EXPECT_FALSE(main->options.focus);
  EXPECT_NE(main->options.page_script.find("\"bridge\":\"odshell://localhost/\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "settings.json"));
  EXPECT_FALSE(f.desktop.menu.empty());
}

// A crash in the middle of an atomic write leaves its temporary file: the next
// start removes those of the program's own files, and nothing that only looks like one.
TEST(App, SetupRemovesTheTemporaryFilesOfWritesAnEarlierRunLeftAndNothingElse) {
  namespace fs = std::filesystem;
  AppFixture f;
  const fs::path deck = f.dir / "offline" / "d1";
  fs::create_directories(deck / "v1" / "files");
  fs::create_directories(deck / "v2.partial");
  fs::create_directories(f.dir / "webdata");
  fs::create_directories(f.dir / "settings.json.tmp-Fold3r");
  const std::vector<fs::path> ours = {
      f.dir / "settings.json.tmp-a1B2c3",         f.dir / "local.json.tmp-ZZZZZZ",
      f.dir / ".window-state.json.tmp-0q9w8e",    deck / "meta.json.tmp-xYz123",
      deck / "v1" / "manifest.json.tmp-abcdef",   deck / "v2.partial" / "manifest.json.tmp-QWERTY",
  };
  const std::vector<fs::path> others = {
      f.dir / "settings.json",                    f.dir / "settings.json.tmp-abc12",
      f.dir / "settings.json.tmp-abc1234",        f.dir / "settings.json.tmp-ab_d12",
      f.dir / "settings.json.tmp-",               f.dir / "notes.json.tmp-abcdef",
      f.dir / "meta.json.tmp-abcdef",             f.dir / "local.json.bad",
      f.dir / "webdata" / "settings.json.tmp-abcdef", deck / "manifest.json.tmp-abcdef",
      deck / "v1" / "files" / "manifest.json.tmp-abcdef", deck / "v1" / "files" / "meta.json.tmp-abcdef",
  };
  for (const auto& path : ours) std::ofstream(path) << "torn";
  for (const auto& path : others) std::ofstream(path) << "{}";
  fs::create_symlink(f.dir / "settings.json", f.dir / "local.json.tmp-L1nk00");

  testing::internal::CaptureStderr();
  f.start();
  const bool gone = eventually([&] {
    return std::none_of(ours.begin(), ours.end(), [](const fs::path& p) { return fs::exists(p); });
  });
  std::this_thread::sleep_for(300ms);  // the log line comes right after the last removal
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(gone) << "a leftover of our own writes stays";
  for (const auto& path : others) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(f.dir / "settings.json.tmp-Fold3r"));
  EXPECT_TRUE(fs::is_symlink(f.dir / "local.json.tmp-L1nk00"));
  EXPECT_EQ(log, "[deck] removed 6 temporary files that an earlier run's unfinished writes left in " + f.dir.string() +
                     "\n");

  // A start that finds none says nothing.
  AppFixture clean;
  testing::internal::CaptureStderr();
  clean.start();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(App, MainWindowThatCannotBeBuiltFailsSetup) {
  AppFixture f;
  f.desktop.fail_next_create("no display");
  auto result = f.app->setup();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "no display");
}

TEST(App, TwoQuickDeckRequestsShowTheLastDeck) {
  AppFixture f;
  f.start();
  f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/@ada/one"));
  f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/@ada/two"));
  f.desktop.drain();
  auto* deck = f.desktop.window("vuro");
  ASSERT_NE(deck, nullptr);
  EXPECT_EQ(deck->url, "https://decks.ombri.test/@ada/two");
  EXPECT_TRUE(deck->focused);
}

// A deck folder's server starting readies the deck window hidden: no window for
// anyone asking (the bridge, updates, the menus) until a deck opens and takes it,
// with every hook of a deck window; none while a deck window shows.
TEST(App, APreparedDeckWindowIsNoWindowUntilADeckTakesIt) {
  AppFixture f;
  f.start();
  f.app->prepare_vuro_window();
  ASSERT_EQ(f.desktop.prepared.count("vuro"), 1u);
  const auto& early = f.desktop.prepared.at("vuro");
  EXPECT_TRUE(early.menu_bar);
  EXPECT_EQ(early.page_script, f.desktop.window("main")->options.page_script);
  EXPECT_FALSE(f.desktop.has_window("vuro"));
  EXPECT_EQ(f.desktop.labels(), std::vector<std::string>{"main"});
  f.app->prepare_vuro_window();
  EXPECT_EQ(f.desktop.prepare_calls, 1);

  f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/@ada/one"));
  f.desktop.drain();
  auto* deck = f.desktop.window("vuro");
  ASSERT_NE(deck, nullptr);
  EXPECT_TRUE(deck->was_prepared);
  EXPECT_TRUE(f.desktop.prepared.empty());
  EXPECT_EQ(deck->history, std::vector<std::string>{"https://decks.ombri.test/@ada/one"});
  EXPECT_TRUE(deck->options.on_event && deck->options.on_navigation && deck->options.may_show);
  EXPECT_EQ(deck->options.max_request_body, bridge::BC_BODY_MAX);

  // A deck window that shows already is navigated, never prepared again.
  f.app->prepare_vuro_window();
  EXPECT_TRUE(f.desktop.prepared.empty());
  // Closed any way, it leaves a prepared one for the next deck (keeping its web
  // process); the main window never does.
  f.desktop.user_close("vuro");
  EXPECT_EQ(f.desktop.prepared.count("vuro"), 1u);
  EXPECT_EQ(f.desktop.prepare_calls, 2);
  f.app->prepare_vuro_window();
  EXPECT_EQ(f.desktop.prepare_calls, 2);
  f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/@ada/two"));
  f.desktop.drain();
  ASSERT_NE(f.desktop.window("vuro"), nullptr);
  EXPECT_TRUE(f.desktop.window("vuro")->was_prepared);
  EXPECT_EQ(f.desktop.window("vuro")->history, std::vector<std::string>{"https://decks.ombri.test/@ada/two"});
  f.desktop.close("vuro");
  EXPECT_EQ(f.desktop.prepared.count("vuro"), 1u);
  f.desktop.close("main");
  EXPECT_EQ(f.desktop.prepared.count("main"), 0u);
}

TEST(App, NonDeckAndUnregisteredLoopbackUrlsOpenNothing) {
  AppFixture f;
  f.start();
  f.app->open_vuro_window(*url::Url::parse("https://elsewhere.test/@ada/intro"));
  f.app->open_vuro_window(*url::Url::parse("http://127.0.0.1:47999/"));
  f.desktop.drain();
  EXPECT_EQ(f.desktop.window("vuro"), nullptr);
  f.app->local_ports().allow(47999);
  f.app->open_vuro_window(*url::Url::parse("http://127.0.0.1:47999/"));
  f.desktop.drain();
  EXPECT_NE(f.desktop.window("vuro"), nullptr);
}

TEST(App, DeckLinkFromTheDashboardOpensTheDeckWindowAndMainStays) {
  AppFixture f;
  f.start();
  ASSERT_TRUE(f.desktop.load("main", "https://ombri.test/app/"));
  EXPECT_FALSE(f.desktop.load("main", "https://decks.ombri.test/@ada/intro/"));
  f.desktop.drain();
  EXPECT_EQ(f.desktop.window("main")->url, "https://ombri.test/app/");
  ASSERT_NE(f.desktop.window("vuro"), nullptr);
  EXPECT_EQ(f.desktop.window("vuro")->url, "https://decks.ombri.test/@ada/intro/");
}

// A link asked for in a new window (the middle button, Ctrl or Shift) leaves the
// window it was clicked in as it is: the dashboard's deck opens in the deck
// window, its published deck and its link to another site go to the browser, as
// its plain clicks take them; one the engine names no page for goes to the
// browser, and one no person clicked opens nothing.
TEST(App, ALinkAskedForInANewWindowLeavesItsWindowAsItIs) {
  using desktop::FakeDesktop;
  AppFixture f;
  f.start();
  const std::string dashboard = "https://ombri.test/app/";
  ASSERT_TRUE(f.desktop.load("main", dashboard));
  const auto history = f.desktop.window("main")->history;
  struct Case {
    const char* what;
    std::string link;
    desktop::NavigationStarter starter;
    std::string deck_window;  // what the deck window then shows ("": no deck window)
    std::vector<std::string> opened;
  } cases[] = {
      {"another site", "https://docs.example/guide", FakeDesktop::persons_new_window_click(dashboard), "",
       {"https://docs.example/guide"}},
      {"a published deck", "https://decks.ombri.test/@ada/intro/", FakeDesktop::persons_new_window_click(dashboard),
       "", {"https://decks.ombri.test/@ada/intro/"}},
      {"a deck without a Referer", "https://ombri.test/@ada/intro/", FakeDesktop::persons_new_window_click(""), "",
       {"https://ombri.test/@ada/intro/"}},
      {"no person", "https://ombri.test/@ada/intro/",
       {.new_window = true, .referrer = "https://ombri.test/app/"}, "", {}},
      {"the dashboard's deck", "https://ombri.test/@ada/intro/", FakeDesktop::persons_new_window_click(dashboard),
       "https://ombri.test/@ada/intro/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.opened.clear();
    ASSERT_TRUE(f.desktop.ask_new_window("main", c.link, c.starter));
    f.desktop.drain();
    EXPECT_EQ(f.opened, c.opened);
    if (c.deck_window.empty()) {
      EXPECT_EQ(f.desktop.window("vuro"), nullptr);
    } else {
      ASSERT_NE(f.desktop.window("vuro"), nullptr);
      EXPECT_EQ(f.desktop.window("vuro")->url, c.deck_window);
    }
    EXPECT_EQ(f.desktop.window("main")->history, history);
    f.now_ms += 1000;  // past the browser gate's gap
  }

  // In the deck window: another site goes to the browser, a deck of the deck's own
  // site replaces the deck, and the deck window loads nothing else.
  const std::string talk = "https://ombri.test/@ada/intro/";
  ASSERT_TRUE(f.desktop.load("vuro", talk));
  f.opened.clear();
  ASSERT_TRUE(f.desktop.ask_new_window("vuro", "https://docs.example/", FakeDesktop::persons_new_window_click(talk)));
  f.desktop.drain();
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://docs.example/"});
  EXPECT_EQ(f.desktop.window("vuro")->url, talk);
  f.now_ms += 1000;
  ASSERT_TRUE(f.desktop.ask_new_window("vuro", "https://ombri.test/@ada/next/",
                                       FakeDesktop::persons_new_window_click(talk)));
  f.desktop.drain();
  EXPECT_EQ(f.desktop.window("vuro")->url, "https://ombri.test/@ada/next/");
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://docs.example/"});
}

// Decks the dashboard's scripts ask for without a person load the deck window at
// most once a gap, whatever the address: the newest waits for the gap's end. A
// person's ask loads at once.
TEST(App, DecksAScriptAsksForLoadTheDeckWindowOnceAGap) {
  AppFixture f;
  f.start();
  ASSERT_TRUE(f.desktop.load("main", "https://ombri.test/app/"));
  const desktop::NavigationStarter script{.referrer = "https://ombri.test/app/"};
  const std::string one = "https://ombri.test/@ada/one/", two = "https://ombri.test/@ada/two/";
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(f.desktop.load("main", i % 2 ? two : one, LoadEvent::Finished, script));
    f.now_ms += 100;
  }
  f.desktop.drain();
  ASSERT_NE(f.desktop.window("vuro"), nullptr);
  EXPECT_EQ(f.desktop.window("vuro")->history, std::vector<std::string>{one});
  // At the gap's end the newest ask, and only it, loads.
  f.now_ms += 800;
  f.timers.fire_all();
  f.desktop.drain();
  EXPECT_EQ(f.desktop.window("vuro")->url, two);
  // A person's ask does not wait.
  EXPECT_FALSE(f.desktop.load("main", one, LoadEvent::Finished, desktop::FakeDesktop::persons_click()));
  f.desktop.drain();
  EXPECT_EQ(f.desktop.window("vuro")->url, one);
}

// A deck still waiting for its turn goes with the page that asked for it: once
// the main window has another page, it loads nothing.
TEST(App, ADeckAScriptAskedForGoesWithItsPage) {
  AppFixture f;
  f.start();
  ASSERT_TRUE(f.desktop.load("main", "https://ombri.test/app/"));
  const desktop::NavigationStarter script{.referrer = "https://ombri.test/app/"};
  const std::string one = "https://ombri.test/@ada/one/", two = "https://ombri.test/@ada/two/";
  EXPECT_FALSE(f.desktop.load("main", one, LoadEvent::Finished, script));
  f.now_ms += 100;
  EXPECT_FALSE(f.desktop.load("main", two, LoadEvent::Finished, script));
  f.desktop.drain();
  ASSERT_TRUE(f.desktop.load("main", "https://ombri.test/app/other"));
  f.now_ms += 800;
  f.timers.fire_all();
  f.desktop.drain();
  ASSERT_NE(f.desktop.window("vuro"), nullptr);
  EXPECT_EQ(f.desktop.window("vuro")->history, std::vector<std::string>{one});
}

// An ask without a click that turned out to send the dashboard's page away (a
// frame busting out to its own site, a frame sending the top to a published deck)
// gets its origin's next asks refused before they start, for the rest of the
// session: also after the reload that sent the window back, and with one log line.
// The dashboard's own asks still go. A page of the deck host that is not the
// dashboard is refused only while it stands.
TEST(App, AnAskerThatSentTheTopAwayIsRefusedForTheSession) {
  AppFixture f;
  f.start();
  ASSERT_TRUE(f.desktop.load("main", "https://ombri.test/app/"));
  const desktop::NavigationStarter frame{.referrer = "https://decks.ombri.test/@bob/embed/",
                                         .top_document = "https://ombri.test/app/"};
  const desktop::NavigationStarter buster{.referrer = "https://evil.test/frame", .top_document = "https://ombri.test/app/"};
  const std::string one = "https://decks.ombri.test/@ada/one/", two = "https://decks.ombri.test/@ada/two/";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(f.app->on_any_main_navigation(one, frame));
  // It was the top page's: refused as its load starts, and its origin noted.
  EXPECT_FALSE(f.desktop.load("main", one, LoadEvent::Finished, frame));
  EXPECT_FALSE(f.app->on_any_main_navigation(two, frame));
  // A frame busting out: its first ask goes to the browser and the window goes back.
  EXPECT_TRUE(f.app->on_any_main_navigation("https://evil.test/", buster));
  (void)f.desktop.load("main", "https://evil.test/", LoadEvent::Finished, buster);
  f.timers.fire_all();
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://evil.test/"});
  // The reload that sent it back, and a later one: its asks stay refused, whatever they ask for.
  for (int reload = 0; reload < 2; ++reload) {
    ASSERT_TRUE(f.desktop.load("main", "https://ombri.test/app/"));
    EXPECT_FALSE(f.app->on_any_main_navigation("https://evil.test/", buster));
    EXPECT_FALSE(f.app->on_any_main_navigation("https://evil.test/next", buster));
    EXPECT_FALSE(f.app->on_any_main_navigation(two, frame));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string said = "https://evil.test sent the main window away without a click";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
  // A person's click in it, and the dashboard's own asks, still go.
  EXPECT_TRUE(f.app->on_any_main_navigation("https://evil.test/", {.person = true, .referrer = "https://evil.test/"}));
  const desktop::NavigationStarter dashboard{.referrer = "https://ombri.test/",
                                             .top_document = "https://ombri.test/app/"};
  EXPECT_TRUE(f.app->on_any_main_navigation(two, dashboard));

  // A deck-host page that is not the dashboard, only while it stands.
  const desktop::NavigationStarter not_dashboard{.referrer = "https://ombri.test/Deck/",
                                                 .top_document = "https://ombri.test/Deck/"};
  ASSERT_TRUE(f.desktop.load("main", "https://ombri.test/Deck/"));
  EXPECT_TRUE(f.app->on_any_main_navigation(one, not_dashboard));
  EXPECT_FALSE(f.desktop.load("main", one, LoadEvent::Finished, not_dashboard));
  EXPECT_FALSE(f.app->on_any_main_navigation(two, not_dashboard));
  ASSERT_TRUE(f.desktop.load("main", "https://ombri.test/app/"));
  EXPECT_TRUE(f.app->on_any_main_navigation(two, dashboard));
}

TEST(App, DeckWindowLeavingForAForeignPageGoesBackAndHandsTheLinkOver) {
  AppFixture f;
  f.start();
  f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/@ada/intro/"));
  f.desktop.drain();
  ASSERT_TRUE(f.desktop.load("vuro", "https://decks.ombri.test/@ada/intro/"));
  testing::internal::CaptureStderr();
  // A server redirect to a foreign origin is judged like a fresh load.
  f.app->on_page_load("vuro", "https://evil.test/x", LoadEvent::Redirected);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://evil.test/x"});
  EXPECT_EQ(f.desktop.window("vuro")->url, "https://decks.ombri.test/@ada/intro/");
  EXPECT_NE(err.find("[deck] the vuro window left for https://evil.test \u2014 handing that to the browser"),
            std::string::npos);
}

TEST(App, HostedDeckShownInTheDeckWindowIsRememberedAcrossRestarts) {
  AppFixture f;
  f.start();
  f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/@ada/intro/?x=1"));
  f.desktop.drain();
  ASSERT_TRUE(f.desktop.load("vuro", "https://decks.ombri.test/@ada/intro/?x=1"));
  f.app.reset();  // the program ends; the list was saved on the task pool or at the end, never lost
  auto text = os::read_file(f.dir / "settings.json");
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"url\": \"https://decks.ombri.test/@ada/intro/\""), std::string::npos);

  shell::SettingsStore reloaded;
  reloaded.load(f.dir / "settings.json");
  ASSERT_EQ(reloaded.current().recent.size(), 1u);
}

TEST(App, ClosingTheDeckWindowForgetsItsHomeAndClosesTheShareWindow) {
  AppFixture f;
  f.start();
  f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/intro/"));
  f.desktop.drain();
  ASSERT_TRUE(f.desktop.load("vuro", "https://decks.ombri.test/intro/"));
  desktop::WindowOptions share;
  share.label = "share";
  ASSERT_TRUE(f.desktop.create_window(share).ok());
  f.desktop.user_close("vuro");
  EXPECT_FALSE(f.desktop.has_window("share"));
  EXPECT_FALSE(f.app->window_home().get("vuro").has_value());
}

TEST(App, EventsReachOnlyTheMainWindowFromAnyThread) {
  AppFixture f;
  f.start();
  std::thread([&] { f.app->changes()->emit("local", R"({"path":"/a \"b\"\n","phase":"running"})"); }).join();
  f.desktop.drain();
  auto& scripts = f.desktop.window("main")->scripts;
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0],
            "window.__vuroShell&&window.__vuroShell._emit(\"local\",{\"path\":\"/a \\\"b\\\"\\n\",\"phase\":\"running\"})");
  f.desktop.user_close("main");
  f.app->changes()->emit("offline", "[]");
  f.desktop.drain();  // no main window: nothing to do, nothing breaks
}

TEST(App, SecondStartBringsTheMainWindowForward) {
  AppFixture f;
  f.start();
  f.desktop.window("main")->minimized = true;
  f.desktop.window("main")->focused = false;
  f.app->on_second_instance({"ombri-vuro", "ombri-deck://open/x"}, "/");
  EXPECT_FALSE(f.desktop.window("main")->minimized);
  EXPECT_TRUE(f.desktop.window("main")->focused);
}

// Later starts may reach the program before setup has made the main window: they
// wait for setup, which must still succeed, and are then carried out in order.
TEST(App, SecondStartsBeforeSetupWaitForItAndTheFirstStartGoesOn) {
  AppFixture f;
  f.app->on_second_instance({"ombri-vuro"}, "/");
  f.app->on_second_instance({"ombri-vuro", "ombri-deck://open?path=/app/settings"}, "/");
  EXPECT_FALSE(f.desktop.has_window("main")) << "a hand-over built the main window before setup";
  f.start();
  auto* main = f.desktop.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->url, "https://ombri.test/app/settings");
  EXPECT_TRUE(main->focused);
}

// Closing the main window while the deck window stays open keeps every way back:
// each one builds the main window again, as setup builds it.
TEST(App, EveryWayBackBuildsTheMainWindowAgainOnceItWasClosed) {
  const std::string launcher = "app://localhost/index.html";
  struct Case {
    const char* what;
    std::function<void(AppFixture&, desktop::FakeTray&)> act;
    std::string url;  // where the main window ends up, shown and focused
  };
  const std::vector<Case> cases = {
      {"tray Open", [](AppFixture&, desktop::FakeTray& tray) { tray.click("tray:open"); }, launcher},
      {"tray All local decks", [](AppFixture&, desktop::FakeTray& tray) { tray.click("tray:local-all"); },
       launcher + "?next=%2Fapp%2Flocal"},
      {"menu Dashboard", [](AppFixture& f, desktop::FakeTray&) { f.desktop.menu_handler("home"); }, launcher},
      {"menu Local Decks", [](AppFixture& f, desktop::FakeTray&) { f.desktop.menu_handler("local"); },
       launcher + "?next=%2Fapp%2Flocal"},
      {"bridge home from the deck window",
       [](AppFixture& f, desktop::FakeTray&) {
         desktop::SchemeRequest r;
         r.label = "vuro";
         r.method = "GET";
         r.url = "odshell://localhost/home";
         ASSERT_TRUE(f.desktop.request("odshell", r)->wait(f.desktop));
       },
       launcher},
      {"second start", [](AppFixture& f, desktop::FakeTray&) { f.app->on_second_instance({"ombri-vuro"}, "/"); },
       launcher},
      {"link to a dashboard page",
       [](AppFixture& f, desktop::FakeTray&) {
         f.app->on_second_instance({"ombri-vuro", "ombri-deck://open?path=/app/settings"}, "/");
       },
       "https://ombri.test/app/settings"},
      {"the deck window sent to the dashboard",
       [](AppFixture& f, desktop::FakeTray&) { f.desktop.load("vuro", "https://ombri.test/app/decks/7"); },
       "https://ombri.test/app/decks/7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tray = std::make_shared<desktop::FakeTray>();
    AppFixture f(test::test_hosts(), [&](app::AppOptions& o) { o.tray = tray; });
    f.start();
    f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/@ada/intro/"));
    f.desktop.drain();
    ASSERT_TRUE(f.desktop.load("vuro", "https://decks.ombri.test/@ada/intro/"));
    f.desktop.user_close("main");
    ASSERT_FALSE(f.desktop.has_window("main"));

    c.act(f, *tray);
    f.desktop.drain();
    auto* main = f.desktop.window("main");
    ASSERT_NE(main, nullptr) << "no main window came back";
    EXPECT_EQ(main->url, c.url);
    EXPECT_TRUE(main->focused);
    EXPECT_TRUE(main->options.menu_bar);
    EXPECT_EQ(main->options.width, 1440);
    // It is the main window again: its pages are judged as the main window's.
    EXPECT_FALSE(f.desktop.load("main", "https://decks.ombri.test/@ada/other/"));
    EXPECT_TRUE(f.desktop.has_window("vuro"));
  }
}

// A deck-host page that gets no answer leaves the main window on the launcher,
// which hands over once the host answers; the deck window keeps its error page.
TEST(App, AnUnansweredHostPageSendsTheMainWindowToTheLauncherWithThatPageNext) {
  AppFixture f;
  f.start();
  ASSERT_TRUE(f.desktop.load("main", "app://localhost/index.html"));
  const std::string page = "https://ombri.test/app/decks/123";
  const std::string launcher = "app://localhost/index.html?next=%2Fapp%2Fdecks%2F123";
  f.app->on_second_instance({"ombri-vuro", "ombri-deck://open?path=/app/decks/123"}, "/");
  f.desktop.drain();
  ASSERT_EQ(f.desktop.window("main")->url, page);
  ASSERT_TRUE(f.desktop.load("main", page, LoadEvent::Unreachable));
  EXPECT_EQ(f.desktop.window("main")->url, launcher);

  // The launcher hands over once the host answers.
  ASSERT_TRUE(f.desktop.load("main", launcher));
  ASSERT_TRUE(f.desktop.load("main", page));
  EXPECT_EQ(f.desktop.window("main")->url, page);

  f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/@ada/intro/"));
  f.desktop.drain();
  ASSERT_TRUE(f.desktop.load("vuro", "https://decks.ombri.test/@ada/intro/", LoadEvent::Unreachable));
  EXPECT_EQ(f.desktop.window("vuro")->url, "https://decks.ombri.test/@ada/intro/");
  EXPECT_EQ(f.desktop.window("main")->url, page);
}

TEST(App, MenuItemsActOnTheRightWindow) {
  AppFixture f;
  f.start();
  f.desktop.menu_handler("settings");
  EXPECT_EQ(f.desktop.window("main")->url, "app://localhost/index.html?next=%2Fapp%2Fsettings");
  f.desktop.menu_handler("reload");  // nothing focused: acts on the main window
  EXPECT_EQ(f.desktop.window("main")->scripts.back(), "location.reload()");
  f.desktop.menu_handler("share");  // no deck window: nothing
  f.desktop.menu_handler("no-such-item");
}

TEST(App, LauncherFilesAreServedAndUnknownPathsGetTheLauncher) {
  AppFixture f;
  f.start();
  auto ask = [&](std::string url) {
    desktop::SchemeRequest r;
    r.label = "main";
    r.method = "GET";
    r.url = std::move(url);
    return f.desktop.request("app", r)->wait(f.desktop);
  };
  auto css = ask("app://localhost/launcher.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->content_type, "text/css; charset=utf-8");
  auto index = ask("app://localhost/index.html?next=/app/local");
  auto missing = ask("app://localhost/no-such-file.js");
  ASSERT_TRUE(index && missing);
  EXPECT_EQ(index->body, missing->body);
  EXPECT_NE(index->body.find("launcher.js"), std::string::npos);
}

}  // namespace
}  // namespace vuro

namespace vuro {
namespace {

TEST(App, DeckAddressThatRedirectsAwaySendsTheWindowBackToThePreviousDeck) {
  test::AppFixture f;
  f.start();
  f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/@ada/intro/"));
  f.desktop.drain();
  ASSERT_TRUE(f.desktop.load("vuro", "https://decks.ombri.test/@ada/intro/"));
  // "/go-away" has the shape of a deck, so its load start is accepted...
  f.app->on_page_load("vuro", "https://decks.ombri.test/go-away", desktop::LoadEvent::Started);
  testing::internal::CaptureStderr();
  // ...but the server sends it to a foreign origin: back to the deck before it, not to "/go-away".
  f.app->on_page_load("vuro", "https://evil.test/y", desktop::LoadEvent::Redirected);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://evil.test/y"});
  EXPECT_EQ(f.desktop.window("vuro")->url, "https://decks.ombri.test/@ada/intro/");
  EXPECT_EQ(f.app->window_home().get("vuro")->href(), "https://decks.ombri.test/@ada/intro/");
}

}  // namespace
}  // namespace vuro

namespace vuro {
namespace {

TEST(App, WindowsShowOnlyThePagesThatBelongInThem) {
  test::AppFixture f;
  f.start();
  struct Case {
    const char* label;
    const char* url;
    bool shown;
  } cases[] = {
      {"main", "app://localhost/index.html", true},
      {"main", "https://ombri.test/app/", true},
      {"main", "https://decks.ombri.test/@ada/intro/", false},  // belongs in the deck window
      {"main", "https://evil.test/", false},
      {"vuro", "https://decks.ombri.test/@ada/intro/", true},
      {"vuro", "https://evil.test/x", false},
      {"vuro", "https://ombri.test/app/", false},  // the main window takes it
      {"share", "about:blank", true},
  };
  for (const auto& c : cases) EXPECT_EQ(f.app->may_show(c.label, c.url), c.shown) << c.label << " " << c.url;
}

// A page of the deck host shares the dashboard's origin: in a frame of the main
// window it could script the top page, so no frame there holds one but the
// dashboard's own pages. Documents of other origins may load in frames.
TEST(App, NoFrameOfTheMainWindowHoldsADeckHostPageButTheDashboards) {
  test::AppFixture f;
  f.start();
  struct Case {
    const char* label;
    const char* url;
    bool framed;
  } cases[] = {
      {"main", "https://ombri.test/@ada/intro/", false},
      {"main", "https://ombri.test/@ada/intro/presenter?x#y", false},
      {"main", "https://ombri.test/intro/", false},
      {"main", "https://ombri.test/@Ada/Intro/", false},  // near-deck
      {"main", "https://ombri.test/@ada/in_tro/", false},
      // Addresses the deck test misses, and the host's other pages.
      {"main", "https://ombri.test/Deck/", false},
      {"main", "https://ombri.test/d%2565ck/", false},
      {"main", "https://ombri.test/deck%252F", false},
      {"main", "https://ombri.test/%2540h3/deck/", false},
      {"main", "https://ombri.test/@h3%252Fdeck/", false},
      {"main", "https://ombri.test/%EF%BC%A0h3/deck/", false},
      {"main", "https://ombri.test/@ada", false},
      {"main", "https://ombri.test/pricing", false},
      {"main", "https://ombri.test/%61pp/", false},
      {"main", "https://ombri.test/APP/", false},
      {"main", "https://ombri.test/app", true},
      {"main", "https://ombri.test/app/embed", true},
      {"main", "https://decks.ombri.test/@ada/intro/", true},  // another origin: cannot script the dashboard
      {"main", "https://evil.test/@ada/intro/", true},
      {"main", "app://localhost/index.html", true},
      {"vuro", "https://ombri.test/@ada/intro/", true},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) EXPECT_EQ(f.app->may_frame(c.label, c.url), c.framed) << c.label << " " << c.url;
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[deck] refused a page of the deck host other than the dashboard in a frame of the main window"), std::string::npos)
      << said;
}

}  // namespace
}  // namespace vuro

namespace vuro {
namespace {

TEST(App, QuitClosesTheWindowsAtOnceAndLeavesAHostProbeUnanswered) {
  // A deck host that takes the health check and never answers it.
  test::TestServer host;
  host.route("GET", "/api/health", test::TestResponse::hanging());
  const std::string origin = host.base_url();
  test::AppFixture f({*url::Url::parse(origin + "/"), *url::Url::parse("https://decks.ombri.test/")});
  f.start();
  f.app->open_vuro_window(*url::Url::parse("https://decks.ombri.test/@ada/intro/"));
  f.desktop.drain();
  ASSERT_TRUE(f.desktop.has_window("vuro"));

  auto answer = f.command("launcher_state", "{}");
  ASSERT_TRUE(host.wait_for_requests(1, std::chrono::seconds(10)));

  // Quitting must not hang on the probe: a watchdog ends the run if it does.
  std::atomic<bool> gone{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !gone.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gone.load()) {
      std::fprintf(stderr, "the App was still going away after 30 s\n");
      std::abort();
    }
  });
  f.app.reset();
  gone = true;
  watchdog.join();

  EXPECT_TRUE(f.desktop.labels().empty());
  // Going away did not wait for the probe, which is still waiting on the host: no answer.
  std::lock_guard lock(answer->mu);
  EXPECT_EQ(answer->answers, 0);
}

}  // namespace
}  // namespace vuro

namespace vuro {
namespace {

TEST(App, ARefusedRedirectSendsTheWindowBackToAPageItMayShow) {
  struct Case {
    const char* name;
    const char* label;
    const char* shown_before;  // the page loaded before; null for none
    const char* first;         // the address the load started at
    const char* redirect;      // where the server sent it; the navigation hook refuses it
    const char* ends_at;       // the window's page afterwards; null when the window closed
  } cases[] = {
      {"dashboard link to a deck", "main", "https://ombri.test/app/", "https://ombri.test/app/go",
       "https://decks.ombri.test/@ada/intro/", "https://ombri.test/app/"},
      {"dashboard to data", "main", "https://ombri.test/app/", "https://ombri.test/app/x", "data:text/html,hi",
       "https://ombri.test/app/"},
      // From the launcher, the launcher stays put: it would hand over to the same redirect.
      {"launcher hand-over to data", "main", nullptr, "https://ombri.test/app/", "data:text/html,hi",
       "app://localhost/index.html?stay=local"},
      {"deck to data", "vuro", "https://decks.ombri.test/@ada/intro/", "https://decks.ombri.test/@ada/two/",
       "data:text/html,hi", "https://decks.ombri.test/@ada/intro/"},
      {"first deck to data", "vuro", nullptr, "https://decks.ombri.test/@ada/two/", "data:text/html,hi", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::AppFixture f;
    f.start();
    const std::string label = c.label;
    if (label == "vuro") {
      f.app->open_vuro_window(*url::Url::parse(c.shown_before ? c.shown_before : c.first));
      f.desktop.drain();
    }
    if (c.shown_before) {
      ASSERT_TRUE(f.desktop.load(label, c.shown_before));
    }
    f.desktop.window(label)->url = c.first;
    testing::internal::CaptureStderr();
    f.app->on_page_load(label, c.first, LoadEvent::Started);
    auto* hook = &f.desktop.window(label)->options.on_navigation;
    EXPECT_FALSE((*hook)(c.redirect, desktop::FakeDesktop::persons_click()));
    f.app->on_page_load(label, c.redirect, LoadEvent::Refused);
    f.desktop.drain();
    (void)testing::internal::GetCapturedStderr();

    if (!c.ends_at) {
      EXPECT_FALSE(f.desktop.has_window(label));
      EXPECT_FALSE(f.app->window_home().get(label).has_value());
      continue;
    }
    ASSERT_TRUE(f.desktop.has_window(label));
    EXPECT_EQ(f.desktop.window(label)->url, c.ends_at);
    // The first address is not kept as the home: going back there would only redirect again.
    auto home = f.app->window_home().get(label);
    EXPECT_TRUE(!home || home->href() != c.first) << home->href();
  }
}

}  // namespace
}  // namespace vuro
