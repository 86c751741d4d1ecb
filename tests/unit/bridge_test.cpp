// The bridge end to end on the fake desktop: the transport (statuses, headers,
// the bound on queued requests), the share window's life and sizes, the relay
// between the deck and share windows, titles, home, external links and page logs.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "bridge/share_window.hpp"
#include "desktop/fake/fake_tray.hpp"
#include "os/files.hpp"
#include "shell/settings.hpp"
#include "url/url.hpp"

namespace vuro {
namespace {

using namespace std::chrono_literals;
using desktop::Geometry;
using desktop::SchemeResponse;

constexpr const char* kDeck = "https://decks.ombri.test/@ana/intro/";
constexpr const char* kProjector = "https://decks.ombri.test/@ana/intro/?projector=1";

std::string enc(std::string_view text) { return url::form_urlencode(text); }

// The fixture's tray, made before the App that shows it.
struct WithTray {
  std::shared_ptr<desktop::FakeTray> tray = std::make_shared<desktop::FakeTray>();
};

struct BridgeFixture : WithTray, test::AppFixture {
  explicit BridgeFixture(bridge::BridgeOptions options = {},
                         const std::function<void(app::AppOptions&)>& adjust = {})
      : test::AppFixture(test::test_hosts(), with_tray(adjust)) {
    start();
    if (!options.clock) options.clock = [this] { return std::chrono::steady_clock::time_point(clock_ms()); };
    bridge = std::make_unique<bridge::Bridge>(*app, std::move(options));
    desktop.register_scheme("odshell", [this](desktop::SchemeRequest r, std::shared_ptr<desktop::SchemeResponder> s) {
      bridge->serve_bridge(std::move(r), std::move(s));
    });
  }
  ~BridgeFixture() { bridge.reset(); }

  std::chrono::milliseconds clock_ms() const { return std::chrono::milliseconds(now_ms.load()); }

  // Sends a request as the window's web view would and waits for the answer;
  // from the window's top document unless top_document is false.
  std::shared_ptr<desktop::FakeResponse> send_async(const std::string& label, const std::string& target,
                                                    const std::string& method = "GET", std::string body = {},
                                                    bool top_document = true) {
    desktop::SchemeRequest r;
    r.label = label;
    r.method = method;
    r.url = "odshell://localhost/" + target;
    r.body = std::move(body);
    r.top_document = top_document;
    return desktop.request("odshell", std::move(r));
  }
  SchemeResponse send(const std::string& label, const std::string& target, const std::string& method = "GET",
                      std::string body = {}, bool top_document = true) {
    auto answer = send_async(label, target, method, std::move(body), top_document)->wait(desktop);
    EXPECT_TRUE(answer) << target << " got no answer";
    desktop.drain();
    return answer.value_or(SchemeResponse{0, "", {}, ""});
  }

  // Opens the deck window on url as the shell does, and lets the page load.
  // Tray rebuilds count from here.
  void open_deck(const std::string& url) {
    app->open_vuro_window(*url::Url::parse(url));
    desktop.drain();
    ASSERT_NE(desktop.window("vuro"), nullptr);
    desktop.load("vuro", url);
    desktop.drain();
    menus_before = tray->menus.size();
  }
  void open_share(const std::string& url = kProjector) {
    auto r = send("vuro", "share-open?url=" + enc(url));
    ASSERT_EQ(r.body, R"({"ok":true})");
    ASSERT_NE(desktop.window("share"), nullptr);
  }

  // The tray rebuilds the recent titles brought since the deck opened (each send drains: one a title).
  [[nodiscard]] size_t recent_changes() const { return tray->menus.size() - menus_before; }

  std::function<void(app::AppOptions&)> with_tray(std::function<void(app::AppOptions&)> adjust) {
    return [this, adjust = std::move(adjust)](app::AppOptions& o) {
      o.tray = tray;
      if (adjust) adjust(o);
    };
  }

  size_t menus_before = 0;
  std::unique_ptr<bridge::Bridge> bridge;
};

// ---- transport ----

TEST(BridgeServe, PreflightIsAnsweredAtOnceOnAnyPath) {
  BridgeFixture f;
  for (const char* path : {"share-open", "bogus", ""}) {
    auto out = f.send_async("vuro", path, "OPTIONS");
    std::lock_guard lock(out->mu);  // answered before the handler returned: no waiting, no draining
    ASSERT_TRUE(out->response);
    EXPECT_EQ(out->response->status, 204);
    EXPECT_EQ(out->response->body, "");
    EXPECT_EQ(out->response->headers, (os::Headers{{"Access-Control-Allow-Origin", "*"},
                                                        {"Access-Control-Allow-Methods", "GET, POST"},
                                                        {"Access-Control-Allow-Headers", "content-type"}}));
  }
}

TEST(BridgeServe, AnswersAreJsonWithCorsAndNoStore) {
  BridgeFixture f;
  const os::Headers headers{{"Access-Control-Allow-Origin", "*"}, {"Cache-Control", "no-store"}};
  struct Case {
    std::string label, target, method;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"main", "", "GET", 403, R"({"error":"unknown command","ok":false})"},
      {"main", "share-state", "GET", 200, R"({"ok":true,"shareOpen":false})"},
      {"main", "share-state", "HEAD", 200, R"({"ok":true,"shareOpen":false})"},
      {"main", "share-state", "POST", 200, R"({"ok":true,"shareOpen":false})"},
      {"main", "share-open", "GET", 403, R"({"error":"not from this window","ok":false})"},
      {"share", "title?t=x", "GET", 403, R"({"error":"not from this window","ok":false})"},
      {"vuro", "bc", "GET", 403, R"({"error":"bad body","ok":false})"},  // a GET has no body
      {"share", "share-fit?ratio=wide", "GET", 403, R"({"error":"bad ratio","ok":false})"},
      {"vuro", "external", "GET", 403, R"({"error":"no url","ok":false})"},
      {"vuro", "share-open", "GET", 200, R"({"ok":false})"},  // no share window and no url
      {"share", "share-fit?ratio=1.6", "GET", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    auto r = f.send(c.label, c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.headers, headers);
  }
}

TEST(BridgeServe, WindowWorkIsAnsweredAtOnceAndNeverBusy) {
  bridge::BridgeOptions options;
  options.workers = 1;
  options.max_pending = 2;
  options.max_pending_per_window = 1;
  BridgeFixture f(options);
  f.open_deck(kDeck);
  f.open_share();
  auto answered = [](const std::shared_ptr<desktop::FakeResponse>& out) {
    std::lock_guard lock(out->mu);
    return out->response ? out->response->status : 0;
  };
  // Far past the bounds, and nothing drains the main thread: each is answered before serve_bridge returns.
  const std::pair<const char*, const char*> requests[] = {
      {"vuro", "share-state"}, {"share", "share-fit?ratio=1.6"}, {"vuro", "home"},
      {"share", "log?m=x"},    {"main", "title?t=Dashboard"}};
  for (int i = 0; i < 20; ++i) {
    for (const auto& [label, target] : requests) EXPECT_EQ(answered(f.send_async(label, target)), 200) << target;
    EXPECT_EQ(answered(f.send_async("vuro", "bc", "POST", R"({"name":"n","data":"d"})")), 200);
  }
}

TEST(BridgeServe, AFloodOfQueuedWorkIsBoundedAndOthersStillGetThrough) {
  // Handing a link to the system is what queues; the workers are held inside the opener.
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool gate_open = false;
  std::atomic<int64_t> seconds{0};
  bridge::BridgeOptions options;
  options.workers = 2;
  options.max_pending = 6;
  options.max_pending_per_window = 4;
  BridgeFixture f(options, [&](app::AppOptions& o) {
    // A second passes between any two links, so the gate to the browser lets each one through.
    o.clock = [&seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++seconds)); };
    o.opener = [&](const std::string&) -> Result<void> {
      std::unique_lock lock(gate_mutex);
      gate_changed.wait(lock, [&] { return gate_open; });
      return {};
    };
  });
  f.open_deck(kDeck);
  auto answered = [](const std::shared_ptr<desktop::FakeResponse>& out) {
    std::lock_guard lock(out->mu);
    return out->response ? out->response->status : 0;
  };
  const std::string link = "external?url=" + enc("https://example.test/");
  std::vector<std::shared_ptr<desktop::FakeResponse>> accepted;
  for (int i = 0; i < 4; ++i) accepted.push_back(f.send_async("vuro", link));
  auto refused = f.send_async("vuro", link);
  EXPECT_EQ(answered(refused), 503);
  EXPECT_EQ(refused->response->body, R"({"error":"busy","ok":false})");
  for (int i = 0; i < 2; ++i) accepted.push_back(f.send_async("share", link));
  auto over_all = f.send_async("main", link);
  EXPECT_EQ(answered(over_all), 503);
  for (auto& out : accepted) EXPECT_EQ(answered(out), 0);
  // Window work is not queued: it is answered while the workers are held.
  EXPECT_EQ(answered(f.send_async("vuro", "title?t=Held")), 200);

  {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_changed.notify_all();
  for (auto& out : accepted) {
    auto r = out->wait(f.desktop);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_EQ(out->answers, 1);
  }
  // Answered requests no longer count.
  EXPECT_EQ(f.send("vuro", link).status, 200);
}

TEST(BridgeServe, ShuttingDownAnswersEveryRequestOnce) {
  bridge::BridgeOptions options;
  options.workers = 1;
  BridgeFixture f(options);
  std::vector<std::shared_ptr<desktop::FakeResponse>> outs;
  for (int i = 0; i < 3; ++i) outs.push_back(f.send_async("vuro", "external?url=" + enc("https://example.test/")));
  f.bridge.reset();  // whatever the worker had not started is answered busy
  for (auto& out : outs) {
    std::lock_guard lock(out->mu);
    ASSERT_TRUE(out->response);
    EXPECT_EQ(out->answers, 1);
  }
}

TEST(BridgeServe, ConcurrentRequestsFromTwoWindowsAreBothAnswered) {
  BridgeFixture f;
  f.open_deck(kDeck);
  auto a = f.send_async("vuro", "share-state");
  auto b = f.send_async("main", "share-state");
  auto ra = a->wait(f.desktop), rb = b->wait(f.desktop);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->status, 200);
  EXPECT_EQ(rb->status, 200);
}

// ---- the share window ----

TEST(BridgeShare, OpensAFramelessWindowForTheSameDeck) {
  BridgeFixture f;
  f.open_deck(kDeck);
  f.open_share();
  auto* share = f.desktop.window("share");
  EXPECT_EQ(share->url, kProjector);
  const auto& o = share->options;
  EXPECT_EQ(o.title, "Ombri Vuro \u2014 share window");
  EXPECT_EQ(o.width, 1280);
  EXPECT_EQ(o.height, 720);
  EXPECT_EQ(o.min_width, 400);
  EXPECT_EQ(o.min_height, 225);
  EXPECT_FALSE(o.decorations);
  EXPECT_FALSE(o.menu_bar);
  EXPECT_FALSE(o.restore_state);
  EXPECT_TRUE(o.center);
  EXPECT_TRUE(o.focus);
  EXPECT_NE(o.page_script.find("__vuroShell"), std::string::npos);
  EXPECT_TRUE(o.on_navigation && o.on_page_load && o.on_event);
  EXPECT_EQ(f.send("main", "share-state").body, R"({"ok":true,"shareOpen":true})");
  EXPECT_TRUE(bridge::is_presenting(*f.app));
}

TEST(BridgeShare, AnOpenShareWindowIsOnlyBroughtForward) {
  BridgeFixture f;
  f.open_deck(kDeck);
  f.open_share();
  f.desktop.focus("vuro");
  f.desktop.window("share")->visible = false;
  // Whatever url says, the window is shown and focused, never navigated.
  for (const std::string& target : std::vector<std::string>{"share-open", "share-open?url=" + enc("https://elsewhere.test/")}) {
    EXPECT_EQ(f.send("vuro", target).body, R"({"ok":true})");
    auto* share = f.desktop.window("share");
    EXPECT_TRUE(share->visible);
    EXPECT_TRUE(share->focused);
    EXPECT_EQ(share->history, std::vector<std::string>{kProjector});
    f.desktop.focus("vuro");
  }
}

TEST(BridgeShare, RefusesAnotherDeckOrAnUnusableUrl) {
  BridgeFixture f;
  f.open_deck(kDeck);
  struct Case {
    std::string url, log;
  };
  const std::vector<Case> cases = {
      {"https://decks.ombri.test/@ana/other/?projector", "[deck] refused a share window for a different deck\n"},
      {"https://evil.test/@ana/intro/?projector", "[deck] refused a share window for a different deck\n"},
      {"https://decks.ombri.test/app/?projector", "[deck] refused a share window for a different deck\n"},
      {"/@ana/intro/?projector", ""},  // not absolute: no message
      {"", ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto r = f.send("vuro", "share-open?url=" + enc(c.url));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.url;
    EXPECT_EQ(r.body, R"({"ok":false})") << c.url;
    EXPECT_EQ(f.desktop.window("share"), nullptr);
  }
}

TEST(BridgeShare, ABuildFailureIsReported) {
  BridgeFixture f;
  f.open_deck(kDeck);
  f.desktop.fail_next_create("no web process");
  testing::internal::CaptureStderr();
  auto r = f.send("vuro", "share-open?url=" + enc(kProjector));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[deck] share window: no web process\n");
  EXPECT_EQ(r.body, R"({"ok":false})");
}

TEST(BridgeShare, LoopbackDecksOpenOnlyOnTheirOwnPort) {
  BridgeFixture f;
  f.app->local_ports().allow(47820);
  f.open_deck("http://127.0.0.1:47820/@ana/intro/");
  EXPECT_EQ(f.send("vuro", "share-open?url=" + enc("http://127.0.0.1:47821/@ana/intro/?projector")).body,
            R"({"ok":false})");
  EXPECT_EQ(f.send("vuro", "share-open?url=" + enc("http://127.0.0.1:47820/@ana/intro/?projector")).body,
            R"({"ok":true})");
}

TEST(BridgeShare, ClosingTheShareWindowTellsTheDeckPage) {
  BridgeFixture f;
  f.open_deck(kDeck);
  for (const char* closer : {"vuro", "share", "user"}) {
    f.open_share();
    f.desktop.window("vuro")->scripts.clear();
    if (std::string(closer) == "user") {
      f.desktop.user_close("share");
    } else {
      EXPECT_EQ(f.send(closer, "share-close").body, R"({"ok":true})");
    }
    EXPECT_EQ(f.desktop.window("share"), nullptr) << closer;
    EXPECT_EQ(f.desktop.window("vuro")->scripts, std::vector<std::string>{"window.__vuroShell?.setShareOpen(false)"})
        << closer;
    EXPECT_EQ(f.send("vuro", "share-state").body, R"({"ok":true,"shareOpen":false})");
  }
  // With nothing to close, share-close still answers.
  EXPECT_EQ(f.send("vuro", "share-close").body, R"({"ok":true})");
}

TEST(BridgeShare, ClosingTheDeckWindowClosesTheShareWindow) {
  BridgeFixture f;
  f.open_deck(kDeck);
  f.open_share();
  ASSERT_TRUE(f.app->window_home().get("vuro"));
  f.desktop.user_close("vuro");
  f.desktop.drain();
  EXPECT_EQ(f.desktop.window("share"), nullptr);
  EXPECT_FALSE(f.app->window_home().get("vuro"));
  EXPECT_FALSE(bridge::is_presenting(*f.app));
}

TEST(BridgeShare, PresentingWhileEitherWindowIsOpen) {
  BridgeFixture f;
  EXPECT_FALSE(bridge::is_presenting(*f.app));
  f.open_deck(kDeck);
  EXPECT_TRUE(bridge::is_presenting(*f.app));
  f.open_share();
  // Only a share window left (the deck window went without its handler).
  f.desktop.window("vuro")->options.on_event = nullptr;
  f.desktop.close("vuro");
  EXPECT_TRUE(bridge::is_presenting(*f.app));
}

TEST(BridgeShare, DragStartsTheWindowMove) {
  BridgeFixture f;
  EXPECT_EQ(f.send("share", "share-drag").body, R"({"ok":true})");  // no window: nothing
  EXPECT_TRUE(f.desktop.drags.empty());
  f.open_deck(kDeck);
  f.open_share();
  EXPECT_EQ(f.send("share", "share-drag").body, R"({"ok":true})");
  EXPECT_EQ(f.desktop.drags, std::vector<std::string>{"share"});
}

// ---- sizes ----

TEST(BridgeShareSize, FillTogglesBetweenTheWorkAreaAndTheDefault) {
  struct Case {
    desktop::Monitor monitor;
    Geometry before, after;
  };
  const std::vector<Case> cases = {
      // fills the work area, then goes back to 1280 x 720 centred
      {{0, 0, 1920, 1080, 1.0}, {320, 180, 1280, 720}, {0, 0, 1920, 1080}},
      {{0, 0, 1920, 1080, 1.0}, {0, 0, 1920, 1080}, {320, 180, 1280, 720}},
      // sized by hand to within 7 physical pixels: counts as filling
      {{0, 0, 1920, 1080, 1.0}, {3, 3, 1913, 1073}, {320, 180, 1280, 720}},
      {{0, 0, 1920, 1080, 1.0}, {3, 3, 1912, 1080}, {0, 0, 1920, 1080}},
      // at scale 2 the tolerance is 3.5 logical pixels
      {{0, 0, 1920, 1080, 2.0}, {0, 0, 1917, 1080}, {320, 180, 1280, 720}},
      {{0, 0, 1920, 1080, 2.0}, {0, 0, 1916, 1080}, {0, 0, 1920, 1080}},
      // a second monitor with a panel on top: its work area, not the first monitor's
      {{1920, 32, 2560, 1408, 1.0}, {2000, 100, 1280, 720}, {1920, 32, 2560, 1408}},
      {{1920, 32, 2560, 1408, 1.0}, {1920, 32, 2560, 1408}, {2560, 376, 1280, 720}},
  };
  for (const auto& c : cases) {
    BridgeFixture f;
    f.open_deck(kDeck);
    f.open_share();
    f.desktop.monitor = c.monitor;
    f.desktop.window("share")->geometry = c.before;
    EXPECT_EQ(f.send("share", "share-fill").body, R"({"ok":true})");
    const Geometry g = f.desktop.window("share")->geometry;
    EXPECT_EQ(std::tie(g.x, g.y, g.width, g.height), std::tie(c.after.x, c.after.y, c.after.width, c.after.height))
        << "before " << c.before.width << "x" << c.before.height << " on " << c.monitor.width << "@"
        << c.monitor.scale;
  }
}

TEST(BridgeShareSize, FillTwiceFromTheMenuRoundTrips) {
  BridgeFixture f;
  bridge::share_fill(*f.app);  // no share window: nothing
  f.open_deck(kDeck);
  f.open_share();
  f.desktop.window("share")->geometry = {10, 10, 1280, 720};
  bridge::share_fill(*f.app);
  EXPECT_EQ(f.desktop.window("share")->geometry.width, 1920);
  bridge::share_fill(*f.app);
  const Geometry g = f.desktop.window("share")->geometry;
  EXPECT_EQ(std::tie(g.x, g.y, g.width, g.height), std::make_tuple(320, 180, 1280, 720));
}

TEST(BridgeShareSize, MenuSizesCentreTheWindow) {
  BridgeFixture f;
  bridge::share_set_size(*f.app, 960, 540);  // no share window: nothing
  f.open_deck(kDeck);
  f.open_share();
  struct Case {
    double w, h;
    Geometry after;
  };
  for (const Case& c : std::vector<Case>{{960, 540, {480, 270, 960, 540}},
                                         {1280, 720, {320, 180, 1280, 720}},
                                         {1600, 900, {160, 90, 1600, 900}}}) {
    bridge::share_set_size(*f.app, c.w, c.h);
    const Geometry g = f.desktop.window("share")->geometry;
    EXPECT_EQ(std::tie(g.x, g.y, g.width, g.height), std::tie(c.after.x, c.after.y, c.after.width, c.after.height));
  }
}

TEST(BridgeShareSize, FitFollowsTheSlideRatio) {
  struct Case {
    std::string ratio;
    double scale;
    bool fullscreen;
    int height;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"1.7778", 1.0, false, 720, ""},
      {"1.6", 1.0, false, 800, ""},
      {"10", 1.0, false, 128, ""},
      {"1.6", 2.0, false, 800, ""},  // physical 2560 / 1.6 = 1600, logical 800
      {"1.6", 1.0, true, 720, ""},   // full screen keeps its size
      {"0.1", 1.0, false, 720, "[deck] ignoring an implausible slide ratio: 0.1\n"},
      {"1e-7", 1.0, false, 720, "[deck] ignoring an implausible slide ratio: 0.0000001\n"},
      {"-inf", 1.0, false, 720, "[deck] ignoring an implausible slide ratio: -inf\n"},
      {"NaN", 1.0, false, 720, "[deck] ignoring an implausible slide ratio: NaN\n"},
  };
  for (const auto& c : cases) {
    BridgeFixture f;
    f.open_deck(kDeck);
    f.open_share();
    f.desktop.monitor.scale = c.scale;
    f.desktop.window("share")->geometry = {320, 180, 1280, 720};
    f.desktop.window("share")->fullscreen = c.fullscreen;
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.send("share", "share-fit?ratio=" + c.ratio).body, R"({"ok":true})");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.ratio;
    const Geometry g = f.desktop.window("share")->geometry;
    EXPECT_EQ(std::tie(g.x, g.y, g.width, g.height), std::make_tuple(320, 180, 1280, c.height)) << c.ratio;
  }
}

TEST(BridgeShareSize, FitWithoutAShareWindowSaysNothing) {
  BridgeFixture f;
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.send("share", "share-fit?ratio=0.01").body, R"({"ok":true})");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- the BroadcastChannel relay ----

TEST(BridgeRelay, MessagesCrossBetweenWindowsOfTheSameDeck) {
  BridgeFixture f;
  f.open_deck(kDeck);
  f.open_share();
  const std::string body = R"({"name":"vuro-sync","data":"{\"slide\":3}"})";
  EXPECT_EQ(f.send("vuro", "bc", "POST", body).body, R"({"ok":true})");
  EXPECT_EQ(f.desktop.window("share")->scripts,
            std::vector<std::string>{R"(window.__vuroShell&&window.__vuroShell._bc("vuro-sync","{\"slide\":3}"))"});
  f.desktop.window("vuro")->scripts.clear();
  EXPECT_EQ(f.send("share", "bc", "POST", R"({"name":"x","data":"1"})").body, R"({"ok":true})");
  EXPECT_EQ(f.desktop.window("vuro")->scripts,
            std::vector<std::string>{"window.__vuroShell&&window.__vuroShell._bc(\"x\",\"1\")"});
}

TEST(BridgeRelay, NothingCrossesToAnotherDeckOrAnOpaqueOrigin) {
  BridgeFixture f;
  const std::string body = R"({"name":"x","data":"1"})";
  f.open_deck(kDeck);
  EXPECT_EQ(f.send("vuro", "bc", "POST", body).body, R"({"ok":true})");  // no share window
  f.open_share();
  struct Case {
    std::string vuro, share;
  };
  for (const Case& c : std::vector<Case>{{kDeck, "https://decks.ombri.test/@ana/other/?projector"},
                                         {"data:text/html,deck", "data:text/html,deck"},
                                         {"about:blank", "about:blank"}}) {
    f.desktop.navigate("vuro", c.vuro);
    f.desktop.navigate("share", c.share);
    f.desktop.window("vuro")->scripts.clear();
    f.desktop.window("share")->scripts.clear();
    EXPECT_EQ(f.send("vuro", "bc", "POST", body).body, R"({"ok":true})");
    EXPECT_EQ(f.send("share", "bc", "POST", body).body, R"({"ok":true})");
    EXPECT_TRUE(f.desktop.window("vuro")->scripts.empty()) << c.vuro;
    EXPECT_TRUE(f.desktop.window("share")->scripts.empty()) << c.share;
  }
}

TEST(BridgeRelay, AWindowFloodingTheRelayIsRefusedWhileOthersGoOn) {
  BridgeFixture f;
  f.open_deck(kDeck);
  f.open_share();
  f.desktop.window("vuro")->scripts.clear();
  // The largest body the relay takes.
  const std::string head = R"({"name":"n","data":")", tail = R"("})";
  const std::string largest = head + std::string(bridge::BC_BODY_MAX - head.size() - tail.size(), 'x') + tail;
  int relayed = 0;
  std::optional<SchemeResponse> refused;
  for (int i = 0; i < 100 && !refused; ++i) {
    auto r = f.send("share", "bc", "POST", largest);
    if (r.status == 200) {
      ++relayed;
    } else {
      refused = r;
    }
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(relayed, 4);  // the budget's burst
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, R"({"error":"slow down","ok":false})");
  EXPECT_EQ(f.desktop.window("vuro")->scripts.size(), 4u);  // a refused body reaches no window
  // The deck window's relay and everyone's other requests go on.
  EXPECT_EQ(f.send("vuro", "bc", "POST", R"({"name":"n","data":"1"})").body, R"({"ok":true})");
  EXPECT_EQ(f.send("share", "share-state").body, R"({"ok":true,"shareOpen":true})");
  EXPECT_EQ(f.send("main", "share-state").status, 200);
  // A quarter of a second later the share window may send one more of the largest.
  f.now_ms += 250;
  EXPECT_EQ(f.send("share", "bc", "POST", largest).status, 200);
  EXPECT_EQ(f.send("share", "bc", "POST", largest).status, 429);
}

// ---- title, home, external, log ----

TEST(BridgeTitle, SetsTheWindowTitleAndTheRecentDecksCleanedTitle) {
  BridgeFixture f;
  f.open_deck(kDeck);
  ASSERT_EQ(f.app->settings().current().recent.size(), 1u);
  EXPECT_EQ(f.send("vuro", "title?t=" + enc("  Quarterly\x01 review\x1b  ")).body, R"({"ok":true})");
  EXPECT_EQ(f.desktop.window("vuro")->title, "Quarterly review");
  EXPECT_EQ(f.app->settings().current().recent.front().title, "Quarterly review");
  EXPECT_EQ(f.recent_changes(), 1);
  // The same title again changes nothing.
  (void)f.send("vuro", "title?t=" + enc("Quarterly review"));
  EXPECT_EQ(f.recent_changes(), 1);
  // A page that calls itself the share window gets the product name.
  (void)f.send("vuro", "title?t=" + enc("My SHARE WINDOW"));
  EXPECT_EQ(f.desktop.window("vuro")->title, "Ombri Vuro");

  // A title cannot reverse or break the window's title, the recent list or the tray.
  (void)f.send("vuro", "title?t=" + enc("\u202Eweiver\u2066 Q3\u2069\u2028\nsafe\u200B"));
  EXPECT_EQ(f.desktop.window("vuro")->title, "weiver Q3safe");
  EXPECT_EQ(f.app->settings().current().recent.front().title, "weiver Q3safe");

  // The main window's title changes; the recent decks do not.
  (void)f.send("main", "title?t=Dashboard");
  EXPECT_EQ(f.desktop.window("main")->title, "Dashboard");
  EXPECT_EQ(f.recent_changes(), 3);

  // A frame of either window, or a request not proven to come from the top page,
  // changes neither the title nor the recent decks.
  for (const char* label : {"main", "vuro"}) {
    auto r = f.send(label, "title?t=Framed", "POST", "", /*top_document=*/false);
    EXPECT_EQ(r.status, 403) << label;
    EXPECT_EQ(r.body, R"({"error":"not from the top page","ok":false})") << label;
  }
  EXPECT_EQ(f.desktop.window("main")->title, "Dashboard");
  EXPECT_EQ(f.desktop.window("vuro")->title, "weiver Q3safe");
  EXPECT_EQ(f.app->settings().current().recent.front().title, "weiver Q3safe");
  EXPECT_EQ(f.recent_changes(), 3);
}

TEST(BridgeTitle, AFloodOfTitlesIsSavedAtMostOncePerGapAndTheLastLandsAtQuit) {
  BridgeFixture f({}, [](app::AppOptions& o) { o.title_save_gap = std::chrono::hours(1); });
  f.open_deck(kDeck);
  const auto file = f.dir / "settings.json";
  // Recording the deck waits for the gap too.
  for (int i = 1; i <= 300; ++i) {
    ASSERT_EQ(f.send("vuro", "title?t=Slide%20" + std::to_string(i)).body, R"({"ok":true})");
  }
  // The list and the tray follow every title; the disk waits for the gap.
  EXPECT_EQ(f.app->settings().current().recent.front().title, "Slide 300");
  EXPECT_EQ(f.recent_changes(), 300);
  EXPECT_FALSE(std::filesystem::exists(file));
  f.app->on_exit();
  auto text = os::read_file(file);
  ASSERT_TRUE(text) << text.message();
  auto saved = shell::parse_settings(*text);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->recent.front().title, "Slide 300");
}

TEST(BridgeTitle, LoopbackDecksAndGoneWindowsRecordNothing) {
  BridgeFixture f;
  EXPECT_EQ(f.send("vuro", "title?t=x").body, R"({"ok":true})");  // no deck window
  f.app->local_ports().allow(47820);
  f.open_deck("http://127.0.0.1:47820/@ana/intro/");
  (void)f.send("vuro", "title?t=Local");
  EXPECT_EQ(f.desktop.window("vuro")->title, "Local");
  EXPECT_EQ(f.recent_changes(), 0);
}

TEST(BridgeHome, DependsOnTheAskingWindow) {
  BridgeFixture f;
  f.open_deck(kDeck);
  auto* main = f.desktop.window("main");
  main->minimized = true;
  f.desktop.focus("vuro");
  EXPECT_EQ(f.send("vuro", "home?view=local").body, R"({"ok":true})");
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(main->url, "app://localhost/index.html");  // not navigated

  (void)f.send("main", "home?view=local");
  EXPECT_EQ(main->url, "app://localhost/index.html?stay=local");
  (void)f.send("main", "home?view=remote");
  EXPECT_EQ(main->url, "app://localhost/index.html");
  (void)f.send("main", "home?view=local");
  (void)f.send("main", "home");
  EXPECT_EQ(main->url, "app://localhost/index.html");
}

TEST(BridgeExternal, TheDeckAndShareWindowsLinksCoalesceWhileTheGapRuns) {
  BridgeFixture f;
  auto external = [&](const std::string& label, const std::string& link) {
    return f.send(label, "external?url=" + enc(link)).body;
  };
  EXPECT_EQ(external("vuro", "https://example.test/a"), R"({"ok":true})");
  f.now_ms += 500;
  // Too soon: accepted, and waiting for the gap's end; the newest one waiting stays.
  EXPECT_EQ(external("vuro", "https://example.test/b"), R"({"ok":true})");
  EXPECT_EQ(external("vuro", "javascript:alert(1)"), R"({"ok":true})");
  EXPECT_EQ(f.opened, (std::vector<std::string>{"https://example.test/a"}));
  // A refused scheme still takes its turn.
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.timers.fire_all(), std::vector<std::chrono::milliseconds>{300ms});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[deck] refused to open a javascript: link outside the app\n");
  f.now_ms += 300;
  // The share window's links wait in the same gate: the deck's newer one takes their place.
  EXPECT_EQ(external("share", "mailto:a@example.test"), R"({"ok":true})");
  EXPECT_EQ(external("vuro", "https://example.test/c"), R"({"ok":true})");
  EXPECT_EQ(f.timers.fire_all(), std::vector<std::chrono::milliseconds>{500ms});
  EXPECT_EQ(f.opened, (std::vector<std::string>{"https://example.test/a", "https://example.test/c"}));
}

// ---- printing a saved deck ----

// A deck saved for offline presenting, shown in the deck window from the offline
// server, whose origin the windows key.
constexpr uint16_t kOfflinePort = 47999;
constexpr const char* kOffline = "http://127.0.0.1:47999";
constexpr const char* kSavedDeck = "http://127.0.0.1:47999/@ana/intro/";
constexpr const char* kSavedPrint = "http://127.0.0.1:47999/@ana/intro/?print-pdf";

struct PrintFixture : BridgeFixture {
  PrintFixture() {
    app->local_ports().allow(kOfflinePort);
    app->key_windows({kOffline, "Vuro-Offline-Key", "key"});
    open_deck(kSavedDeck);
  }
  std::string external(const std::string& link, const std::string& label = "vuro") {
    now_ms += 1000;  // never the browser gate's refusal
    return send(label, "external?url=" + enc(link)).body;
  }
  // Lets the print window's page finish loading and waits for its print to end.
  void load_and_print() {
    ASSERT_TRUE(desktop.load("print", kSavedPrint));
    for (int i = 0; i < 100 && desktop.has_window("print"); ++i) desktop.drain_for(50);
  }
};

TEST(BridgePrint, ASavedDecksPrintPageIsPrintedInAWindowOfOursOnceLoadedThenTheWindowCloses) {
  PrintFixture f;
  EXPECT_EQ(f.external(kSavedPrint), R"({"ok":true})");
  auto* print = f.desktop.window("print");
  ASSERT_NE(print, nullptr);
  EXPECT_EQ(print->url, kSavedPrint);
  EXPECT_NE(print->options.page_script.find("__vuroShell"), std::string::npos);
  EXPECT_EQ(print->options.max_request_body, 0u);
  EXPECT_FALSE(print->options.restore_state);
  // Asked again while it is up: the same window comes forward, nothing else opens.
  EXPECT_EQ(f.external(kSavedPrint), R"({"ok":true})");
  EXPECT_EQ(f.desktop.labels(), (std::vector<std::string>{"main", "print", "vuro"}));
  EXPECT_TRUE(f.desktop.prints.empty()) << "printed before the page loaded";
  // Two finished loads in a row (the page reloaded itself) print once, after the last.
  ASSERT_TRUE(f.desktop.load("print", kSavedPrint));
  ASSERT_NO_FATAL_FAILURE(f.load_and_print());
  EXPECT_EQ(f.desktop.prints, (std::vector<std::string>{std::string("print ") + kSavedPrint}));
  EXPECT_FALSE(f.desktop.has_window("print"));
  EXPECT_TRUE(f.opened.empty()) << "the browser was handed " << f.opened.front();
  EXPECT_EQ(f.desktop.url("vuro"), kSavedDeck);
}

TEST(BridgePrint, ACancelledOrFailedPrintClosesItsWindowAndAFailureIsLogged) {
  struct Case {
    Result<desktop::PrintEnd> end;
    std::string log;
  };
  const Case cases[] = {
      {desktop::PrintEnd::Cancelled, ""},
      {fail("The page could not be printed.", "no printer"), "[deck] could not print the deck: no printer\n"},
  };
  for (const Case& c : cases) {
    PrintFixture f;
    f.desktop.print_end = c.end;
    ASSERT_EQ(f.external(kSavedPrint), R"({"ok":true})");
    testing::internal::CaptureStderr();
    f.load_and_print();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(f.desktop.prints.size(), 1u);
    EXPECT_FALSE(f.desktop.has_window("print"));
    // The next print link opens a print window again.
    ASSERT_EQ(f.external(kSavedPrint), R"({"ok":true})");
    EXPECT_TRUE(f.desktop.has_window("print"));
  }
}

TEST(BridgePrint, EveryOtherLinkStillGoesToTheBrowser) {
  PrintFixture f;
  const std::string hosted_print = std::string(kDeck) + "?print-pdf";
  // A saved deck's page that is no print page.
  EXPECT_EQ(f.external(std::string(kSavedDeck) + "notes.pdf"), R"({"ok":true})");
  // A hosted deck's print page, from the hosted deck.
  f.open_deck(kDeck);
  EXPECT_EQ(f.external(hosted_print), R"({"ok":true})");
  // A saved deck's print page asked for by a page that is not on the offline server.
  EXPECT_EQ(f.external(kSavedPrint), R"({"ok":true})");
  EXPECT_EQ(f.external(kSavedPrint, "main"), R"({"ok":true})");
  EXPECT_FALSE(f.desktop.has_window("print"));
  EXPECT_EQ(f.opened, (std::vector<std::string>{std::string(kSavedDeck) + "notes.pdf", hosted_print, kSavedPrint,
                                                kSavedPrint}));
}

TEST(BridgeLog, PageLinesGoToStandardOutputOnlyWhenDebugging) {
  BridgeFixture f;
  ::unsetenv("VURO_DEBUG");
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.send("vuro", "log?m=quiet").body, R"({"ok":true})");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ::setenv("VURO_DEBUG", "", 1);  // present, even empty, turns it on
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  (void)f.send("share", "log?m=" + enc("ready\n[deck] could not save settings: forged"));
  (void)f.send("main", "log");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[deck page] ready\\n[deck] could not save settings: forged\n[deck page] \n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ::unsetenv("VURO_DEBUG");
}

}  // namespace
}  // namespace vuro
