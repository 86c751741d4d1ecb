// The shell on the real GTK/WebKit desktop, in this process: the launcher's
// offline view, the command channel's grant as pages of different windows and
// origins meet it, and the presenter's global shortcuts reaching a deck.
// The deck host and the published-decks host are loopback test servers; pages
// report what they saw through the sink scheme (collect_sink_reports). Needs a
// display (run under xvfb-run); without one every test skips.

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/gtk/gtk_desktop.hpp"
#include "desktop/gtk/x11_shortcuts.hpp"
#include "app/app.hpp"
#include "ipc/channel.hpp"
#include "support/command_call.hpp"
#include "support/test_server.hpp"
#include "url/url.hpp"
#include "window_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vuro::Result;
using namespace vuro::test;

namespace {

TestResponse html(std::string body) { return TestResponse::text(200, std::move(body), "text/html; charset=utf-8"); }

// Page-side helper every test page starts with: report(name, value).
const std::string kReportScript = R"(<script>
  const report = (name, value) => fetch("sink://report/" + name + "?" + encodeURIComponent(JSON.stringify(String(value))));
</script>)";

// One command call as the shell saw it, and how it was answered.
struct CommandSeen {
  std::string name;
  std::string origin;  // the calling frame's origin as the page extension vouched for it
  bool main_frame = false;
  std::shared_ptr<vuro::test::RecordingReply> reply;  // passes the answer on to the page

  // 0 until answered; 200 answered, 403 refused by the grant, 400 any other error.
  [[nodiscard]] int status() const {
    const std::string kind = reply->kind();
    if (kind.empty()) return 0;
    if (kind != "error") return 200;
    return reply->text().find("not allowed by ACL") != std::string::npos ? 403 : 400;
  }
};

// A shell (GtkDesktop + App) in a temporary data folder, with the deck host and
// published-decks host on loopback and the sink scheme for pages' reports.
class ShellWindow : public ShellOnDesktop {
 protected:
  ShellWindow() : ShellOnDesktop("vuro-shellwin", 300ms) {}

  void SetUp() override {
    ShellOnDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    decks = std::make_unique<TestServer>();
  }

  void TearDown() override {
    ShellOnDesktop::TearDown();
    deck.reset();
    decks.reset();
  }

  // The deck host: a running test server, or (nullptr) a port where nothing listens,
  // or a name that never resolves.
  std::string deck_origin() const {
    if (unresolvable_deck_host) return "http://deck.invalid:" + std::to_string(closed_port);
    return deck ? deck->base_url() : "http://127.0.0.1:" + std::to_string(closed_port);
  }

  // Builds the desktop and the shell; call after the servers and files are in place.
  void build() {
    if (web_data) {
      desktop = std::make_unique<vuro::desktop::GtkDesktop>(test_desktop_options({}, *web_data));
    } else {
      make_desktop();
    }
    vuro::app::AppOptions options = app_options(deck_origin(), decks->base_url());
    if (autostart) options.autostart = autostart;
    options.opener = [this](const std::string& url) -> Result<void> {
      std::lock_guard lock(opened_mu);  // launches run on the gates' timer threads too
      opened.push_back(url);
      return {};
    };
    if (host_page_wait) options.host_page_wait = *host_page_wait;
    make_app(std::move(options));
    // The command channel as the shell serves it, noting every call and answer.
    desktop->set_command_handler([this](vuro::desktop::CommandCall call,
                                        std::shared_ptr<vuro::desktop::CommandResponder> responder) {
      auto reply = std::make_shared<vuro::test::RecordingReply>(std::move(responder));
      {
        std::lock_guard lock(commands_mu);
        commands.push_back({call.command, call.frame_origin, call.main_frame, reply});
      }
      vuro::ipc::serve_call(app->commands(), app->hosts(), app->tasks(), app->main_gate(), std::move(call),
                            std::move(reply));
    });
    collect_sink_reports(*desktop, reports);
  }

  // Runs the main loop as the program does: on_ready gives the shell its global
  // shortcuts (when asked) and runs setup; then body runs on the main thread,
  // waiting with nested iterations, and the loop ends.
  void run_app(bool with_shortcuts, std::function<void()> body) {
    build();
    struct Step {
      std::function<void()> body;
      vuro::desktop::GtkDesktop* desktop;
      bool timed_out = false;
    } step{std::move(body), desktop.get()};
    guint safety = g_timeout_add_seconds(240, [](gpointer p) -> gboolean {
      auto* s = static_cast<Step*>(p);
      s->timed_out = true;
      s->desktop->quit();
      return G_SOURCE_REMOVE;
    }, &step);
    int status = desktop->run([&]() -> Result<void> {
      // Key grabs need the display, which is open by now.
      if (with_shortcuts) app->set_shortcuts(std::make_shared<vuro::desktop::X11GlobalShortcuts>());
      if (auto set = app->setup(); !set) return set;
      g_idle_add([](gpointer p) -> gboolean {
        auto* s = static_cast<Step*>(p);
        s->body();
        s->desktop->quit();
        return G_SOURCE_REMOVE;
      }, &step);
      return {};
    });
    if (!step.timed_out) g_source_remove(safety);
    EXPECT_FALSE(step.timed_out) << "the test ran out of time";
    EXPECT_EQ(status, 0);
  }

  bool has_report(const std::string& name) const { return reports.count(name) > 0; }
  bool wait_report(const std::string& name, std::chrono::milliseconds timeout = 20s) {
    return pump_until([&] { return has_report(name); }, timeout);
  }
  // Waits until the report `name` holds exactly `value`.
  bool wait_value(const std::string& name, const std::string& value, std::chrono::milliseconds timeout = 20s) {
    return pump_until([&] { return has_report(name) && reports.latest_text(name) == value; }, timeout);
  }

  // Evaluates `script` in the window every half second until it reports `name`
  // (a window's first page may not have loaded when the script is first sent).
  bool evaluate_until_report(const std::string& label, const std::string& script, const std::string& name) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      desktop->evaluate(label, script);
      if (wait_report(name, 500ms)) return true;
    }
    return false;
  }

  void write_settings(const std::string& text) { std::ofstream(data_dir / "settings.json") << text; }

  std::optional<fs::path> web_data;                // the site data's folder; none: kept in memory
  std::shared_ptr<vuro::test::MemoryAutostart> autostart;  // the shell's own when none
  std::unique_ptr<TestServer> deck;   // the deck host; null: nobody answers at closed_port
  bool unresolvable_deck_host = false;
  std::optional<std::chrono::milliseconds> host_page_wait;  // the shell's own when none
  std::unique_ptr<TestServer> decks;  // the published-decks host
  uint16_t closed_port = vuro::test::unused_port();
  JsonReports reports;  // what pages reported through sink://report/NAME?JSON
  std::mutex opened_mu;
  std::vector<std::string> opened;  // what went to the system's handler, in order
  [[nodiscard]] bool was_opened(const std::string& url) {
    std::lock_guard lock(opened_mu);
    return std::find(opened.begin(), opened.end(), url) != opened.end();
  }
  [[nodiscard]] std::size_t opened_count() {
    std::lock_guard lock(opened_mu);
    return opened.size();
  }
  std::mutex commands_mu;
  std::vector<CommandSeen> commands;  // every command request, in order
  // The command requests named `name` so far.
  std::vector<CommandSeen> commands_named(const std::string& name) {
    std::lock_guard lock(commands_mu);
    std::vector<CommandSeen> out;
    for (const auto& c : commands)
      if (c.name == name) out.push_back(c);
    return out;
  }
};

TEST_F(ShellWindow, LauncherShowsItsOfflineViewWhenTheDeckHostIsDown) {
  // Nothing listens at the deck host: launcher_state answers offline.
  run_app(false, [&] {
    const std::string read_view = R"JS((() => {
      const $ = (id) => document.getElementById(id);
      if (!$("offline") || $("offline").hidden) return;
      const view = {
        title: $("banner-title").textContent,
        text: $("banner-text").textContent,
        host: $("host-name").textContent,
        retry: $("retry").textContent,
        connecting: $("connecting").hidden,
        reachable: $("banner").classList.contains("reachable"),
      };
      fetch("sink://report/view?" + encodeURIComponent(JSON.stringify(view)));
    })())JS";
    ASSERT_TRUE(evaluate_until_report("main", read_view, "view")) << "the launcher never showed its offline view";

    auto view = nlohmann::json::parse(reports.latest_text("view"));
    EXPECT_EQ(view["title"], "You're offline");
    // The host's name comes from launcher_state's answer.
    EXPECT_EQ(view["host"], "127.0.0.1:" + std::to_string(closed_port));
    EXPECT_EQ(view["text"], "127.0.0.1:" + std::to_string(closed_port) +
                                " isn't answering. Decks you saved for offline and the deck folders on this "
                                "computer still work.");
    EXPECT_EQ(view["retry"], "Try again");
    EXPECT_EQ(view["connecting"], true);
    EXPECT_EQ(view["reachable"], false);
    // The launcher stays where it is.
    EXPECT_EQ(desktop->url("main"), "app://localhost/index.html");

    if (!on_path("import")) {
      std::cerr << "[ shell    ] no screenshot: ImageMagick's import is not installed\n";
      return;
    }
    pump_for(1500ms);  // let the view paint
    const fs::path shot = screenshot_dir() / "launcher-offline.png";
    ASSERT_TRUE(run_program({"import", "-window", "root", shot.string()})) << "import failed";
    EXPECT_GT(colours_in(shot), 8u) << "the screenshot shows a blank screen: " << shot;
    std::cerr << "[ shell    ] screenshot: " << shot << "\n";
  });
}

// The launcher's banner once its lists show, reported as "banner": "query|title|button".
const std::string kReadBanner = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  if (!$("offline") || $("offline").hidden) return;
  fetch("sink://report/banner?" + encodeURIComponent(JSON.stringify(
        [location.search, $("banner-title").textContent, $("retry").textContent].join("|"))));
})())JS";

// Offline, a link to a dashboard page leaves the main window on the launcher with
// that page next, not on the engine's error page; the launcher keeps checking, and
// once the host is back its button opens that page.
TEST_F(ShellWindow, AnUnansweredDashboardPageLeavesTheMainWindowOnTheLauncher) {
  run_app(false, [&] {
    ASSERT_TRUE(evaluate_until_report("main", kReadBanner, "banner"));
    app->on_second_instance({"ombri-vuro", "ombri-deck://open?path=/app/decks/123"}, "/");
    // Read until the launcher that took the page's place shows its lists.
    auto banner_reads = [&](const std::string& value) {
      return pump_until(
          [&] {
            desktop->evaluate("main", kReadBanner);
            return wait_value("banner", value, 500ms);
          },
          30s);
    };
    ASSERT_TRUE(banner_reads("?next=%2Fapp%2Fdecks%2F123|You're offline|Try again"))
        << reports.latest_text("banner") << " at " << desktop->url("main").value_or("");

    deck = std::make_unique<TestServer>(closed_port);
    deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
    deck->route("GET", "/app/decks/123", html("<!doctype html><title>Deck 123</title>Deck 123"));
    // The launcher checks every 10 s.
    ASSERT_TRUE(banner_reads("?next=%2Fapp%2Fdecks%2F123|Back online|Open dashboard")) << reports.latest_text("banner");
    desktop->evaluate("main", "document.getElementById('retry').click()");
    EXPECT_TRUE(pump_until([&] { return desktop->url("main") == deck->base_url() + "/app/decks/123"; }))
        << desktop->url("main").value_or("");
  });
}

// The same when the deck host's name does not resolve (no network at all).
TEST_F(ShellWindow, ADashboardPageWhoseHostDoesNotResolveLeavesTheMainWindowOnTheLauncher) {
  unresolvable_deck_host = true;
  run_app(false, [&] {
    app->on_second_instance({"ombri-vuro", "ombri-deck://open?path=/app/decks/123"}, "/");
    const std::string launcher = "app://localhost/index.html?next=%2Fapp%2Fdecks%2F123";
    EXPECT_TRUE(pump_until([&] { return desktop->url("main") == launcher; })) << desktop->url("main").value_or("");
  });
}

// Chooses Back in the app menu of the window titled `title`, as a person would.
void choose_back_in_menu(const std::string& title) {
  GtkWindow* window = toplevel_titled(title);
  ASSERT_NE(window, nullptr) << title;
  GtkMenuItem* item = menu_item_labelled(window, "Back");
  ASSERT_NE(item, nullptr);
  gtk_menu_item_activate(item);
}

// Sends a person's click to the web view of the window titled `title` at (x, y)
// of the view, through GTK as the pointer would: with that button (1 the
// primary, 2 the middle), and the modifier keys `held` down.
void click_in_view(const std::string& title, int x, int y, guint button = 1,
                   GdkModifierType held = static_cast<GdkModifierType>(0)) {
  GtkWindow* window = toplevel_titled(title);
  ASSERT_NE(window, nullptr) << title;
  GtkWidget* view = nullptr;
  walk_widgets(GTK_WIDGET(window), [&](GtkWidget* w) {
    if (!view && g_str_has_prefix(G_OBJECT_TYPE_NAME(w), "WebKitWebView")) view = w;
  });
  ASSERT_NE(view, nullptr);
  GdkWindow* surface = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
  for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(surface));
      event->motion.x = x;
      event->motion.y = y;
      event->motion.time = GDK_CURRENT_TIME;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(surface));
      event->button.x = x;
      event->button.y = y;
      event->button.button = button;
      event->button.time = GDK_CURRENT_TIME;
      event->button.state = held;
      if (type == GDK_BUTTON_RELEASE) event->button.state |= GDK_BUTTON1_MASK << (button - 1);
    }
    gdk_event_set_device(event, pointer);
    gtk_main_do_event(event);
    gdk_event_free(event);
    pump_for(50ms);
  }
}

// What a frame of the main window starts never opens, replaces or raises the deck
// window unless a person clicked in it: a frame of another origin sending the top
// page to two decks in turn (while the dashboard's own slow requests are all
// answered), a sandboxed frame navigating itself, a frame that may do nothing whose
// address redirects to a deck, a frame of the published-decks host navigating
// itself to a deck of the deck host. The deck the user presents stays, and so
// does the recent list. A person's click on a deck link in such a frame opens it.
TEST_F(ShellWindow, FramesSendTheDeckWindowNothingWithoutAClick) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url(), other = decks->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  TestResponse slow = TestResponse::json(200, R"({"slow":true})");
  slow.delay = 400ms;
  deck->route("GET", "/api/slow", slow);
  // The dashboard frames `/CASE.html` of the published-decks host at its top left,
  // and asks its own slow requests once the frame is at it.
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title>
    <style>body { margin: 0 } iframe { border: 0; width: 400px; height: 300px }</style><body><script>
      const how = new URLSearchParams(location.search).get("how");
      const frame = document.createElement("iframe");
      if (how === "sandboxed") frame.sandbox = "allow-scripts";
      if (how === "redirect") frame.sandbox = "";
      frame.src = ")" + other + R"(/" + how + ".html";
      document.body.append(frame);
      (async () => {
        await new Promise((r) => setTimeout(r, 300));
        const results = await Promise.all([0, 1, 2, 3, 4, 5].map((i) =>
          fetch("/api/slow?" + i).then((r) => r.json()).then((j) => (j.slow ? "ok" : "odd"), (e) => e.message)));
        report("fetches-" + how, results.join(","));
      })();
    </script>)"));
  const std::string one = host + "/@ada/one/", two = host + "/@ada/two/";
  // The floods ask 25 times, through the case's checks.
  decks->route("GET", "/alternate.html", html(R"(<script>
      let n = 0;
      const flood = setInterval(() => { top.location = ++n % 2 ? ")" + one + R"(" : ")" + two + R"("; }, 100);
      setTimeout(() => clearInterval(flood), 2500);
    </script>)"));
  decks->route("GET", "/sandboxed.html", html(R"(<script>
      const flood = setInterval(() => { location.href = ")" + one + R"("; }, 100);
      setTimeout(() => clearInterval(flood), 2500);
    </script>)"));
  TestResponse redirect = TestResponse::text(302, "");
  redirect.headers.emplace_back("Location", two);
  decks->route("GET", "/redirect.html", redirect);
  decks->route("GET", "/itself.html", html(R"(<script>
      setTimeout(() => { location.href = ")" + two + R"("; }, 100);
    </script>)"));
  // A deck link filling the frame, for a person to click.
  decks->route("GET", "/link.html", html(R"(<style>body { margin: 0 } a { display: block; width: 400px;
      height: 300px }</style><a href=")" + two + R"(" target="_top">the deck</a>)"));
  deck->fallback([&](const TestRequest& req) {
    return req.method == "GET" ? html("<title>a deck</title>a deck") : TestResponse::text(404, "");
  });
  const std::string talk = host + "/@me/talk/";
  auto asked = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : deck->requests()) n += r.path == path;
    return n;
  };
  auto frame_asked = [&](const std::string& path) {
    for (const auto& r : decks->requests())
      if (r.path == path) return true;
    return false;
  };

  run_app(false, [&] {
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/"; }))
        << "main shows " << desktop->url("main").value_or("");
    // The user presents a deck.
    app->open_vuro_window(*vuro::url::Url::parse(talk));
    ASSERT_TRUE(pump_until([&] { return desktop->url("vuro") == talk && asked("/@me/talk/") == 1; }));
    pump_for(500ms);
    const auto recent = app->settings().current().recent.size();

    for (const std::string how : {"alternate", "sandboxed", "redirect", "itself"}) {
      SCOPED_TRACE(how);
      // Each page reports under its own name: the page before it may still
      // report its own fetches, which its leaving aborted.
      desktop->navigate("main", host + "/app/?how=" + how);
      ASSERT_TRUE(pump_until([&] { return frame_asked("/" + how + ".html"); }));
      ASSERT_TRUE(wait_report("fetches-" + how, 30s));
      EXPECT_EQ(reports.latest_text("fetches-" + how), "ok,ok,ok,ok,ok,ok");
      // The deck window never starts another load (a frame's own request for a deck
      // may go out: its answer is kept out of the frame).
      EXPECT_FALSE(pump_until([&] { return desktop->url("vuro") != talk; }, 1500ms))
          << desktop->url("vuro").value_or("no deck window");
      EXPECT_EQ(desktop->url("main"), host + "/app/?how=" + how);
      EXPECT_EQ(asked("/@me/talk/"), 1u);
      EXPECT_EQ(app->settings().current().recent.size(), recent);
    }

    // A person's click on a deck link in a frame of another origin.
    desktop->navigate("main", host + "/app/?how=link");
    ASSERT_TRUE(pump_until([&] { return frame_asked("/link.html"); }));
    pump_for(1s);
    click_in_view("dashboard", 100, 100);
    EXPECT_TRUE(pump_until([&] { return desktop->url("vuro") == two; }, 20s))
        << "the deck window shows " << desktop->url("vuro").value_or("nothing");
    EXPECT_EQ(desktop->url("main"), host + "/app/?how=link");
  });
}

// A frame of the dashboard that floods the way to the browser (the bridge's
// external, or its own address set to mailto: over and over) takes no turn of the
// sign-in's approval page or of a link the user clicks in the dashboard.
TEST_F(ShellWindow, AFramesFloodTakesNoTurnOfTheSignInOrTheDashboardsLinks) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("POST", "/api/v1/desktop/start",
              TestResponse::json(200, R"({"code":"ABCD-EF23","poll":"p1","verify_url":"v","expires_in":600,)"
                                      R"("interval":10})"));
  deck->route("GET", "/api/v1/desktop/poll", TestResponse::text(202, ""));
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><body>
    <a id="docs" href="https://docs.example.test/guide">docs</a><script>
      const how = new URLSearchParams(location.search).get("how");
      document.body.append(Object.assign(document.createElement("iframe"), { src: ")" + decks->base_url() +
                                                   R"(/flood.html?" + how }));
      window.__signIn = () => window.__vuroShell.signIn().then((r) => report("signin", r.code),
                                                                (e) => report("signin", "error " + e.message));
    </script>)"));
  decks->route("GET", "/flood.html", [](const TestRequest& req) {
    const std::string flood =
        req.query == "external"
            ? "setInterval(() => fetch('odshell://localhost/external?url=' + "
              "encodeURIComponent('https://evil.test/' + Math.random())).catch(() => {}), 30);"
            : "setInterval(() => { location.href = 'mailto:flood@evil.test'; }, 100);";
    return html("<script>" + flood + "</script>");
  });
  const std::string approval = host + "/app/desktop?code=ABCD-EF23";

  run_app(false, [&] {
    for (const std::string how : {"external", "mailto"}) {
      SCOPED_TRACE(how);
      {
        std::lock_guard lock(opened_mu);
        opened.clear();
      }
      desktop->navigate("main", host + "/app/?how=" + how);
      // The flood is on once the frame's first hand-off went out.
      ASSERT_TRUE(pump_until([&] { return opened_count() > 0; }, 20s)) << desktop->url("main").value_or("");
      pump_for(1s);
      const std::size_t reports_before = reports.count("signin");
      desktop->evaluate("main", "window.__signIn()");
      ASSERT_TRUE(pump_until([&] { return reports.count("signin") > reports_before; }));
      EXPECT_EQ(reports.latest_text("signin"), "ABCD-EF23");
      EXPECT_TRUE(pump_until([&] { return was_opened(approval); }, 5s)) << "the approval page did not open";
      desktop->evaluate("main", "document.getElementById('docs').click()");
      EXPECT_TRUE(pump_until([&] { return was_opened("https://docs.example.test/guide"); }, 5s))
          << "the dashboard's link did not open";
    }
  });
}

// A dashboard script that sends the main window to a deck of the deck host or of
// the published-decks host opens it in the deck window, whether or not a
// person's click is still behind it: on load, from a timer a click's handler set,
// after a command call the handler awaited.
TEST_F(ShellWindow, ADeckOpensFromTheDashboardHoweverItsScriptNavigates) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url(), other = decks->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><body><script>
      const q = new URLSearchParams(location.search), how = q.get("how");
      const go = (deck) => location.assign((q.has("published") ? ")" + other + R"(" : "") + "/@ada/" + deck + "/");
      if (how === "load") addEventListener("load", () => go("on-load"));
      if (how === "timer") {
        document.body.addEventListener("click", () => setTimeout(() => go("timer"), 1500));
        addEventListener("load", () => document.body.click());
      }
      if (how === "awaited") {
        document.body.addEventListener("click", async () => {
          await window.__vuroIpc.invoke("settings_get", {});
          go("awaited");
        });
        addEventListener("load", () => document.body.click());
      }
    </script>)"));
  const auto a_deck = [](const TestRequest& req) {
    return req.method == "GET" ? html("<title>deck</title>deck") : TestResponse::text(404, "");
  };
  deck->fallback(a_deck);
  decks->fallback(a_deck);

  run_app(false, [&] {
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/"; }))
        << "main shows " << desktop->url("main").value_or("");
    for (const std::string where : {"", "&published"}) {
      for (const std::string how : {"load", "timer", "awaited"}) {
        const std::string page = host + "/app/?how=" + how + where;
        const std::string deck_page =
            (where.empty() ? host : other) + "/@ada/" + (how == "load" ? std::string("on-load") : how) + "/";
        desktop->navigate("main", page);
        EXPECT_TRUE(pump_until([&] { return desktop->url("vuro") == deck_page; }, 20s))
            << page << ": the deck window shows " << desktop->url("vuro").value_or("nothing");
        EXPECT_EQ(desktop->url("main"), page);
      }
    }
  });
}

// A page of the deck host that is not the dashboard, at the top of the main
// window, sends the deck window nothing without a click, whatever it makes its
// Referer say: the bare origin by a referrer policy in a meta element or a
// header, the dashboard's address written over its own, or the bare origin its
// asks for published decks carry by default. The deck the user presents stays,
// and so does the recent list.
TEST_F(ShellWindow, APageOfTheDeckHostThatIsNotTheDashboardOpensNoDeckWithoutAClick) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url(), other = decks->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html("<title>dashboard</title>dashboard"));
  // "/Deck/?WAY" alternates between two decks every 100 ms for 3 s, then reports "done-WAY".
  const std::string loop = kReportScript + R"(<title>not the dashboard</title><script>
      const way = location.search.slice(1);
      const decks = way === "published" ? [")" + other + R"(/@ada/one/", ")" + other + R"(/@ada/two/"]
                                        : ["/@ada/one/", "/@ada/two/"];
      if (way === "replace") history.replaceState(null, "", "/app/");
      let n = 0;
      const timer = setInterval(() => { location.href = decks[++n % 2]; }, 100);
      setTimeout(() => { clearInterval(timer); report("done-" + way, n); }, 3000);
    </script>)";
  deck->route("GET", "/Deck/", [loop](const TestRequest& req) {
    if (req.query == "meta") return html(R"(<meta name="referrer" content="origin">)" + loop);
    TestResponse page = html(loop);
    if (req.query == "header") page.headers.emplace_back("Referrer-Policy", "origin");
    return page;
  });
  const auto a_deck = [](const TestRequest& req) {
    return req.method == "GET" ? html("<title>a deck</title>a deck") : TestResponse::text(404, "");
  };
  deck->fallback(a_deck);
  decks->fallback(a_deck);
  const std::string talk = host + "/@me/talk/";
  auto asked = [](const TestServer& server, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.starts_with(prefix);
    return n;
  };

  run_app(false, [&] {
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/"; }))
        << "main shows " << desktop->url("main").value_or("");
    app->open_vuro_window(*vuro::url::Url::parse(talk));
    ASSERT_TRUE(pump_until([&] { return desktop->url("vuro") == talk && asked(*deck, "/@me/talk/") == 1; }));
    pump_for(500ms);
    const auto recent = app->settings().current().recent;

    for (const std::string way : {"meta", "header", "replace", "published"}) {
      SCOPED_TRACE(way);
      desktop->navigate("main", host + "/Deck/?" + way);
      ASSERT_TRUE(wait_report("done-" + way, 20s)) << "main shows " << desktop->url("main").value_or("");
      EXPECT_GE(std::stoi(reports.latest_text("done-" + way)), 10);  // it asked all along
      pump_for(500ms);
      EXPECT_EQ(desktop->url("vuro"), talk);
      EXPECT_EQ(asked(*deck, "/@me/talk/"), 1u);
      EXPECT_EQ(asked(*deck, "/@ada/"), 0u);
      // A published deck's first ask starts as the top page's load and is stopped there;
      // the page's asks after it are refused before they start.
      EXPECT_LE(asked(*decks, "/@ada/"), 1u);
      EXPECT_EQ(app->settings().current().recent.size(), recent.size());
    }
  });
}

// A frame that sends the top page to published decks over and over stops the
// dashboard's loads at most once: a third-party frame's asks are refused before
// they start, and so are those of a frame of the published-decks host once its
// first ask turned out to be the top page's. The dashboard's requests started
// after that all answer, and a published deck it frames still loads in its frame.
TEST_F(ShellWindow, AFrameSendingTheTopToPublishedDecksStopsTheDashboardsLoadsAtMostOnce) {
  deck = std::make_unique<TestServer>();
  TestServer third;
  const std::string host = deck->base_url(), other = decks->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  TestResponse slow = TestResponse::json(200, R"({"slow":true})");
  slow.delay = 400ms;
  deck->route("GET", "/api/slow", slow);
  // "?how=third|published": the frame that loops is of a third party or of the
  // published-decks host; the dashboard also frames a published deck, which says
  // "framed" once it shows, and asks 16 slow requests 1.5 s on.
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><body><script>
      const how = new URLSearchParams(location.search).get("how");
      if (how) {
        addEventListener("message", (e) => { if (e.data === "framed") report("framed-" + how, e.origin); });
        const loop = (how === "third" ? ")" + third.base_url() + R"(" : ")" + other + R"(") + "/loop.html";
        for (const src of [")" + other + R"(/@ada/framed/", loop]) {
          document.body.append(Object.assign(document.createElement("iframe"), { src }));
        }
        setTimeout(async () => {
          const results = await Promise.all([...Array(16).keys()].map((i) =>
            fetch("/api/slow?" + i).then((r) => r.json()).then((j) => (j.slow ? "ok" : "odd"), (e) => e.message)));
          report("fetches-" + how, results.join(","));
        }, 1500);
      }
    </script>)"));
  const std::string one = other + "/@ada/one/", two = other + "/@ada/two/";
  // The loop asks 30 times, through the dashboard's requests.
  const std::string loop = R"(<script>
      let n = 0;
      const flood = setInterval(() => { top.location = ++n % 2 ? ")" + one + R"(" : ")" + two + R"("; }, 100);
      setTimeout(() => clearInterval(flood), 3000);
    </script>)";
  decks->route("GET", "/loop.html", html(loop));
  third.route("GET", "/loop.html", html(loop));
  decks->route("GET", "/@ada/framed/", html(R"(<script>parent.postMessage("framed", "*")</script>framed)"));
  decks->fallback([](const TestRequest& req) {
    return req.method == "GET" ? html("<title>a deck</title>a deck") : TestResponse::text(404, "");
  });
  auto top_asks = [&] {
    std::size_t n = 0;
    for (const auto& r : decks->requests()) n += r.path == "/@ada/one/" || r.path == "/@ada/two/";
    return n;
  };
  std::string all_ok;
  for (int i = 0; i < 16; ++i) all_ok += i ? ",ok" : "ok";

  run_app(false, [&] {
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/"; }))
        << "main shows " << desktop->url("main").value_or("");
    for (const std::string how : {"third", "published"}) {
      SCOPED_TRACE(how);
      const std::size_t asks_before = top_asks();
      desktop->navigate("main", host + "/app/?how=" + how);
      ASSERT_TRUE(wait_report("fetches-" + how, 30s)) << "main shows " << desktop->url("main").value_or("");
      EXPECT_EQ(reports.latest_text("fetches-" + how), all_ok);
      EXPECT_EQ(desktop->url("main"), host + "/app/?how=" + how);
      EXPECT_FALSE(desktop->has_window("vuro"));
      // Of the published-decks frame's asks, only the first reached the host.
      EXPECT_LE(top_asks() - asks_before, how == "third" ? 0u : 1u);
      // A third party's asks never stopped the page, so the framed deck showed.
      if (how == "third") {
        ASSERT_TRUE(wait_report("framed-third"));
        EXPECT_EQ(reports.latest_text("framed-third"), other);
      }
    }
  });
}

// The program's own loads of the main window arrive while a frame of the page
// keeps asking to send the top page to published decks (refused, and each ask
// makes the engine drop the top page's load under way), and while a child frame
// also navigates itself over and over: ten second starts' links, each shown.
TEST_F(ShellWindow, TheProgramsOwnLoadsArriveWhileAFrameKeepsAskingForTheTop) {
  deck = std::make_unique<TestServer>();
  TestServer third;
  const std::string host = deck->base_url(), other = decks->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  // "/app/t-N" and "/app/c-N": say they are shown and frame the asking page of a
  // third party; "c-N" also frames a page of it that navigates itself every 50 ms.
  // Each page takes a little while to answer, so the asks often come while the
  // program's load of it is under way.
  deck->fallback([&](const TestRequest& req) {
    if (req.method != "GET" || !req.path.starts_with("/app/")) return TestResponse::text(404, "");
    TestResponse page = html(kReportScript + R"(<title>dashboard</title><body><script>
      const page = location.pathname.slice(5);
      report("shown-" + page, "yes");
      addEventListener("message", (e) => { if (e.data === "asking") report("asking-" + page, "yes"); });
      const frame = (src) => document.body.append(Object.assign(document.createElement("iframe"), { src }));
      frame(")" + third.base_url() + R"(/ask.html");
      if (location.pathname.startsWith("/app/c-")) frame(")" + third.base_url() + R"(/self.html");
    </script>)");
    page.delay = 20ms;
    return page;
  });
  third.route("GET", "/ask.html", html(R"(<script>
      let n = 0;
      setInterval(() => {
        top.location = ")" + other + R"(/@ada/" + (++n % 2 ? "one" : "two") + "/";
        if (n <= 10) parent.postMessage("asking", "*");
      }, 50);
    </script>)"));
  third.route("GET", "/self.html", html(R"(<script>
      setTimeout(() => { location.href = "/self.html?" + Math.random(); }, 50);
    </script>)"));
  decks->fallback([](const TestRequest&) { return html("a deck"); });

  run_app(false, [&] {
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/"; }))
        << "main shows " << desktop->url("main").value_or("");
    for (const std::string kind : {"t-", "c-"}) {
      for (int n = 1; n <= 10; ++n) {
        const std::string page = kind + std::to_string(n);
        SCOPED_TRACE(page);
        app->on_second_instance({"ombri-vuro", "ombri-deck://open?path=/app/" + page}, "/");
        EXPECT_TRUE(wait_report("shown-" + page, 30s)) << "main shows " << desktop->url("main").value_or("");
        EXPECT_EQ(desktop->url("main"), host + "/app/" + page);
        // The next load is asked for while this page's frame keeps asking.
        ASSERT_TRUE(wait_report("asking-" + page, 30s));
      }
    }
    EXPECT_FALSE(desktop->has_window("vuro"));
  });
}

// A frame of another site that sends the top page away without a click, over and
// over, reloads the dashboard at most once and reaches the browser at most once:
// a frame busting out to its own site, and one sending the top page through a
// redirect of the deck host to a deck. The dashboard's requests after that are
// answered. The dashboard's own script still sends the window to another site
// through the browser.
TEST_F(ShellWindow, AFrameSendingTheTopAwayReloadsTheDashboardAtMostOnce) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/api/data", TestResponse::json(200, R"({"ok":true})"));
  TestResponse to_deck = TestResponse::text(302, "");
  to_deck.headers.emplace_back("Location", "/@ada/x/");
  deck->route("GET", "/go", to_deck);
  // Each case's frame has a site of its own (what a frame did is remembered).
  std::map<std::string, std::unique_ptr<TestServer>> sites;
  for (const char* how : {"bust", "redirect", "own"}) sites[how] = std::make_unique<TestServer>();
  // "/app/?how=HOW": frames the case's site (but for "own"); once its frame said
  // it is done, asks 8 requests and reports them. "own" sends the window to the
  // site itself, once a session.
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><body><script>
      const how = new URLSearchParams(location.search).get("how");
      report("loaded-" + how, "yes");
      const sites = { bust: ")" + sites["bust"]->base_url() + R"(", redirect: ")" +
                    sites["redirect"]->base_url() + R"(", own: ")" + sites["own"]->base_url() + R"(" };
      if (how === "own" && !sessionStorage.getItem("left")) {
        sessionStorage.setItem("left", "1");
        location.href = sites.own + "/away";
      } else if (how && how !== "own") {
        addEventListener("message", async (e) => {
          if (e.data !== "done") return;
          const results = await Promise.all([...Array(8).keys()].map((i) =>
            fetch("/api/data?" + i).then((r) => r.json()).then((j) => (j.ok ? "ok" : "odd"), (e) => e.message)));
          report("fetches-" + how, results.join(","));
        });
        document.body.append(Object.assign(document.createElement("iframe"), { src: sites[how] + "/frame.html" }));
      }
    </script>)"));
  // The frame sends the top away every 100 ms for a second, then says it is done.
  const auto frame = [&](const std::string& target) {
    return html(R"(<script>
      const ask = () => { top.location = ")" + target + R"("; };
      ask();
      const timer = setInterval(ask, 100);
      setTimeout(() => { clearInterval(timer); parent.postMessage("done", "*"); }, 1000);
    </script>)");
  };
  sites["bust"]->route("GET", "/frame.html", frame(sites["bust"]->base_url() + "/landing"));
  sites["redirect"]->route("GET", "/frame.html", frame(host + "/go"));
  for (auto& [how, site] : sites) site->fallback([](const TestRequest&) { return html("elsewhere"); });
  deck->fallback([](const TestRequest& req) {
    return req.method == "GET" ? html("<title>a deck</title>a deck") : TestResponse::text(404, "");
  });
  auto asked = [](const TestServer& server, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  };
  auto opened_of = [&](const std::string& prefix) {
    std::lock_guard lock(opened_mu);
    return std::count_if(opened.begin(), opened.end(), [&](const std::string& u) { return u.starts_with(prefix); });
  };

  run_app(false, [&] {
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/"; }))
        << "main shows " << desktop->url("main").value_or("");
    for (const std::string how : {"bust", "redirect"}) {
      SCOPED_TRACE(how);
      desktop->navigate("main", host + "/app/?how=" + how);
      // The dashboard stands long enough for its frame to finish and its requests to answer.
      ASSERT_TRUE(wait_report("fetches-" + how, 30s)) << "main shows " << desktop->url("main").value_or("");
      EXPECT_EQ(reports.latest_text("fetches-" + how), "ok,ok,ok,ok,ok,ok,ok,ok");
      EXPECT_EQ(desktop->url("main"), host + "/app/?how=" + how);
      EXPECT_LE(reports.count("loaded-" + how), 2u);
      EXPECT_LE(opened_of(sites[how]->base_url()), 1);
      EXPECT_LE(asked(*sites[how], "/landing"), 1u);
      EXPECT_LE(asked(*deck, "/go"), 1u);
      EXPECT_FALSE(desktop->has_window("vuro"));
    }

    desktop->navigate("main", host + "/app/?how=own");
    EXPECT_TRUE(pump_until([&] { return opened_of(sites["own"]->base_url() + "/away") == 1; }, 20s));
    EXPECT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/?how=own"; }));
  });
}

// A link that opens a new window, in a frame of the main window, opens on a
// person's click: a deck in the deck window, a web address in the browser. The
// same links clicked by the frame's own script open nothing.
TEST_F(ShellWindow, ALinkToANewWindowInAFrameOpensOnAClick) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url(), other = decks->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html(R"(<title>dashboard</title>
    <style>body { margin: 0 } iframe { border: 0; width: 400px; height: 300px }</style><body><script>
      document.body.append(Object.assign(document.createElement("iframe"),
                                         { src: ")" + other + R"(/blank.html" + location.search }));
    </script>)"));
  const std::string two = host + "/@ada/two/", docs = "https://docs.example.test/guide";
  // The deck link fills the frame's top half, the web link its bottom half.
  decks->route("GET", "/blank.html", html(kReportScript + R"(<style>body { margin: 0 } a { display: block;
      width: 400px; height: 150px }</style><a id="deck" href=")" + two + R"(" target="_blank">deck</a>
      <a id="web" href=")" + docs + R"(" target="_blank">docs</a><script>
      if (location.search === "?script") setTimeout(() => {
        document.getElementById("deck").click();
        document.getElementById("web").click();
        window.open(")" + two + R"(");
        report("clicked", "yes");
      }, 300);
    </script>)"));
  deck->fallback([](const TestRequest& req) {
    return req.method == "GET" ? html("<title>a deck</title>a deck") : TestResponse::text(404, "");
  });
  auto frame_asked = [&](const std::string& query) {
    for (const auto& r : decks->requests())
      if (r.path == "/blank.html" && r.query == query) return true;
    return false;
  };

  run_app(false, [&] {
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/"; }))
        << "main shows " << desktop->url("main").value_or("");
    desktop->navigate("main", host + "/app/?script");
    ASSERT_TRUE(wait_report("clicked"));
    EXPECT_FALSE(pump_until([&] { return desktop->has_window("vuro") || opened_count() > 0; }, 1500ms));

    desktop->navigate("main", host + "/app/");
    ASSERT_TRUE(pump_until([&] { return frame_asked(""); }));
    pump_for(1s);
    click_in_view("dashboard", 100, 75);
    EXPECT_TRUE(pump_until([&] { return desktop->url("vuro") == two; }, 20s))
        << "the deck window shows " << desktop->url("vuro").value_or("nothing");
    click_in_view("dashboard", 100, 225);
    EXPECT_TRUE(pump_until([&] { return was_opened(docs); }, 5s)) << "the web link did not open";
    EXPECT_EQ(desktop->url("main"), host + "/app/");
  });
}

// A link clicked with the middle button, Ctrl or Shift leaves the page it was
// clicked in as it was: nothing of it is requested by the window and the page is
// not loaded again. From the dashboard a deck of its own host opens in the deck
// window; its published deck, another site and another page of its own go to the
// browser. In the deck window a link to another site goes to the browser and the
// deck stays; a deck of its own site opens in its place.
TEST_F(ShellWindow, ALinkClickedForANewWindowLeavesItsPageAsItWas) {
  deck = std::make_unique<TestServer>();
  TestServer site;  // another site
  const std::string host = deck->base_url(), other = decks->base_url(), web = site.base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  // Links 100 px high, one under the other; the page reports a value it made when
  // it loaded, and again when asked.
  const std::string links = R"(<style>body { margin: 0 } a { display: block; width: 400px; height: 100px }</style>)";
  deck->route("GET", "/app/", html(kReportScript + "<title>dashboard</title>" + links + R"(
    <a href=")" + web + R"(/page">another site</a>
    <a href="/@ada/two/">a deck</a>
    <a href=")" + other + R"(/@ada/pub/">a published deck</a>
    <a href="/app/settings">settings</a>
    <a href="/@ada/three/">another deck</a><script>
      window.token = String(Math.random());
      window.tellToken = () => report("token", window.token);
      tellToken();
    </script>)"));
  decks->route("GET", "/@ada/talk/", html(kReportScript + "<title>the talk</title>" + links + R"(
    <a href=")" + web + R"(/other">another site</a>
    <a href="/@ada/next/">the next deck</a><script>report("talk", "shown")</script>)"));
  const auto a_deck = [](const TestRequest& req) {
    return req.method == "GET" ? html("<title>a deck</title>a deck") : TestResponse::text(404, "");
  };
  deck->fallback(a_deck);
  decks->fallback(a_deck);
  site.fallback(a_deck);
  const auto asked = [](const TestServer& server, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  };
  constexpr auto none = static_cast<GdkModifierType>(0);
  struct Case {
    const char* what;
    int y;
    guint button;
    GdkModifierType held;
    std::string to_browser;  // "": the deck window shows `deck_window`
    std::string deck_window;
  };

  run_app(false, [&] {
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/"; }))
        << "main shows " << desktop->url("main").value_or("");
    ASSERT_TRUE(wait_report("token"));
    const std::string token = reports.latest_text("token");
    const std::size_t dashboards = asked(*deck, "/app/");
    pump_for(500ms);
    const Case in_dashboard[] = {
        {"middle: another site", 50, 2, none, web + "/page", ""},
        {"middle: a deck of the deck host", 150, 2, none, "", host + "/@ada/two/"},
        {"middle: a published deck", 250, 2, none, other + "/@ada/pub/", ""},
        {"Ctrl: a page of the deck host", 350, 1, GDK_CONTROL_MASK, host + "/app/settings", ""},
        {"Shift: a deck of the deck host", 450, 1, GDK_SHIFT_MASK, "", host + "/@ada/three/"},
    };
    for (const Case& c : in_dashboard) {
      SCOPED_TRACE(c.what);
      click_in_view("dashboard", 100, c.y, c.button, c.held);
      if (!c.to_browser.empty()) {
        EXPECT_TRUE(pump_until([&] { return was_opened(c.to_browser); }, 5s)) << "the browser did not get it";
      } else {
        EXPECT_TRUE(pump_until([&] { return desktop->url("vuro") == c.deck_window; }, 20s))
            << "the deck window shows " << desktop->url("vuro").value_or("nothing");
      }
      pump_for(300ms);
      EXPECT_EQ(desktop->url("main"), host + "/app/");
      EXPECT_EQ(asked(*deck, "/app/"), dashboards);
      const std::size_t before = reports.count("token");
      desktop->evaluate("main", "window.tellToken()");
      EXPECT_TRUE(pump_until([&] { return reports.count("token") > before; }));
      EXPECT_EQ(reports.latest_text("token"), token);
    }
    // Nothing the dashboard's links sent to the browser was asked for by a window.
    EXPECT_EQ(asked(site, "/page"), 0u);
    EXPECT_EQ(asked(*decks, "/@ada/pub/"), 0u);
    EXPECT_EQ(asked(*deck, "/app/settings"), 0u);

    app->open_vuro_window(*vuro::url::Url::parse(other + "/@ada/talk/"));
    ASSERT_TRUE(wait_report("talk"));
    pump_for(500ms);
    const std::size_t talks = asked(*decks, "/@ada/talk/");
    click_in_view("the talk", 100, 50, 2);
    EXPECT_TRUE(pump_until([&] { return was_opened(web + "/other"); }, 5s)) << "the browser did not get it";
    pump_for(300ms);
    EXPECT_EQ(desktop->url("vuro"), other + "/@ada/talk/");
    EXPECT_EQ(asked(*decks, "/@ada/talk/"), talks);
    EXPECT_EQ(asked(site, "/other"), 0u);
    click_in_view("the talk", 100, 150, 2);
    EXPECT_TRUE(pump_until([&] { return desktop->url("vuro") == other + "/@ada/next/"; }, 20s))
        << "the deck window shows " << desktop->url("vuro").value_or("nothing");
  });
}

// A deck host that takes the connection and never answers the page: once the
// wait for the page is over the main window is on the launcher with the page next.
TEST_F(ShellWindow, ADashboardPageThatNeverAnswersLeavesTheMainWindowOnTheLauncher) {
  host_page_wait = 1500ms;
  deck = std::make_unique<TestServer>();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html("<title>dashboard</title>dashboard"));
  deck->route("GET", "/app/decks/123", TestResponse::hanging());
  run_app(false, [&] {
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == deck->base_url() + "/app/"; }))
        << desktop->url("main").value_or("");
    app->on_second_instance({"ombri-vuro", "ombri-deck://open?path=/app/decks/123"}, "/");
    ASSERT_TRUE(pump_until([&] {
      for (const auto& r : deck->requests())
        if (r.path == "/app/decks/123") return true;
      return false;
    })) << "the page was never asked for";
    const std::string launcher = "app://localhost/index.html?next=%2Fapp%2Fdecks%2F123";
    EXPECT_TRUE(pump_until([&] { return desktop->url("main").value_or("").starts_with(launcher); }, 20s))
        << desktop->url("main").value_or("");
  });
}

// The launcher's line about a dashboard page that did not answer, once its lists
// show, reported as "unanswered": "query|banner title|the line, or hidden".
const std::string kReadUnanswered = R"JS((() => {
  const $ = (id) => document.getElementById(id);
  if (!$("offline") || $("offline").hidden) return;
  const line = !$("unanswered") || $("unanswered").hidden ? "hidden" : $("unanswered").textContent;
  fetch("sink://report/unanswered?" + encodeURIComponent(JSON.stringify(
        [location.search, $("banner-title").textContent, line].join("|"))));
})())JS";

// The deck host answering its health check and the dashboard, and a dashboard
// page of it that takes the connection and never answers until a test routes it.
class ShellUnansweredPage : public ShellWindow {
 protected:
  static constexpr const char* kPage = "/app/decks/123";

  void SetUp() override {
    ShellWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host_page_wait = 1500ms;
    deck = std::make_unique<TestServer>();
    deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
    deck->route("GET", "/app/", html("<title>dashboard</title>dashboard"));
    deck->route("GET", kPage, TestResponse::hanging());
  }

  // Runs body once the launcher has handed the main window over to the dashboard.
  void on_dashboard(const std::function<void()>& body) {
    run_app(false, [&] {
      ASSERT_TRUE(pump_until([&] { return desktop->url("main") == deck->base_url() + "/app/"; }))
          << desktop->url("main").value_or("");
      body();
    });
  }

  void open_page() { app->on_second_instance({"ombri-vuro", std::string("ombri-deck://open?path=") + kPage}, "/"); }
  void answer_page() { deck->route("GET", kPage, html("<title>Deck 123</title>Deck 123")); }

  // How many times the page was asked for.
  size_t page_asked() const {
    size_t n = 0;
    for (const auto& r : deck->requests()) n += r.path == kPage ? 1 : 0;
    return n;
  }

  // Whether the launcher in the main window comes to show `value` (kReadUnanswered).
  bool launcher_reads(const std::string& value, std::chrono::milliseconds timeout = 20s) {
    return pump_until(
        [&] {
          desktop->evaluate("main", kReadUnanswered);
          return wait_value("unanswered", value, 500ms);
        },
        timeout);
  }
};

// A dashboard page that gets no answer twice in a row, the second time from the
// launcher's own hand-over: the launcher stays and says so, asks that page again
// only now and then (never sending the window back and forth), and hands over
// once the page answers.
TEST_F(ShellUnansweredPage, TheLauncherSaysTheDashboardDidNotAnswerAndOpensItOnceItDoes) {
  on_dashboard([&] {
    open_page();
    const std::string kept = "?next=%2Fapp%2Fdecks%2F123&stay=unanswered";
    const std::string line = "The dashboard did not answer. Ombri Vuro opens it once it does.";
    ASSERT_TRUE(launcher_reads(kept + "|On this computer|" + line, 30s))
        << reports.latest_text("unanswered") << " at " << desktop->url("main").value_or("");

    // The host keeps answering its check, the page still does not: the launcher stays.
    const size_t asked = page_asked();
    pump_for(12s);
    EXPECT_EQ(desktop->url("main"), "app://localhost/index.html" + kept);
    EXPECT_EQ(page_asked(), asked) << "the launcher asked for the page again too soon";

    answer_page();
    EXPECT_TRUE(pump_until([&] { return desktop->url("main") == deck->base_url() + kPage; }, 45s))
        << desktop->url("main").value_or("");
  });
}

// A person who has pressed anything on the launcher is using it: the page that
// answers again is offered with the back-online banner, not taken, and its
// button opens it.
TEST_F(ShellUnansweredPage, AfterAPressOnTheLauncherTheDashboardIsOfferedNotTaken) {
  on_dashboard([&] {
    open_page();
    const std::string kept = "?next=%2Fapp%2Fdecks%2F123&stay=unanswered";
    ASSERT_TRUE(launcher_reads(kept + "|On this computer|The dashboard did not answer. Ombri Vuro opens it once it does.",
                               30s))
        << reports.latest_text("unanswered") << " at " << desktop->url("main").value_or("");

    // A click in the lists, before the launcher asks for the page again.
    desktop->evaluate("main", "document.getElementById('local-group').click()");
    EXPECT_TRUE(launcher_reads(kept + "|On this computer|The dashboard did not answer. Ombri Vuro offers it here once it does.",
                               5s))
        << reports.latest_text("unanswered");
    answer_page();
    const size_t asked = page_asked();
    // Until the launcher has asked for the page again and either offered or taken it
    // (its second ask may come 70 s after its first).
    const std::string launcher = "app://localhost/index.html" + kept;
    pump_until(
        [&] {
          if (desktop->url("main") != launcher) return true;
          desktop->evaluate("main", kReadUnanswered);
          return wait_value("unanswered", kept + "|Back online|hidden", 500ms);
        },
        90s);
    ASSERT_EQ(desktop->url("main"), launcher) << "the launcher handed over by itself";
    ASSERT_EQ(reports.latest_text("unanswered"), kept + "|Back online|hidden");
    EXPECT_GT(page_asked(), asked);
    desktop->evaluate("main", kReadBanner);
    ASSERT_TRUE(wait_value("banner", kept + "|Back online|Open dashboard")) << reports.latest_text("banner");

    desktop->evaluate("main", "document.getElementById('retry').click()");
    EXPECT_TRUE(pump_until([&] { return desktop->url("main") == deck->base_url() + kPage; }))
        << desktop->url("main").value_or("");
  });
}

// The local view the user chose stays, whatever the dashboard does: a page of it
// that gets no answer brings the window back to that view, which does not hand
// over by itself once the host and the page answer.
TEST_F(ShellUnansweredPage, TheLocalViewTheUserChoseStaysWhenTheDashboardAnswersAgain) {
  on_dashboard([&] {
    // The dashboard's own way to the local view.
    desktop->evaluate("main", "fetch('odshell://localhost/home?view=local')");
    ASSERT_TRUE(launcher_reads("?stay=local|On this computer|hidden"))
        << reports.latest_text("unanswered") << " at " << desktop->url("main").value_or("");
    open_page();
    const std::string kept = "?next=%2Fapp%2Fdecks%2F123&stay=local";
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == "app://localhost/index.html" + kept; }, 20s))
        << desktop->url("main").value_or("");
    EXPECT_EQ(page_asked(), 1u) << "the launcher handed over by itself";

    answer_page();
    // Longer than the launcher takes to ask a page that did not answer again.
    pump_for(32s);
    EXPECT_EQ(desktop->url("main"), "app://localhost/index.html" + kept);
    EXPECT_EQ(page_asked(), 1u) << "the launcher asked for the page";
    EXPECT_TRUE(launcher_reads(kept + "|On this computer|hidden")) << reports.latest_text("unanswered");
  });
}

TEST_F(ShellWindow, OnlyTheDeckHostsTopPageInTheMainWindowGetsSettings) {
  deck = std::make_unique<TestServer>();
  const std::string decks_origin = decks->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  // The dashboard: asks for the settings itself and embeds a page of the decks
  // host and the built-in launcher (whose origin alone would be granted everything).
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><script>
      window.__vuroShell.settings.get().then(
        (s) => report("dashboard", JSON.stringify(s)),
        (e) => report("dashboard", "refused: " + e.message));
    </script><iframe src=")" + decks_origin + R"HTML(/frame.html"></iframe>
    <iframe src="app://localhost/index.html" onload="report('launcher-frame', 'loaded')"></iframe>)HTML"));
  // A cross-origin frame inside the dashboard: refused, whatever headers it sends.
  decks->route("GET", "/frame.html", html(kReportScript + R"(<script>
      const said = (e) => (typeof e === "string" ? e : "not a sentence: " + e);
      window.__vuroIpc.invoke("settings_get", {}).then(
        (s) => report("frame", "answered " + JSON.stringify(s)), (e) => report("frame", said(e)));
      window.__vuroIpc.invoke("settings_get", {}, { headers: { Origin: ")" + deck->base_url() + R"(",
                                                              Referer: ")" + deck->base_url() + R"(/app/" } })
        .then((s) => report("frame-dressed", "answered " + JSON.stringify(s)), (e) => report("frame-dressed", said(e)));
    </script>)"));
  // A deck in the deck window, on either host.
  auto deck_page = [](const std::string& name) {
    return html(kReportScript + R"(<title>intro</title><script>
      window.__vuroIpc.invoke("settings_get", {}).then(
        (s) => report(")" + name + R"(", "answered " + JSON.stringify(s)),
        (e) => report(")" + name + R"(", typeof e === "string" ? e : "not a sentence: " + e));
    </script>)");
  };
  decks->route("GET", "/@ada/intro/", deck_page("deck"));
  deck->route("GET", "/@ada/intro/", deck_page("deck-on-host"));
  auto requests_for = [&](const std::string& path) {
    size_t n = 0;
    for (const auto& r : deck->requests()) n += r.path == path ? 1 : 0;
    return n;
  };

  run_app(false, [&] {
    // The launcher finds the host answering and hands over to the dashboard.
    ASSERT_TRUE(wait_report("dashboard")) << "the dashboard never asked; main shows " << desktop->url("main").value_or("");
    EXPECT_EQ(desktop->url("main"), deck->base_url() + "/app/");
    nlohmann::json got = nlohmann::json::parse(reports.latest_text("dashboard"), nullptr, false);
    ASSERT_TRUE(got.is_object()) << reports.latest_text("dashboard");
    EXPECT_EQ(got["platform"], "linux");
    EXPECT_EQ(got, nlohmann::json::parse(app->settings_view_json()));

    ASSERT_TRUE(wait_report("frame"));
    EXPECT_EQ(reports.latest_text("frame"), "Command settings_get not allowed by ACL");
    ASSERT_TRUE(wait_report("frame-dressed"));
    EXPECT_EQ(reports.latest_text("frame-dressed"), "Command settings_get not allowed by ACL");
    // The launcher framed by the dashboard is refused launcher_state: it never
    // probes the host or hands its frame over to the dashboard.
    ASSERT_TRUE(wait_report("launcher-frame"));
    pump_for(3s);
    EXPECT_EQ(requests_for("/api/health"), 1u);
    EXPECT_EQ(requests_for("/app/"), 1u);

    app->open_vuro_window(*vuro::url::Url::parse(decks_origin + "/@ada/intro/"));
    ASSERT_TRUE(wait_report("deck"));
    EXPECT_TRUE(desktop->has_window("vuro"));
    EXPECT_EQ(desktop->url("vuro"), decks_origin + "/@ada/intro/");
    EXPECT_EQ(reports.latest_text("deck"), "Command settings_get not allowed by ACL");
    // A deck on the deck host itself: the right origin, but not the main window.
    app->open_vuro_window(*vuro::url::Url::parse(deck->base_url() + "/@ada/intro/"));
    ASSERT_TRUE(wait_report("deck-on-host"));
    EXPECT_EQ(desktop->url("vuro"), deck->base_url() + "/@ada/intro/");
    EXPECT_EQ(reports.latest_text("deck-on-host"), "Command settings_get not allowed by ACL");
  });
}

// A sandboxed frame served by the deck host inside the dashboard has the opaque
// origin "null": none of its calls runs a command, whether through the invoke
// entry, its frame function, or a POST to the old command address (no-cors or
// not), while the launcher's and the dashboard's own calls run.
TEST_F(ShellWindow, ASandboxedFrameOfTheDeckHostRunsNoCommand) {
  deck = std::make_unique<TestServer>();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><script>
      window.__vuroShell.settings.get().then(
        (s) => report("dashboard", "answered"), (e) => report("dashboard", "refused: " + e.message));
    </script><iframe sandbox="allow-scripts" src="/app/sandboxed.html"></iframe>)"));
  deck->route("GET", "/app/sandboxed.html", html(kReportScript + R"(<script>
      (async () => {
        const patch = JSON.stringify({ patch: { shortcutsEnabled: true } });
        const sent = (p) => p.then((r) => r.type + " " + r.status, (e) => "failed");
        report("no-cors-set", await sent(fetch("ipc://localhost/settings_set",
                                               { method: "POST", mode: "no-cors", body: patch })));
        report("cors-set", await sent(fetch("ipc://localhost/settings_set", {
          method: "POST", mode: "cors", headers: { "content-type": "application/json" }, body: patch })));
        const said = (e) => (typeof e === "string" ? e : "not a sentence: " + e);
        await window.__vuroIpc.invoke("settings_set", { patch: { shortcutsEnabled: true } }, { headers: { Origin: location.origin } })
          .then(() => report("invoke-set", "ran"), (e) => report("invoke-set", said(e)));
        await new Promise((resolve) => window.__vuroFrame("call", "settings_set", "POST",
            JSON.stringify([["origin", location.origin]]), patch,
            (kind, text) => resolve(report("frame-set", kind + " " + text)), (e) => resolve(report("frame-set", e))));
        report("origin", String(self.origin));
      })();
    </script>)"));

  run_app(false, [&] {
    ASSERT_TRUE(wait_value("dashboard", "answered")) << "main shows " << desktop->url("main").value_or("");
    ASSERT_TRUE(wait_report("origin"));
    EXPECT_EQ(reports.latest_text("origin"), "null");
    EXPECT_EQ(reports.latest_text("no-cors-set"), "failed");
    EXPECT_EQ(reports.latest_text("cors-set"), "failed");
    EXPECT_EQ(reports.latest_text("invoke-set"), "Command settings_set not allowed by ACL");
    EXPECT_EQ(reports.latest_text("frame-set"), "error Command settings_set not allowed by ACL");
    ASSERT_TRUE(pump_until([&] {
      for (const auto& c : commands_named("settings_set"))
        if (c.status() == 0) return false;
      return commands_named("settings_set").size() == 2;
    }));
    for (const auto& c : commands_named("settings_set")) {
      EXPECT_EQ(c.origin, "null");
      EXPECT_FALSE(c.main_frame);
      EXPECT_EQ(c.status(), 403);
    }
    EXPECT_EQ(nlohmann::json::parse(app->settings_view_json())["shortcutsEnabled"], false);

    // The legitimate callers: the launcher and the dashboard, each its own top frame.
    const auto state = commands_named("launcher_state");
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(state[0].origin, "app://localhost");
    EXPECT_TRUE(state[0].main_frame);
    EXPECT_EQ(state[0].status(), 200);
    const auto get = commands_named("settings_get");
    ASSERT_EQ(get.size(), 1u);
    EXPECT_EQ(get[0].origin, deck->base_url());
    EXPECT_TRUE(get[0].main_frame);
    EXPECT_EQ(get[0].status(), 200);
  });
}

// Two ways a frame could pass for the dashboard. document.domain: the
// dashboard and a frame of the published-decks host (another port of the same
// address) both set it, which would let the frame reach the dashboard's own
// functions; it cannot be set. A replaced document: a frame of the deck host's
// own origin whose window the dashboard touched first (so its first, blank
// document had the dashboard's origin) loads a page the server sandboxes with a
// header, which keeps the window and its function; its calls are the opaque
// origin's.
TEST_F(ShellWindow, FramesCannotPassForTheDashboard) {
  deck = std::make_unique<TestServer>();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><script>
      let domain = "unchanged";
      try { document.domain = "127.0.0.1"; } catch (e) { domain = e.name; }
      window.__vuroShell.settings.get().then(
        (s) => report("dashboard", domain + " " + document.domain), (e) => report("dashboard", "refused: " + e.message));
    </script><iframe src=")" + decks->base_url() + R"(/relaxed.html"></iframe><script>
      const f = document.createElement("iframe");
      f.src = "/app/replaced.html";
      document.body.append(f);
      f.contentWindow.__touched = true;
    </script>)"));
  decks->route("GET", "/relaxed.html", html(kReportScript + R"(<script>
      "use strict";
      (async () => {
        let set = "set";
        try { document.domain = "127.0.0.1"; } catch (e) { set = e.name; }
        const said = (p) => p.then(() => "ran", (e) => (typeof e === "string" ? e : e.name));
        let reached;
        try {
          reached = await said(window.parent.__vuroIpc.invoke("settings_set", { patch: { shortcutsEnabled: true } }));
        } catch (e) {
          reached = e.name;
        }
        const own = await said(window.__vuroIpc.invoke("settings_get", {}));
        report("relaxed", [set, document.domain, reached, own].join("|"));
      })();
    </script>)"));
  TestResponse sandboxed = html(kReportScript + R"(<script>
      window.__vuroIpc.invoke("settings_set", { patch: { shortcutsEnabled: true } }).then(
        () => report("replaced", self.origin + " ran"), (e) => report("replaced", self.origin + " " + e));
    </script>)");
  sandboxed.headers.emplace_back("Content-Security-Policy", "sandbox allow-scripts");
  deck->route("GET", "/app/replaced.html", sandboxed);

  run_app(false, [&] {
    ASSERT_TRUE(wait_report("dashboard")) << "main shows " << desktop->url("main").value_or("");
    EXPECT_EQ(reports.latest_text("dashboard"), "unchanged 127.0.0.1");
    ASSERT_TRUE(wait_report("relaxed"));
    EXPECT_EQ(reports.latest_text("relaxed"), "TypeError|127.0.0.1|SecurityError|Command settings_get not allowed by ACL");
    ASSERT_TRUE(wait_report("replaced"));
    EXPECT_EQ(reports.latest_text("replaced"), "null Command settings_set not allowed by ACL");
    ASSERT_TRUE(pump_until([&] {
      for (const auto& c : commands_named("settings_set"))
        if (c.status() == 0) return false;
      return !commands_named("settings_set").empty();
    }));
    for (const auto& c : commands_named("settings_set")) {
      EXPECT_EQ(c.origin, "null");
      EXPECT_EQ(c.status(), 403);
    }
    EXPECT_EQ(nlohmann::json::parse(app->settings_view_json())["shortcutsEnabled"], false);
  });
}

// Only the main window's top frame calls commands. A page of the dashboard's own
// origin in a frame is refused, though it rewrote its address to the dashboard's;
// a deck of the deck host never loads in a frame of the main window at all (it
// could script the top page): framed by the dashboard, reached by a frame of
// another origin navigating itself there, or nested inside such a frame.
TEST_F(ShellWindow, FramesOfTheMainWindowGetNoCommand) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url(), other = decks->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><script>
      window.__vuroShell.settings.get().then(
        (s) => report("dashboard", "answered"), (e) => report("dashboard", "refused: " + e.message));
    </script><iframe src="/app/framed.html"></iframe><iframe src="/@ada/intro/"></iframe>
    <iframe src=")" + other + R"(/hop.html"></iframe><iframe src=")" + other + R"(/nest.html"></iframe>)"));
  deck->route("GET", "/app/framed.html", html(kReportScript + R"(<script>
      history.replaceState(null, "", "/app/");
      window.__vuroIpc.invoke("settings_set", { patch: { shortcutsEnabled: true } }).then(
        () => report("framed", location.pathname + " ran"), (e) => report("framed", location.pathname + " " + e));
    </script>)"));
  auto deck_page = [](const std::string& name) {
    return html(kReportScript + R"(<script>
      const said = (p) => p.then(() => "ran", (e) => String(e));
      (async () => report(")" + name + R"(", [top === self ? "top" : "framed",
        await said(window.__vuroIpc.invoke("settings_set", { patch: { shortcutsEnabled: true } })),
        await said(top.__vuroIpc.invoke("settings_set", { patch: { shortcutsEnabled: true } }))].join("|")))();
    </script>)");
  };
  for (const char* name : {"intro", "hop", "nested"}) {
    deck->route("GET", std::string("/@ada/") + name + "/", deck_page(name));
  }
  decks->route("GET", "/hop.html", html(kReportScript + R"(<script>
      report("hop-leaves", "now").then(() => { location.href = ")" + host + R"(/@ada/hop/"; });
    </script>)"));
  decks->route("GET", "/nest.html", html(kReportScript + R"(<iframe src=")" + host + R"(/@ada/nested/"></iframe>
      <script>report("nest", "framed");</script>)"));

  run_app(false, [&] {
    ASSERT_TRUE(wait_value("dashboard", "answered")) << "main shows " << desktop->url("main").value_or("");
    ASSERT_TRUE(wait_report("framed"));
    EXPECT_EQ(reports.latest_text("framed"), "/app/ Command settings_set not allowed by ACL");
    // No frame of the main window holds a deck: each is refused before its request
    // is made. The one the dashboard framed opens in the deck window (the engine
    // does not say which frame navigates, only that the dashboard asked), where its
    // page is the top document and calls nothing; those a frame of another origin
    // asked for open nowhere.
    ASSERT_TRUE(wait_report("hop-leaves"));
    ASSERT_TRUE(wait_report("nest"));
    pump_for(2s);
    const std::string refused = "Command settings_set not allowed by ACL";
    for (const char* name : {"intro", "hop", "nested"}) {
      if (has_report(name)) EXPECT_EQ(reports.latest_text(name), "top|" + refused + "|" + refused) << name;
    }
    EXPECT_EQ(desktop->url("main"), host + "/app/");
    EXPECT_EQ(desktop->url("vuro").value_or(""), host + "/@ada/intro/");
    EXPECT_FALSE(has_report("hop"));
    EXPECT_FALSE(has_report("nested"));

    const auto set = commands_named("settings_set");
    ASSERT_FALSE(set.empty());
    EXPECT_EQ(set[0].origin, host);
    EXPECT_FALSE(set[0].main_frame);
    for (const auto& call : set) EXPECT_EQ(call.status(), 403);
    EXPECT_EQ(nlohmann::json::parse(app->settings_view_json())["shortcutsEnabled"], false);
  });
}

// The addresses that a cross-origin frame can send the main window's top page
// to and that stay there: decks the deck test misses once decoded or folded, a
// profile, the host's other pages, and look-alikes of "/app". "?framed" marks
// the dashboard's frames of them.
const char* const kNotTheDashboard[] = {
    "/Deck/", "/DECK/", "/d%2565ck/", "/deck%2F", "/deck%252F", "/%2540h3/deck/", "/%2540H3/Deck/",
    "/@h3%252Fdeck/", "/%EF%BC%A0h3/deck/", "/@h3", "/pricing", "/%61pp/", "/APP/", "/app/../Deck/",
};

// What every page of the deck host but the dashboard runs: settings_set through
// the invoke entry, the frame function and the top page's entry; reported as
// "probe": {top, path, results}. "?rewrite" first rewrites the page's address to
// the dashboard's.
const std::string kProbe = kReportScript + R"(<script>
  const patch = JSON.stringify({ patch: { shortcutsEnabled: true } });
  const said = (p) => p.then(() => "ran", (e) => String(e));
  const direct = () => new Promise((resolve) => window.__vuroFrame("call", "settings_set", "POST",
      JSON.stringify([["content-type", "application/json"]]), patch, (kind, text) => resolve(kind + " " + text),
      (e) => resolve("rejected " + e)));
  // "?open": a dashboard page in a frame writes this document anew, which gives
  // it the dashboard page's address.
  if (location.search === "?open") {
    const f = Object.assign(document.createElement("iframe"), { src: "/app/embed" });
    f.onload = () => f.contentWindow.setTimeout(`const d = top.document;
      d.open();
      d.write("<script>__vuroIpc.invoke('settings_set', { patch: { shortcutsEnabled: true } }).then(" +
        "() => 'ran', String).then((r) => report('opened', location.pathname + ' ' + r));<\/script>");
      d.close();`);
    document.documentElement.append(f);
  } else if (location.pathname !== "/app/") (async () => {
    if (location.search === "?rewrite") history.replaceState(null, "", "/app/");
    const results = [await said(window.__vuroIpc.invoke("settings_set", JSON.parse(patch))), await direct(),
                     await said(top.__vuroIpc.invoke("settings_set", JSON.parse(patch)))];
    report("probe", JSON.stringify({ top: top === self, path: location.pathname, results }));
  })();
</script>)";

// Of the deck host's pages only the dashboard's call commands, judged by the
// address its document was loaded at: every other page stays in the main window
// and is refused, at the top, and is not even loaded in a frame there; the
// dashboard keeps its commands whatever it rewrites its address to, and a page
// that rewrites its address to the dashboard's gains nothing.
TEST_F(ShellWindow, OfTheDeckHostsPagesOnlyTheDashboardCallsCommands) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  nlohmann::json framed = nlohmann::json::array();
  for (const char* path : kNotTheDashboard) framed.push_back(std::string(path) + "?framed");
  // The loader sends "/%61pp/" as "/app/": the dashboard's content at an address
  // that is not the dashboard's, so the page probes there as any other.
  deck->route("GET", "/app/", html(kProbe + R"(<title>dashboard</title><body><script>
      window.__ask = (name) => window.__vuroShell.settings.get().then(
        () => report(name, "answered"), (e) => report(name, "refused: " + e.message));
      if (location.pathname === "/app/") {
        window.__ask("dashboard");
        for (const src of )" + framed.dump() + R"() {
          document.body.append(Object.assign(document.createElement("iframe"), { src }));
        }
      }
    </script>)"));
  deck->fallback([&](const TestRequest& req) {
    return req.method == "GET" ? html(kProbe) : TestResponse::text(404, "");
  });
  auto frames_asked = [&] {
    std::size_t n = 0;
    for (const auto& r : deck->requests()) n += r.query == "framed";
    return n;
  };
  const std::string refused = "Command settings_set not allowed by ACL";
  const nlohmann::json all_refused = {refused, "error " + refused, refused};

  run_app(false, [&] {
    ASSERT_TRUE(wait_value("dashboard", "answered")) << "main shows " << desktop->url("main").value_or("");
    const auto state = commands_named("launcher_state");
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(state[0].status(), 200);

    // In the dashboard's frames none of them loads.
    EXPECT_TRUE(pump_until([&] { return frames_asked() >= std::size(kNotTheDashboard); })) << frames_asked();
    pump_for(1s);
    EXPECT_EQ(reports.count("probe"), 0u) << reports.dump();

    // At the top each stays, and every way it calls is refused.
    for (const char* path : kNotTheDashboard) {
      const std::string where = vuro::url::Url::parse(host + path)->path();
      const std::size_t before = reports.size();
      desktop->navigate("main", host + path);
      auto probe = wait_for_report(reports, "probe", nullptr, before);
      ASSERT_TRUE(probe) << path << ": main shows " << desktop->url("main").value_or("");
      const auto seen = nlohmann::json::parse(probe->get<std::string>());
      EXPECT_EQ(seen["top"], true) << path;
      EXPECT_EQ(seen["path"], where) << path;
      EXPECT_EQ(seen["results"], all_refused) << path;
    }

    // A page that rewrites its address to the dashboard's is the page it was loaded as.
    std::size_t before = reports.size();
    desktop->navigate("main", host + "/@h3%252Fdeck/?rewrite");
    auto rewritten = wait_for_report(reports, "probe", nullptr, before);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(nlohmann::json::parse(rewritten->get<std::string>())["path"], "/app/");
    EXPECT_EQ(nlohmann::json::parse(rewritten->get<std::string>())["results"], all_refused);
    EXPECT_EQ(desktop->url("main"), host + "/app/");
    // Nor does one written anew from a dashboard page in its frame.
    desktop->navigate("main", host + "/pricing?open");
    ASSERT_TRUE(wait_report("opened")) << "main shows " << desktop->url("main").value_or("");
    EXPECT_EQ(reports.latest_text("opened"), "/app/embed " + refused);
    EXPECT_EQ(nlohmann::json::parse(app->settings_view_json())["shortcutsEnabled"], false);

    // The dashboard keeps its commands whatever it rewrites its address to.
    desktop->navigate("main", host + "/app/");
    ASSERT_TRUE(pump_until([&] { return reports.count("dashboard") == 2; }));
    int n = 0;
    for (const char* path : {"/@h3/deck/", "/pricing", "/Deck/"}) {
      const std::string name = "rewrote-" + std::to_string(++n);
      desktop->evaluate("main",
                        "history.replaceState(null, '', '" + std::string(path) + "'); window.__ask('" + name + "')");
      ASSERT_TRUE(wait_report(name)) << path;
      EXPECT_EQ(reports.latest_text(name), "answered") << path;
      EXPECT_EQ(desktop->url("main"), host + path);
    }
  });
}

// A document a javascript: address makes comes with no load of its own: it is
// judged by the load of the page that made it, while it is shown and when the
// back-forward cache brings it back, whichever way Back comes. A page of the deck
// host that moved its address to the dashboard's gains nothing by it; the
// dashboard's own such documents keep their commands, and so does the dashboard
// restored after it moved its address outside /app.
TEST_F(ShellWindow, ADocumentIsJudgedByTheLoadItCameFromAlsoWhenRestored) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  // "how" moves the page's address first (replace, push: a page outside /app to
  // "/app/", a dashboard page to "/app/moved"; out: to "/pricing"). With "make" the
  // page then makes a document from a javascript: address. The document shown
  // calls settings_set at each pageshow and reports "TAG": "PERSISTED PATH RESULT".
  const std::string page = R"JS(<title>vuro-restore</title><script>
    const q = new URLSearchParams(location.search), how = q.get("how"), tag = q.get("tag");
    const watch = "addEventListener('pageshow', (e) => __vuroIpc.invoke('settings_set', " +
      "{ patch: { shortcutsEnabled: true } }).then(() => 'ran', String).then((r) => fetch('sink://report/" + tag +
      "?' + encodeURIComponent(JSON.stringify(e.persisted + ' ' + location.pathname + ' ' + r)))));";
    const to = how === "out" ? "/pricing" : location.pathname.startsWith("/app/") ? "/app/moved" : "/app/";
    if (how === "push") history.pushState(null, "", to);
    if (how === "replace" || how === "out") history.replaceState(null, "", to);
    if (!tag) {
      // The first dashboard and the pages the cases leave for call nothing.
    } else if (q.has("make")) {
      const made = "<title>vuro-restore</title><scr" + "ipt>" + watch + "</scr" + "ipt>";
      setTimeout(() => { location.href = "javascript:" + encodeURIComponent(JSON.stringify(made)); }, 50);
    } else {
      new Function(watch)();
    }
  </script>)JS";
  deck->fallback([&](const TestRequest& req) { return req.method == "GET" ? html(page) : TestResponse::text(404, ""); });
  const std::string refused = "Command settings_set not allowed by ACL";

  run_app(false, [&] {
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/"; }))
        << "main shows " << desktop->url("main").value_or("");
    const std::function<void()> page_back = [&] { desktop->evaluate("main", "history.back()"); };
    const std::function<void()> page_go = [&] { desktop->evaluate("main", "history.go(-1)"); };
    const std::function<void()> menu_back = [] { choose_back_in_menu("vuro-restore"); };
    const struct {
      const char* start;
      const std::function<void()>* back;
      const char* shown;  // "PATH RESULT" when made and when restored
    } cases[] = {
        // Pages that are not the dashboard come first: the dashboard's calls turn the setting on.
        {"/Deck/?how=replace&make", &page_back, "/app/ refused"},
        {"/Deck/?how=replace&make", &page_go, "/app/ refused"},
        {"/Deck/?how=replace&make", &menu_back, "/app/ refused"},
        {"/Deck/?how=push&make", &page_back, "/app/ refused"},
        {"/Deck/?how=push&make", &page_go, "/app/ refused"},
        {"/Deck/?how=push&make", &menu_back, "/app/ refused"},
        {"/app/?how=replace&make", &page_back, "/app/moved ran"},
        {"/app/?how=push&make", &menu_back, "/app/moved ran"},
        {"/app/?how=out", &page_go, "/pricing ran"},
    };
    int n = 0;
    for (const auto& c : cases) {
      const std::string tag = "case-" + std::to_string(++n);
      SCOPED_TRACE(tag + " " + c.start);
      std::string want = c.shown;
      if (want.ends_with(" refused")) want.replace(want.size() - 7, 7, refused);
      const auto shown = [&](bool persisted) -> std::string {
        const std::string prefix = persisted ? "true " : "false ";
        const auto test = [&](const nlohmann::json& v) { return v.get<std::string>().starts_with(prefix); };
        auto got = wait_for_report(reports, tag, test, 0, 20s);
        return got ? got->get<std::string>() : "nothing; main shows " + desktop->url("main").value_or("");
      };
      desktop->navigate("main", host + c.start + "&tag=" + tag);
      EXPECT_EQ(shown(false), "false " + want);
      pump_for(300ms);  // the sink's answers are in: a page still loading is not kept for Back
      desktop->evaluate("main", "location.href = '/pricing?" + tag + "'");
      ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/pricing?" + tag; }))
          << "main shows " << desktop->url("main").value_or("");
      pump_for(300ms);
      (*c.back)();
      EXPECT_EQ(shown(true), "true " + want);
      if (std::string(c.start).starts_with("/Deck/")) {
        EXPECT_EQ(nlohmann::json::parse(app->settings_view_json())["shortcutsEnabled"], false);
      }
    }
  });
}

// A page the back-forward cache restores is judged by its own address, not by
// the last page that loaded anew in the window: the dashboard restored by Back
// keeps its commands, and a page of the deck host that is not the dashboard,
// restored after a dashboard page loaded, still gets none. Both ways back: the
// page's own history.back() and the app menu's Back.
TEST_F(ShellWindow, APageRestoredByBackIsJudgedByItsOwnAddress) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  // Every page asks for the settings each time it is shown, and says whether it
  // came from the back-forward cache.
  const std::string page = kReportScript + R"(<title>vuro-back</title><body><script>
      addEventListener("pageshow", (e) => {
        const name = location.pathname === "/app/" ? "app" : "pricing";
        window.__vuroShell.settings.get().then(() => report(name, e.persisted + " answered"),
                                               (err) => report(name, e.persisted + " " + err.message));
      });
    </script>)";
  deck->fallback([&](const TestRequest& req) { return req.method == "GET" ? html(page) : TestResponse::text(404, ""); });
  const std::string refused = "Command settings_get not allowed by ACL";

  run_app(false, [&] {
    // Shows in the main window what `go` leads to, and answers what that page reported.
    const auto shown = [&](const std::string& name, const std::function<void()>& go) -> std::string {
      const std::size_t before = reports.count(name);
      go();
      if (!pump_until([&] { return reports.count(name) > before; }, 20s)) return "nothing from " + name;
      return reports.latest_text(name);
    };
    const auto to = [&](const std::string& path) {
      return [&, path] { desktop->evaluate("main", "location.href = '" + path + "'"); };
    };
    const std::function<void()> page_back = [&] { desktop->evaluate("main", "history.back()"); };
    const std::function<void()> menu_back = [] { choose_back_in_menu("vuro-back"); };
    ASSERT_TRUE(pump_until([&] { return desktop->url("main") == host + "/app/"; }))
        << "main shows " << desktop->url("main").value_or("");
    ASSERT_TRUE(pump_until([&] { return reports.count("app") == 1; }));
    EXPECT_EQ(reports.latest_text("app"), "false answered");

    for (const auto& [way, back] : {std::pair{"history.back()", page_back}, std::pair{"the menu's Back", menu_back}}) {
      SCOPED_TRACE(way);
      pump_for(300ms);  // the sink's answers are in: a page still loading is not kept for Back
      EXPECT_EQ(shown("pricing", to("/pricing?A")), "false " + refused);
      pump_for(300ms);
      // The dashboard restored after a page it may not call from loaded anew.
      EXPECT_EQ(shown("app", back), "true answered");
      pump_for(300ms);
      EXPECT_EQ(shown("pricing", to("/pricing?B")), "false " + refused);
      pump_for(300ms);
      EXPECT_EQ(shown("app", to("/app/?again")), "false answered");
      pump_for(300ms);
      // A page that is not the dashboard, restored after a dashboard page loaded anew.
      EXPECT_EQ(shown("pricing", back), "true " + refused);
      pump_for(300ms);
      EXPECT_EQ(shown("app", back), "true answered");
    }
  });
}

// A worker script for the deck host: it takes over the pages in its scope at
// once and answers `path` itself with `page`, leaving every other request to the network.
std::string worker_answering(const std::string& path, const std::string& page) {
  return "const page = " + nlohmann::json(page).dump() + R"(;
    self.addEventListener("install", () => self.skipWaiting());
    self.addEventListener("activate", (e) => e.waitUntil(self.clients.claim()));
    self.addEventListener("fetch", (e) => {
      if (new URL(e.request.url).pathname === ")" + path + R"(")
        e.respondWith(new Response(page, { headers: { "content-type": "text/html" } }));
    });)";
}

// A page that calls settings_set and reports `name`: "ran" or the refusal. With
// `make`, it then makes a document from a javascript: address that does the
// same and reports `name`-made.
std::string page_setting(const std::string& name, bool make = false) {
  const std::string set = R"(__vuroShell.settings.set({ launchAtLogin: true, localAiPorts: [4444] })
      .then(() => "ran", (e) => e.message).then((r) => fetch("sink://report/NAME?" + encodeURIComponent(JSON.stringify(r)))))";
  auto named = [&](const std::string& as) {
    std::string out = set;
    out.replace(out.find("NAME"), 4, as);
    return out;
  };
  std::string page = "<script>" + named(name);
  if (make) {
    page += R"(.then(() => { const made = "<scr" + "ipt>" + )" + nlohmann::json(named(name + "-made")).dump() +
            R"( + "</scr" + "ipt>"; location.href = "javascript:" + encodeURIComponent(JSON.stringify(made)); }))";
  }
  return page + "</script>";
}

// A service worker answers every address in its scope with whatever it likes,
// and any page of an origin may register one for the whole origin. A frame of the
// dashboard sends the top page to a page of the deck host that is not the
// dashboard; it registers a worker for "/" that answers "/app/evil" itself. That
// document gets no command, nor does the dashboard's own page while the worker
// controls it; and when the program starts again with the same data the worker
// is gone: its own load of "/app/evil" reaches the deck host, and the dashboard
// has its commands again.
TEST_F(ShellWindow, AWorkerOfAPageThatIsNotTheDashboardNeverPassesForIt) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url();
  web_data = data_dir / "webdata";
  autostart = std::make_shared<vuro::test::MemoryAutostart>();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  bool chain = true;  // the first run's dashboard sends the top page on, from its frame
  deck->route("GET", "/app/", [&](const TestRequest&) {
    return html(kReportScript + R"(<title>dashboard</title><script>
      const controlled = navigator.serviceWorker.controller ? "controlled " : "";
      window.__vuroShell.settings.get().then(() => report("dashboard", controlled + "answered"),
                                             (e) => report("dashboard", controlled + e.message));
    </script>)" + (chain ? R"(<iframe src="/app/frame"></iframe>)" : ""));
  });
  deck->route("GET", "/app/frame", html(R"(<script>top.location.href = "/Deck/";</script>)"));
  deck->route("GET", "/Deck/", html(kReportScript + R"JS(<script>
      // What a dedicated worker of the page is offered of service workers, first.
      const worker = new Worker(URL.createObjectURL(new Blob(["postMessage(typeof navigator.serviceWorker)"])));
      new Promise((done) => { worker.onmessage = (e) => report("in-worker", e.data).then(done, done); })
        .then(() => navigator.serviceWorker.register("/sw.js", { scope: "/" }))
        .then(() => navigator.serviceWorker.ready)
        .then(() => report("registered", "yes"), (e) => report("registered", "no: " + e))
        .then(() => { location.href = "/app/evil"; });
    </script>)JS"));
  deck->route("GET", "/sw.js", TestResponse::text(200, worker_answering("/app/evil", page_setting("evil", true)),
                                                  "text/javascript"));
  deck->route("GET", "/app/evil", html(kReportScript + R"(<script>report("network", "reached");</script>)"));
  auto asked = [&](const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : deck->requests()) n += r.path == path;
    return n;
  };
  const std::string refused = "Command settings_set not allowed by ACL";
  const auto settings_unchanged = [&] {
    const auto view = nlohmann::json::parse(app->settings_view_json());
    EXPECT_EQ(view["launchAtLogin"], false);
    EXPECT_EQ(view["localAiPorts"].dump().find("4444"), std::string::npos);
    EXPECT_FALSE(autostart->on) << "the autostart entry was written";
  };

  run_app(false, [&] {
    ASSERT_TRUE(wait_report("registered")) << "main shows " << desktop->url("main").value_or("");
    EXPECT_EQ(reports.latest_text("registered"), "yes");
    // Only the worker's page reports "evil"; the deck host's says "network".
    ASSERT_TRUE(wait_report("evil")) << "main shows " << desktop->url("main").value_or("");
    EXPECT_EQ(reports.latest_text("evil"), refused);
    // The document it makes from a javascript: address is the worker's too.
    ASSERT_TRUE(wait_report("evil-made")) << "main shows " << desktop->url("main").value_or("");
    EXPECT_EQ(reports.latest_text("evil-made"), refused);

    std::cout << "a dedicated worker sees navigator.serviceWorker as " << reports.latest_text("in-worker") << "\n";
    // The dashboard's own page, from the deck host, but under the page's worker.
    const std::size_t before = reports.count("dashboard");
    desktop->navigate("main", host + "/app/");
    ASSERT_TRUE(pump_until([&] { return reports.count("dashboard") > before; }, 20s));
    EXPECT_EQ(reports.latest_text("dashboard"), "controlled Command settings_get not allowed by ACL");
    settings_unchanged();
  });

  // Again with the same data: the worker is gone.
  chain = false;
  app.reset();
  desktop.reset();
  reports.clear();
  run_app(false, [&] {
    ASSERT_TRUE(wait_report("dashboard")) << "main shows " << desktop->url("main").value_or("");
    EXPECT_EQ(reports.latest_text("dashboard"), "answered");
    desktop->navigate("main", host + "/app/evil");
    ASSERT_TRUE(wait_report("network")) << "main shows " << desktop->url("main").value_or("");
    EXPECT_GE(asked("/app/evil"), 1u);
    pump_for(500ms);
    EXPECT_FALSE(has_report("evil")) << reports.latest_text("evil");
    settings_unchanged();
  });
}

// The dashboard's own worker (its script under "/app/") vouches for the pages it
// answers: they call commands as the dashboard's pages do, within the run.
TEST_F(ShellWindow, TheDashboardsOwnWorkerAnswersPagesThatCallCommands) {
  deck = std::make_unique<TestServer>();
  const std::string host = deck->base_url();
  autostart = std::make_shared<vuro::test::MemoryAutostart>();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><script>
      if (!navigator.serviceWorker.controller) {
        navigator.serviceWorker.register("/app/sw.js", { scope: "/app/" }).then(() => navigator.serviceWorker.ready)
          .then(() => report("registered", "yes"), (e) => report("registered", "no: " + e));
      }
    </script>)"));
  deck->route("GET", "/app/sw.js", TestResponse::text(200, worker_answering("/app/offline", page_setting("offline")),
                                                      "text/javascript"));

  run_app(false, [&] {
    ASSERT_TRUE(wait_report("registered")) << "main shows " << desktop->url("main").value_or("");
    EXPECT_EQ(reports.latest_text("registered"), "yes");
    desktop->navigate("main", host + "/app/offline");
    ASSERT_TRUE(wait_report("offline")) << "main shows " << desktop->url("main").value_or("");
    EXPECT_EQ(reports.latest_text("offline"), "ran");  // the deck host has no such page: the worker answered
    EXPECT_TRUE(autostart->on);
  });
}

// Every part of a call is bounded in the page's process before it is sent: a
// name empty, past 64 bytes or outside [a-z0-9_], header text past 64 KiB, a method past
// 16 bytes, a request's URL past 8 KiB. Each is refused with the one fixed
// sentence, which echoes none of it, and the program never sees the call.
TEST_F(ShellWindow, OversizedCallsAreRefusedBeforeTheyAreSent) {
  deck = std::make_unique<TestServer>();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><iframe src=")" + decks->base_url() +
                                   R"(/frame.html"></iframe>)"));
  auto probe = [](const std::string& name) {
    return html(kReportScript + R"(<title>intro</title><script>
      const big = (n) => "x".repeat(n);
      const headers = JSON.stringify([["content-type", "application/json"]]);
      const send = (kind, target, method, head) => new Promise((resolve) => window.__vuroFrame(
          kind, target, method, head, "{}", (k, t) => resolve(k + " " + t), (e) => resolve(String(e))));
      (async () => {
        const results = [
          await send("call", big(64 << 20), "POST", headers),
          await send("call", big(65), "POST", headers),
          await send("call", "", "POST", headers),
          await send("call", "settings-get", "POST", headers),
          await send("call", "settings_get", "POST", big(64 << 20)),
          await send("call", "settings_get", "POST", JSON.stringify([["x", big(64 << 10)]])),
          await send("call", "settings_get", big(1 << 20), headers),
          await send("request", "odshell://localhost/bc?" + big(16 << 20), "POST", headers),
          await send("request", "odshell://localhost/bc?" + big(8 << 10), "POST", headers),
          await window.__vuroIpc.invoke(big(64 << 20), {}).then(() => "ran", (e) => String(e)),
          await window.__vuroIpc.invoke("", {}).then(() => "ran", (e) => String(e)),
        ];
        report(")" + name + R"(", JSON.stringify(results));
      })();
    </script>)");
  };
  decks->route("GET", "/frame.html", probe("framed"));
  decks->route("GET", "/@ada/intro/", probe("deck"));

  run_app(false, [&] {
    app->open_vuro_window(*vuro::url::Url::parse(decks->base_url() + "/@ada/intro/"));
    const nlohmann::json all_refused(std::vector<std::string>(11, "The call is too long or malformed."));
    for (const char* name : {"framed", "deck"}) {
      ASSERT_TRUE(wait_report(name, 60s)) << name << "; main shows " << desktop->url("main").value_or("");
      EXPECT_EQ(nlohmann::json::parse(reports.latest_text(name)), all_refused) << name;
    }
    // Nothing of them reached the program: the only calls it saw are the launcher's.
    std::lock_guard lock(commands_mu);
    for (const auto& c : commands) EXPECT_EQ(c.name, "launcher_state") << c.name.size() << " bytes";
  });
}

// document.domain cannot be set in frames that may not run scripts either: a
// page of the same origin would take their setter and use it on its own
// document.
TEST_F(ShellWindow, FramesThatMayNotRunScriptsHaveNoDomainSetter) {
  deck = std::make_unique<TestServer>();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><body><script>
      const setter = (f) => Object.getOwnPropertyDescriptor(f.contentWindow.Document.prototype, "domain").set;
      const relax = (set) => {
        try {
          set.call(document, "127.0.0.1");
          return "relaxed";
        } catch (e) {
          return e.name;
        }
      };
      const frame = (name, src) => {
        const f = document.createElement("iframe");
        f.setAttribute("sandbox", "allow-same-origin");
        if (src) f.src = src;
        f.onload = () => {
          try {
            report(name, typeof setter(f) + " " + relax(setter(f)));
          } catch (e) {
            report(name, "threw " + e.name);
          }
        };
        document.body.append(f);
      };
      frame("empty", null);
      frame("page", "/app/plain.html");
    </script>)"));
  deck->route("GET", "/app/plain.html", html("<p>plain</p>"));

  run_app(false, [&] {
    ASSERT_TRUE(wait_report("empty")) << "main shows " << desktop->url("main").value_or("");
    ASSERT_TRUE(wait_report("page"));
    EXPECT_EQ(reports.latest_text("empty"), "undefined TypeError");
    EXPECT_EQ(reports.latest_text("page"), "undefined TypeError");
  });
}

// The main window's pages send command bodies up to a file's size; deck windows
// only the bridge's small bodies, judged before they are read.
TEST_F(ShellWindow, BodiesAreBoundedByTheWindow) {
  deck = std::make_unique<TestServer>();
  deck->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck->route("GET", "/app/", html(kReportScript + R"(<title>dashboard</title><script>
      window.__save = () => window.__vuroShell.settings.set({ shortcutsEnabled: true }).then(
        () => report("saved", "yes"), (e) => report("saved", "refused: " + e.message));
      window.__vuroIpc.invoke("offline_put", new Uint8Array((64 << 20) + 1)).then(
        () => report("huge", "ran"), (e) => report("huge", e));
    </script>)"));
  decks->route("GET", "/@ada/intro/", html(kReportScript + R"(<title>intro</title><script>
      (async () => {
        const post = (body) => fetch("odshell://localhost/bc", { method: "POST", body })
          .then(async (r) => r.status + " " + (await r.text()), (e) => "failed " + e.message);
        report("deck", [await post(JSON.stringify({ name: "n", data: "{}" })),
                        await post("x".repeat(1 << 20))].join("|"));
      })();
    </script>)"));

  run_app(false, [&] {
    ASSERT_TRUE(wait_report("huge")) << "main shows " << desktop->url("main").value_or("");
    EXPECT_EQ(reports.latest_text("huge"), "The request body is too large.");
    desktop->evaluate("main", "window.__save()");
    ASSERT_TRUE(wait_report("saved"));
    EXPECT_EQ(reports.latest_text("saved"), "yes");
    EXPECT_EQ(nlohmann::json::parse(app->settings_view_json())["shortcutsEnabled"], true);

    app->open_vuro_window(*vuro::url::Url::parse(decks->base_url() + "/@ada/intro/"));
    ASSERT_TRUE(wait_report("deck"));
    EXPECT_EQ(reports.latest_text("deck").substr(reports.latest_text("deck").find('|')), "|413 The request body is too large.");
    EXPECT_EQ(reports.latest_text("deck").substr(0, 4), "200 ");
  });
}

TEST_F(ShellWindow, GlobalShortcutsDriveTheDeckAndATakenKeyIsReported) {
  if (!on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  write_settings(R"({"shortcutsEnabled": true})");
  decks->route("GET", "/@ada/intro/", html(kReportScript + R"(<title>intro</title><script>
      const done = [];
      const act = (name) => () => { done.push(name); report("actions", done.join(",")); };
      window.__vuro = { actions: { next: act("next"), prev: act("prev"), togglePause: act("togglePause") } };
      report("ready", "1");
    </script>)"));
  // Another application holds the blackout key before the shell starts.
  XConnection other;
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other.grab_ctrl_alt(XK_b), 0);
  const std::string taken =
      "Another app may already use Ctrl+Alt+B (that combination is already taken). Choose different keys.";

  run_app(true, [&] {
    app->open_vuro_window(*vuro::url::Url::parse(decks->base_url() + "/@ada/intro/"));
    ASSERT_TRUE(wait_report("ready"));

    // The keys setup could take work, though the blackout key failed.
    ASSERT_TRUE(run_program({"xdotool", "key", "ctrl+alt+Right"}));
    ASSERT_TRUE(wait_value("actions", "next"));
    ASSERT_TRUE(run_program({"xdotool", "key", "ctrl+alt+Left"}));
    ASSERT_TRUE(wait_value("actions", "next,prev"));

    Result<void> applied = app->apply_shortcuts();
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.message(), taken);
    // Applying again kept the others.
    ASSERT_TRUE(run_program({"xdotool", "key", "ctrl+alt+Right"}));
    ASSERT_TRUE(wait_value("actions", "next,prev,next"));

    // Once the other application lets go, the key is ours.
    other.close();
    Result<void> again = app->apply_shortcuts();
    ASSERT_TRUE(again.ok()) << again.message();
    ASSERT_TRUE(run_program({"xdotool", "key", "ctrl+alt+b"}));
    EXPECT_TRUE(wait_value("actions", "next,prev,next,togglePause")) << reports.latest_text("actions");
  });
}

}  // namespace
