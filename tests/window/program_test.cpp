// The real ombri-vuro binary under Xvfb, against a test deck host and a test
// published-decks host on loopback. Pages report what they saw by POSTing to
// their own origin's /report; the program's debug lines tell when pages load.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "offline/store.hpp"
#include "os/sha256.hpp"
#include "program_harness.hpp"
#include "program_x11.hpp"
#include "support/test_server.hpp"

namespace vuro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test hosts on this run's own ports, which the program takes from its environment.
const uint16_t kDeckPort = host_ports().deck;
const uint16_t kDecksPort = host_ports().decks;
const std::string kDeckHost = host_ports().deck_origin();
const std::string kDecksHost = host_ports().decks_origin();
const std::string kDeck = kDecksHost + "/@ada/intro/";
// A foreign origin where nothing listens (not a port browsers refuse outright).
const std::string kForeign = "http://127.0.0.3:47899";
const std::string kStartupLine = "[deck] Ombri Vuro 0.3.1 \xE2\x80\x94 host " + kDeckHost + "/";
const std::string kLauncherLoaded = "[deck] page loaded in main: app://localhost/index.html";
const std::string kDashboardLoaded = "[deck] page loaded in main: " + kDeckHost + "/app/";
const std::string kDeckLoaded = "[deck] page loaded in vuro: " + kDeck;

// Polls until pred holds; false after the timeout.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Bodies of the POST /report requests a host received, in arrival order.
std::vector<std::string> reports(const TestServer& host) {
  std::vector<std::string> out;
  for (const auto& r : host.requests())
    if (r.method == "POST" && r.path == "/report") out.push_back(r.body);
  return out;
}

size_t report_count(const TestServer& host, const std::string& body) {
  auto all = reports(host);
  return static_cast<size_t>(std::count(all.begin(), all.end(), body));
}

// "METHOD /path" of every request a host received, for failure messages.
std::string seen(const TestServer& host) {
  std::string out;
  for (const auto& r : host.requests()) out += r.method + " " + r.target + (r.body.empty() ? "" : " [" + r.body + "]") + "; ";
  return out;
}

TestResponse html(std::string body) {
  auto res = TestResponse::text(200, std::move(body), "text/html; charset=utf-8");
  res.headers.emplace_back("Cache-Control", "no-store");
  return res;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What the test hosts serve; handlers read it from the servers' threads.
struct Site {
  std::mutex mutex;
  bool dashboard_opens_deck = false;  // the next dashboard load sends the user to kDeck
  std::deque<std::string> deck_steps;  // where the deck page goes after each load ("" stays)

  std::string next_step() {
    std::lock_guard lock(mutex);
    if (deck_steps.empty()) return "";
    auto step = deck_steps.front();
    deck_steps.pop_front();
    return step;
  }
  bool take_dashboard_nav() {
    std::lock_guard lock(mutex);
    return std::exchange(dashboard_opens_deck, false);
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: scripts/test runs these under Xvfb";
    ASSERT_TRUE(fs::exists(program_path())) << "no program at " << program_path();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    out_ = output_dir(std::string(info->test_suite_name()) + "." + info->name());
  }

  std::unique_ptr<Program> start(const std::vector<std::string>& args = {}) {
    return Program::start(program_path(), args, user_.environment());
  }

  void expect_deck_host_down() {
    ASSERT_TRUE(nothing_listens(kDeckPort)) << "something listens on 127.0.0.1:" << kDeckPort;
  }

  // The deck host (health, dashboard) and the published-decks host (a deck,
  // a page for iframes, a redirect away) on this run's loopback ports.
  void hosts_up() {
    deck_host_ = std::make_unique<TestServer>(kDeckPort);
    decks_host_ = std::make_unique<TestServer>(kDecksPort);

    deck_host_->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
    deck_host_->route("POST", "/report", TestResponse::text(204, ""));
    deck_host_->fallback([site = &site_](const TestRequest& req) {
      if (req.method != "GET" || req.path.rfind("/app", 0) != 0)
        return TestResponse::text(404, "not found");
      std::string nav;
      if (site->take_dashboard_nav())
        nav = ".then(() => { location.href = '" + kDeck + "'; })";
      return html(
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Dashboard</title><script>\n"
          "fetch('/report', {method: 'POST', body: 'dashboard shell=' + typeof window.__vuroShell})" +
          nav +
          ";\n</script></head><body><h1>Dashboard</h1>\n"
          "<iframe src=\"" + kDecksHost + "/frame.html\"></iframe></body></html>\n");
    });

    decks_host_->route("POST", "/report", TestResponse::text(204, ""));
    decks_host_->route("GET", "/frame.html",
                       html("<!doctype html><html><body><script>\n"
                            "fetch('/report', {method: 'POST', body: 'frame shell=' + typeof "
                            "window.__vuroShell});\n</script>Frame</body></html>\n"));
    decks_host_->route("GET", "/@ada/intro/",
                       html("<!doctype html><html><head><meta charset=\"utf-8\"><title>Intro</title>"
                            "<script>\n"
                            "fetch('/report', {method: 'POST', body: 'deck loaded shell=' + typeof "
                            "window.__vuroShell})\n"
                            "  .then(() => fetch('/step', {method: 'POST'}))\n"
                            "  .then(r => r.text())\n"
                            "  .then(t => { if (t) location.href = t; });\n"
                            "</script></head><body><h1>Intro</h1></body></html>\n"));
    decks_host_->route("POST", "/step", [site = &site_](const TestRequest&) {
      auto res = TestResponse::text(200, site->next_step());
      res.headers.emplace_back("Cache-Control", "no-store");
      // Each step waits out the gate that lets one link a while through to the browser.
      if (!res.body.empty()) res.delay = 1s;
      return res;
    });
    TestResponse away = TestResponse::text(302, "");
    away.headers.emplace_back("Location", kForeign + "/y");
    decks_host_->route("GET", "/go-away", away);
  }

  // The program's shown windows once at least n are there.
  std::vector<TopWindow> wait_windows(pid_t pid, size_t n) {
    std::vector<TopWindow> shown;
    eventually([&] { return (shown = shown_windows_of(pid)).size() >= n; }, 10s);
    return shown;
  }

  void take_screenshot(const std::string& name) {
    std::this_thread::sleep_for(1s);  // let the web view paint
    auto path = out_ / name;
    ASSERT_TRUE(screenshot(path)) << "no screenshot at " << path;
    // An empty Xvfb screen is one colour: more means a window was drawn.
    EXPECT_GT(image_colours(path), 1) << path << " shows an empty screen";
  }

  // Reads settings.json and parses it whole (a torn file fails here).
  nlohmann::json settings() {
    auto text = read_file(user_.app_data_dir() / "settings.json");
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(doc.is_discarded()) << "settings.json does not parse:\n" << text;
    return doc;
  }

  Site site_;  // declared before the servers: their handlers use it
  TempUser user_;
  std::unique_ptr<TestServer> deck_host_;
  std::unique_ptr<TestServer> decks_host_;
  fs::path out_;
};

TEST_F(ProgramTest, LauncherStaysOnItsOfflineViewWhileTheDeckHostIsDown) {
  ASSERT_NO_FATAL_FAILURE(expect_deck_host_down());
  auto program = start();

  ASSERT_TRUE(program->wait_for(kStartupLine, 30s)) << program->output();
  EXPECT_NE(program->stdout_text().find(kStartupLine), std::string::npos)
      << "the start-up line belongs on standard output";
  ASSERT_TRUE(program->wait_for(kLauncherLoaded, 30s)) << program->output();

  // The host check fails fast (connection refused); give the launcher time to
  // hand over if it wrongly would.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(program->running()) << program->output();
  EXPECT_EQ(program->count("page loaded in main:"), 1u) << program->output();

  auto shown = wait_windows(program->pid(), 1);
  ASSERT_EQ(shown.size(), 1u) << "one window: the main window";
  EXPECT_EQ(shown[0].title, "Ombri Vuro");
  take_screenshot("launcher-offline.png");
}

TEST_F(ProgramTest, LauncherHandsOverToTheDashboardWithThePageScriptInTheTopFrameOnly) {
  ASSERT_NO_FATAL_FAILURE(hosts_up());
  auto program = start();

  ASSERT_TRUE(program->wait_for(kDashboardLoaded, 30s)) << program->output();
  ASSERT_TRUE(eventually([&] { return report_count(*deck_host_, "dashboard shell=object") == 1; }, 10s))
      << "the dashboard's first script must see window.__vuroShell; reports: "
      << ::testing::PrintToString(reports(*deck_host_));
  ASSERT_TRUE(eventually([&] { return report_count(*decks_host_, "frame shell=undefined") == 1; }, 10s))
      << "a cross-origin iframe must not get the page script; reports: "
      << ::testing::PrintToString(reports(*decks_host_));

  // The launcher asked for /api/health before it went to the dashboard.
  std::vector<std::string> gets;
  for (const auto& r : deck_host_->requests())
    if (r.method == "GET") gets.push_back(r.path);
  auto health = std::find(gets.begin(), gets.end(), "/api/health");
  auto dashboard = std::find(gets.begin(), gets.end(), "/app/");
  ASSERT_NE(health, gets.end()) << ::testing::PrintToString(gets);
  ASSERT_NE(dashboard, gets.end()) << ::testing::PrintToString(gets);
  EXPECT_LT(health, dashboard);
  take_screenshot("dashboard.png");
}

TEST_F(ProgramTest, SecondStartHandsItsLinkOverAndEndsWithoutAWindow) {
  ASSERT_NO_FATAL_FAILURE(expect_deck_host_down());
  auto first = start();
  ASSERT_TRUE(first->wait_for(kLauncherLoaded, 30s)) << first->output();
  auto before = wait_windows(first->pid(), 1).size();

  auto second = start({"ombri-deck://open?path=%2Fapp%2Fsettings"});
  bool second_showed_window = false;
  std::optional<int> status;
  auto deadline = std::chrono::steady_clock::now() + 12s;
  while (!(status = second->wait_exit(0ms)) && std::chrono::steady_clock::now() < deadline) {
    second_showed_window = second_showed_window || !shown_windows_of(second->pid()).empty();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(status.has_value()) << "the second start still runs after 12 s:\n" << second->output();
  EXPECT_EQ(*status, 0) << second->output();
  EXPECT_FALSE(second_showed_window);
  EXPECT_EQ(second->output().find("[deck] Ombri Vuro"), std::string::npos)
      << "the second start ran its own setup:\n" << second->output();

  EXPECT_TRUE(first->running()) << first->output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(shown_windows_of(first->pid()).size(), before) << first->output();
}

// Every start hands the running program one sign-in link, which it logs as not waited on.
const std::string kAuthLink = "ombri-deck://auth?code=abcd-ef23";
const std::string kAuthLinkSeen = "a sign-in deep link for a code this app is not waiting on";

// Many starts at once on one data folder: one of them runs, whatever the order in
// which they meet, every other one hands its link over to it and ends with 0.
TEST_F(ProgramTest, ManyStartsAtOnceLeaveOneProgramThatHearsEveryOne) {
  ASSERT_NO_FATAL_FAILURE(expect_deck_host_down());
  constexpr size_t kStarts = 8;
  std::vector<std::unique_ptr<Program>> starts;
  for (size_t i = 0; i < kStarts; ++i) starts.push_back(start({kAuthLink}));

  // Every later start ends; the running one is the one left.
  std::vector<Program*> running;
  ASSERT_TRUE(eventually(
      [&] {
        running.clear();
        for (auto& p : starts)
          if (p->running()) running.push_back(p.get());
        return running.size() <= 1;
      },
      60s))
      << running.size() << " still run";
  std::string all;
  for (auto& p : starts) all += "---\n" + p->output();
  ASSERT_EQ(running.size(), 1u) << "nothing keeps running:\n" << all;
  Program& first = *running.front();
  for (auto& p : starts) {
    if (p.get() == &first) continue;
    EXPECT_EQ(p->wait_exit(0ms), std::optional<int>(0)) << p->output();
  }
  // The others may end while it still sets up: its start-up line may come after them.
  EXPECT_TRUE(first.wait_for(kStartupLine, 60s)) << first.output();
  EXPECT_TRUE(first.wait_for(kAuthLinkSeen, 60s, kStarts)) << "not every link arrived:\n" << first.output();
  EXPECT_EQ(first.count(kStartupLine), 1u) << first.output();
  EXPECT_EQ(first.output().find("Failed to setup app"), std::string::npos) << first.output();
}

// The lock goes with the data folder, not with XDG_RUNTIME_DIR: starts that see
// the runtime folder set, unset or not made yet all reach the one running program.
TEST_F(ProgramTest, StartsWithDifferentRuntimeFoldersReachTheOneProgram) {
  ASSERT_NO_FATAL_FAILURE(expect_deck_host_down());
  auto first = start();
  ASSERT_TRUE(first->wait_for(kLauncherLoaded, 30s)) << first->output();

  auto with_runtime = [&](std::optional<fs::path> runtime) {
    std::vector<std::string> env;
    for (const auto& e : user_.environment())
      if (e.rfind("XDG_RUNTIME_DIR=", 0) != 0) env.push_back(e);
    if (runtime) env.push_back("XDG_RUNTIME_DIR=" + runtime->string());
    return Program::start(program_path(), {kAuthLink}, env);
  };
  const std::vector<std::optional<fs::path>> runtimes = {std::nullopt, user_.root() / "not-made-yet"};
  for (size_t i = 0; i < runtimes.size(); ++i) {
    SCOPED_TRACE(runtimes[i] ? runtimes[i]->string() : "unset");
    auto later = with_runtime(runtimes[i]);
    auto status = later->wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << "the later start runs on its own:\n" << later->output();
    EXPECT_EQ(*status, 0) << later->output();
    EXPECT_TRUE(first->wait_for(kAuthLinkSeen, 10s, i + 1)) << first->output();
  }
  EXPECT_TRUE(first->running()) << first->output();
}

TEST_F(ProgramTest, DeckWindowSendsForeignPagesToTheBrowserAndGoesBackToItsDeck) {
  ASSERT_NO_FATAL_FAILURE(hosts_up());
  {
    std::lock_guard lock(site_.mutex);
    site_.dashboard_opens_deck = true;
    // First the deck page leaves for a foreign origin; after it is sent back it
    // follows a link on its own host that redirects to a foreign origin.
    site_.deck_steps = {kForeign + "/x", "/go-away"};
  }
  auto program = start();

  ASSERT_TRUE(program->wait_for(kDeckLoaded, 30s)) << program->output();
  ASSERT_TRUE(eventually([&] { return user_.opened_links().size() >= 1; }, 15s))
      << program->output() << "\ndecks host saw: " << seen(*decks_host_);
  ASSERT_TRUE(eventually([&] { return report_count(*decks_host_, "deck loaded shell=object") >= 2; }, 15s))
      << "the deck window did not go back to the deck; " << program->output();
  ASSERT_TRUE(eventually([&] { return user_.opened_links().size() >= 2; }, 15s))
      << "the redirect to a foreign origin was not caught; " << program->output();
  ASSERT_TRUE(eventually([&] { return report_count(*decks_host_, "deck loaded shell=object") >= 3; }, 15s))
      << "the deck window did not go back to the deck after the redirect; " << program->output()
      << "\ndecks host saw: " << seen(*decks_host_);

  // Settled: each foreign page went to the browser once and the deck stays.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(user_.opened_links(), (std::vector<std::string>{kForeign + "/x", kForeign + "/y"}));
  EXPECT_EQ(report_count(*decks_host_, "deck loaded shell=object"), 3u);
  EXPECT_EQ(program->count("[deck] the vuro window left for " + kForeign + " \xE2\x80\x94 handing that to the browser"), 2u)
      << program->output();
  EXPECT_EQ(program->count("page loaded in vuro: " + kForeign), 0u) << "the deck window showed a foreign page";
  EXPECT_EQ(program->count("page loaded in main: " + kDecksHost), 0u) << "the main window showed a deck";
  EXPECT_EQ(report_count(*deck_host_, "dashboard shell=object"), 1u) << "the main window left its dashboard";

  EXPECT_EQ(wait_windows(program->pid(), 2).size(), 2u) << "the main window and the deck window";
  take_screenshot("deck-window.png");
}

TEST_F(ProgramTest, RecentDeckSurvivesARestart) {
  ASSERT_NO_FATAL_FAILURE(hosts_up());
  {
    std::lock_guard lock(site_.mutex);
    site_.dashboard_opens_deck = true;
  }
  auto program = start();
  ASSERT_TRUE(program->wait_for(kDeckLoaded, 30s)) << program->output();
  ASSERT_TRUE(eventually([&] { return report_count(*decks_host_, "deck loaded shell=object") >= 1; }, 15s));

  // The deck went into the recent list, and its page reported its title.
  nlohmann::json doc;
  ASSERT_TRUE(eventually(
      [&] {
        // The list is saved on the task pool: the file may not be there at the first look.
        if (!std::filesystem::exists(user_.app_data_dir() / "settings.json")) return false;
        doc = settings();
        return doc.contains("recent") && doc["recent"].is_array() && !doc["recent"].empty() &&
               doc["recent"][0].value("title", "") != "";
      },
      15s))
      << doc.dump();
  EXPECT_EQ(doc["recent"][0].value("url", ""), kDeck) << doc.dump();
  const auto saved = read_file(user_.app_data_dir() / "settings.json");

  // Close both windows; the program ends once the last one is gone.
  auto shown = wait_windows(program->pid(), 2);
  ASSERT_EQ(shown.size(), 2u) << "the main window and the deck window";
  for (const auto& w : shown) {
    ASSERT_TRUE(request_close(w.id));
  }
  auto status = program->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "still running after its windows were closed";
  EXPECT_EQ(*status, 0) << program->output();

  // A second life: the dashboard again, then quit.
  auto again = start();
  ASSERT_TRUE(again->wait_for(kDashboardLoaded, 30s)) << again->output();
  auto main_windows = wait_windows(again->pid(), 1);
  ASSERT_EQ(main_windows.size(), 1u);
  ASSERT_TRUE(request_close(main_windows[0].id));
  status = again->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "still running after its main window was closed";
  EXPECT_EQ(*status, 0) << again->output();

  doc = settings();
  ASSERT_TRUE(doc.contains("recent") && doc["recent"].is_array() && !doc["recent"].empty()) << doc.dump();
  EXPECT_EQ(doc["recent"][0].value("url", ""), kDeck);
  EXPECT_EQ(read_file(user_.app_data_dir() / "settings.json"), saved)
      << "starting and quitting changed settings.json";
}

TEST_F(ProgramTest, ClosingTheMainWindowEndsTheProgram) {
  ASSERT_NO_FATAL_FAILURE(expect_deck_host_down());
  auto program = start();
  ASSERT_TRUE(program->wait_for(kLauncherLoaded, 30s)) << program->output();
  auto shown = wait_windows(program->pid(), 1);
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].title, "Ombri Vuro");

  ASSERT_TRUE(request_close(shown[0].id));
  auto status = program->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "still running 15 s after its main window was closed:\n"
                                  << program->output();
  EXPECT_EQ(*status, 0) << program->output();
}

TEST_F(ProgramTest, AClosedMainWindowComesBackOnTheLauncherWhileTheDeckWindowStaysOpen) {
  ASSERT_NO_FATAL_FAILURE(hosts_up());
  auto program = start();
  ASSERT_TRUE(program->wait_for(kDashboardLoaded, 30s)) << program->output();
  auto shown = wait_windows(program->pid(), 1);
  ASSERT_EQ(shown.size(), 1u);
  const unsigned long main_window = shown[0].id;

  auto deck_link = start({"ombri-deck://open?path=%2F%40ada%2Fintro%2F"});
  ASSERT_EQ(deck_link->wait_exit(15s), 0) << deck_link->output();
  ASSERT_TRUE(program->wait_for(kDeckLoaded, 30s)) << program->output();
  ASSERT_EQ(wait_windows(program->pid(), 2).size(), 2u);

  // Only the deck window is left, and the program goes on.
  ASSERT_TRUE(request_close(main_window));
  ASSERT_TRUE(eventually([&] { return shown_windows_of(program->pid()).size() == 1; }, 10s));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(program->running()) << program->output();

  // A start of the program brings a main window back, on the launcher, which hands over.
  auto again = start();
  ASSERT_EQ(again->wait_exit(15s), 0) << again->output();
  ASSERT_TRUE(program->wait_for(kLauncherLoaded, 30s, 2)) << program->output();
  ASSERT_TRUE(program->wait_for(kDashboardLoaded, 30s, 2)) << program->output();
  EXPECT_EQ(wait_windows(program->pid(), 2).size(), 2u) << "the main window and the deck window";
  take_screenshot("main-window-back.png");
}

// The signals that end a session's programs end this one the way Quit does:
// the main loop ends and the steps on the way out run (the window positions are saved).
TEST_F(ProgramTest, TermIntAndHupQuitTheWayTheMenuDoes) {
  ASSERT_NO_FATAL_FAILURE(expect_deck_host_down());
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    const fs::path state = user_.app_data_dir() / ".window-state.json";
    fs::remove(state);
    auto program = start();
    ASSERT_TRUE(program->wait_for(kLauncherLoaded, 30s)) << program->output();
    ASSERT_EQ(wait_windows(program->pid(), 1).size(), 1u);
    ASSERT_EQ(::kill(program->pid(), signal_number), 0);
    auto status = program->wait_exit(15s);
    ASSERT_TRUE(status.has_value()) << "still running 15 s after the signal:\n" << program->output();
    EXPECT_EQ(*status, 0) << program->output();
    EXPECT_NE(read_file(state).find("\"main\""), std::string::npos) << "no window positions saved on the way out";
  }
}

// A saved deck's print dialog is up (it runs a loop of its own): one signal still
// ends the program within seconds, as Quit does, the dialog answered as cancelled.
TEST_F(ProgramTest, ASignalQuitsWhileASavedDecksPrintDialogIsUp) {
  // The deck saved on this computer, as the dashboard's offline calls would leave it.
  const std::string index = R"(<!doctype html><html><head><meta charset="utf-8"><title>Printed talk</title>
<script>window.addEventListener("load", () => {
  if (!/print-pdf/.test(location.search)) setTimeout(() => document.getElementById("print").click(), 200);
});</script></head><body><h1>Printed talk</h1><a id="print" href="?print-pdf">Print</a></body></html>)";
  {
    offline::OfflineStore store(user_.app_data_dir());
    const offline::Manifest manifest{"dprinteddeck2", "ada", "printed", "Printed talk", 1, std::nullopt,
                                     {{"index.html", index.size(), os::sha256_hex(index), "text/html; charset=utf-8"}}};
    auto begun = store.begin(manifest);
    ASSERT_TRUE(begun.ok()) << begun.message();
    auto put = store.put({"dprinteddeck2", 1, "index.html", os::sha256_hex(index)}, std::string_view(index));
    ASSERT_TRUE(put.ok()) << put.message();
    auto committed = store.commit("dprinteddeck2", 1);
    ASSERT_TRUE(committed.ok()) << committed.message();
  }
  // The dashboard presents it; the deck follows its print link.
  deck_host_ = std::make_unique<TestServer>(kDeckPort);
  deck_host_->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck_host_->route("GET", "/app/",
                    html("<!doctype html><html><head><title>Dashboard</title><script>\n"
                         "window.__vuroIpc.invoke('offline_present', {vuro: 'dprinteddeck2', view: 'vuro'});\n"
                         "</script></head><body>Dashboard</body></html>\n"));

  const fs::path state = user_.app_data_dir() / ".window-state.json";
  auto program = start();
  ASSERT_TRUE(program->wait_for(kDashboardLoaded, 30s)) << program->output();
  std::vector<TopWindow> shown;
  const auto print_dialog_up = [&] {
    shown = shown_windows_of(program->pid());
    return std::any_of(shown.begin(), shown.end(), [](const TopWindow& w) { return w.title == "Print"; });
  };
  ASSERT_TRUE(eventually(print_dialog_up, 30s)) << "no print dialog; windows: " << [&] {
    std::string titles;
    for (const auto& w : shown) titles += "\"" + w.title + "\" ";
    return titles;
  }() << "\n" << program->output();

  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  auto status = program->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "still running 15 s after the signal:\n" << program->output();
  EXPECT_EQ(*status, 0) << program->output();
  EXPECT_NE(read_file(state).find("\"main\""), std::string::npos) << "no window positions saved on the way out";
}

TEST_F(ProgramTest, SecondStartWhoseHandOverFailsSaysWhyAndExitsNonZero) {
  ASSERT_NO_FATAL_FAILURE(expect_deck_host_down());
  auto first = start();
  ASSERT_TRUE(first->wait_for(kLauncherLoaded, 30s)) << first->output();

  // More than a hand-over may carry: the running program never sees it.
  auto second = start({"ombri-deck://open?path=" + std::string(70 * 1024, 'a')});
  auto status = second->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the second start still runs:\n" << second->output();
  EXPECT_NE(*status, 0) << second->output();
  EXPECT_NE(second->output().find("Ombri Vuro is already running, but this start could not hand its request over: "
                                  "The arguments are too long"),
            std::string::npos)
      << second->output();
  EXPECT_TRUE(first->running()) << first->output();
}

TEST_F(ProgramTest, DashboardRedirectedToADataAddressLeavesTheMainWindowOnTheLauncher) {
  ASSERT_NO_FATAL_FAILURE(hosts_up());
  TestResponse to_data = TestResponse::text(302, "");
  to_data.headers.emplace_back("Location", "data:text/html,<h1>elsewhere</h1>");
  deck_host_->route("GET", "/app/", to_data);

  auto program = start();
  // The launcher hands over, the redirect is refused, and the main window comes
  // back to the launcher, which stays instead of handing over again.
  ASSERT_TRUE(program->wait_for("[deck] page loaded in main: app://localhost/index.html?stay=local", 30s))
      << program->output();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(program->count("[deck] page loaded in main: app://localhost/index.html?stay=local"), 1u)
      << program->output();
  EXPECT_EQ(program->output().find("page loaded in main: data:"), std::string::npos) << program->output();
  ASSERT_NO_FATAL_FAILURE(take_screenshot("launcher-after-refused-redirect.png"));
}

}  // namespace
}  // namespace vuro::test
