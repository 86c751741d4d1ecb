// The presenting bridge and the share window on the real GTK/WebKit desktop, in
// this process: a deck in the deck window opens its share window through
// window.open, closing either window tells or closes the other, BroadcastChannel
// reaches the other window from a sandboxed deck, and the app menu sizes the
// share window. The published-decks host is a loopback test server; pages POST
// what they saw to its /report. Needs a display (run under xvfb-run, no window
// manager); without one every test skips.

#include <gdk/gdk.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/share_window.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "app/app.hpp"
#include "app/menu.hpp"
#include "support/test_server.hpp"
#include "url/url.hpp"
#include "window_support.hpp"

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using vuro::desktop::Geometry;
using namespace vuro::test;

namespace {

// A window's place and size, comparable and printable.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};
void PrintTo(const Box& b, std::ostream* os) { *os << b.width << "x" << b.height << "+" << b.x << "+" << b.y; }
std::optional<Box> box(const std::optional<Geometry>& g) {
  if (!g) return std::nullopt;
  return Box{g->x, g->y, g->width, g->height};
}

bool has_menu_bar(GtkWindow* window) {
  bool found = false;
  walk_widgets(GTK_WIDGET(window), [&](GtkWidget* w) { found = found || GTK_IS_MENU_BAR(w); });
  return found;
}

unsigned long xid_of(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (!surface || !GDK_IS_X11_WINDOW(surface)) return 0;
  return gdk_x11_window_get_xid(surface);
}

// What the X server says about a top-level window, read over a connection of
// our own as xwininfo and xprop would (no window manager reparents it).
class XProbe : public XConnection {
 public:
  struct Info {
    Box geometry;  // position on the root window and size
    bool viewable = false;
  };
  // None when the window does not exist (any more).
  std::optional<Info> info(unsigned long window) {
    XWindowAttributes a{};
    Window child = 0;
    int x = 0, y = 0;
    bool good = guarded([&] {
      if (!XGetWindowAttributes(display(), window, &a)) return false;
      return XTranslateCoordinates(display(), window, a.root, 0, 0, &x, &y, &child) != 0;
    });
    if (!good) return std::nullopt;
    return Info{{x, y, a.width, a.height}, a.map_state == IsViewable};
  }

  // The five fields of _MOTIF_WM_HINTS (flags, functions, decorations, input
  // mode, status); none when the property is not set.
  std::optional<std::vector<long>> motif_hints(unsigned long window) {
    Atom hints = XInternAtom(display(), "_MOTIF_WM_HINTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool good = guarded([&] {
      return XGetWindowProperty(display(), window, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &after,
                                &data) == Success;
    });
    std::optional<std::vector<long>> out;
    if (good && data && format == 32) {
      const long* values = reinterpret_cast<const long*>(data);
      out.emplace(values, values + count);
    }
    if (data) XFree(data);
    return out;
  }

  // WM_PROTOCOLS / WM_DELETE_WINDOW, as a window manager's close button sends it.
  bool request_close(unsigned long window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display(), "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display(), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    return guarded([&] { return XSendEvent(display(), window, False, NoEventMask, &e) != 0; });
  }
};

// What every test page runs first: report(k, v) POSTs {"k","v"} to the page's
// own server; until(test) polls; __t holds what the tests call by evaluation.
const char* const kPrelude = R"JS(
  const shell = window.__vuroShell;
  function report(k, v) {
    return fetch("/report", { method: "POST", mode: "no-cors", body: JSON.stringify({ k, v: v === undefined ? null : v }) })
      .catch(() => {});
  }
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function until(test, ms = 20000) {
    const end = Date.now() + ms;
    while (!test()) {
      if (Date.now() > end) return false;
      await sleep(50);
    }
    return true;
  }
  let share = null;
  function openShare(url) {
    share = window.open(url, "vuro-projector-1");
    return share;
  }
  const state = () => ({ shareOpen: shell.shareOpen, closed: share ? share.closed : null });
  // A bridge command sent by hand, with its answer.
  const ask = (cmd) => fetch("odshell://localhost/" + cmd).then((r) => r.json(), (e) => ({ failed: String(e) }));
  window.__t = { report, until, openShare, state, ask };
  report("loaded", { shell: !!shell, isShare: !!(shell && shell.isShare), href: location.href, origin: String(self.origin),
                     nativeChannel: /\[native code\]/.test(Function.prototype.toString.call(window.BroadcastChannel)) });
)JS";

std::string deck_page(const std::string& script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Intro deck</title></head>"
         "<body style=\"margin:0\"><div class=\"vuro-stage\">slides</div><script>" +
         std::string(kPrelude) + script + "</script></body></html>";
}

// A shell (GtkDesktop + App) in a temporary data folder with both hosts on
// loopback servers, its app menu wired as the program wires it, and the deck
// "@ada/intro" on the published-decks host. Pages report to POST /report.
class BridgeWindow : public ShellOnDesktop {
 protected:
  // The main loop runs half a second after the windows close, so that bridge
  // requests still in flight finish before the shell goes.
  BridgeWindow() : ShellOnDesktop("vuro-bridgewin", 500ms) {}

  void SetUp() override {
    ShellOnDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    vuro_host = std::make_unique<TestServer>();
    decks = std::make_unique<TestServer>();
    decks->route("POST", "/report", [this](const TestRequest& req) {
      json value = json::parse(req.body, nullptr, false);
      if (value.is_object() && value.contains("k") && value["k"].is_string()) {
        reports.add(value["k"].get<std::string>(), value["v"]);
      }
      TestResponse r = TestResponse::text(204, "");
      r.headers = {{"Access-Control-Allow-Origin", "*"}};
      return r;
    });
    decks->fallback([this](const TestRequest& req) {
      std::lock_guard lock(mutex);
      if (req.method != "GET" || req.path != "/@ada/intro/" || page.empty()) return TestResponse::text(404, "no deck");
      TestResponse r = TestResponse::text(200, page, "text/html; charset=utf-8");
      r.headers = page_headers;
      r.headers.push_back({"Cache-Control", "no-store"});
      return r;
    });
    deck_url = decks->base_url() + "/@ada/intro/";

    make_desktop();
    ASSERT_NE(gdk_display_get_default(), nullptr);
    make_app(app_options(vuro_host->base_url(), decks->base_url()));
    app->settings().load(data_dir / "settings.json");
    // As setup does, without building the main window (one web view less).
    desktop->set_menu(vuro::app::app_menu(), [this](const std::string& id) { vuro::app::on_app_menu_event(*app, id); });
  }

  void TearDown() override {
    ShellOnDesktop::TearDown();
    decks.reset();
    vuro_host.reset();
  }

  void serve_deck(const std::string& script, vuro::test::HeaderList headers = {}) {
    std::lock_guard lock(mutex);
    page = deck_page(script);
    page_headers = std::move(headers);
  }

  // Opens the deck in the deck window as the launcher or a deep link would.
  void open_deck() { app->open_vuro_window(*vuro::url::Url::parse(deck_url)); }

  // The first report named k after `after` (an index into all reports) that
  // satisfies test; none when the time runs out. `at` receives its index.
  std::optional<json> wait_report(const std::string& k, const std::function<bool(const json&)>& test = nullptr,
                                  std::size_t after = 0, std::size_t* at = nullptr) {
    auto found = wait_for_report(reports, k, test, after, kPageWait, at);
    if (!found) ADD_FAILURE() << "no report " << k << "; reports so far:\n" << all_reports();
    return found;
  }

  std::size_t report_count(const std::string& k = "") const { return reports.count(k); }
  std::string all_reports() const { return reports.dump(); }

  // Opens the deck, which opens its share window on load, and waits for both
  // pages; returns the two top-level windows (deck first).
  std::pair<GtkWindow*, GtkWindow*> open_deck_with_share() {
    open_deck();
    EXPECT_TRUE(wait_report("loaded", [](const json& v) { return v.value("isShare", false); }));
    GtkWindow* deck = nullptr;
    GtkWindow* shared = nullptr;
    // The deck page's title reaches the deck window through the bridge.
    EXPECT_TRUE(pump_until([&] {
      deck = toplevel_titled("Intro deck");
      shared = toplevel_titled(std::string(vuro::bridge::kShareTitle));
      return deck && shared;
    })) << "windows: deck " << deck << ", share " << shared;
    return {deck, shared};
  }

  std::unique_ptr<TestServer> vuro_host;
  std::unique_ptr<TestServer> decks;
  std::string deck_url;

  std::mutex mutex;  // guards the page the server threads serve
  std::string page;
  vuro::test::HeaderList page_headers;
  JsonReports reports;
};

TEST_F(BridgeWindow, DeckOpensFramelessShareWindowOfItsOwnDeckOnly) {
  serve_deck(R"JS(
    if (shell.isShare) {
      report("share-page", { href: location.href, w: innerWidth, h: innerHeight });
    } else {
      (async () => {
        // Another handle, another slug, and this deck's path on the other host.
        const refused = [];
        for (const url of [new URL("/@bob/intro/?projector", location.href).href,
                           new URL("/@ada/outro/?projector", location.href).href,
                           shell.vuroHost + "/@ada/intro/?projector"]) {
          const h = openShare(url);
          const optimistic = h.closed === false && shell.shareOpen === true;
          const turned = await until(() => h.closed);
          refused.push({ url, optimistic, turned, shareOpen: shell.shareOpen });
        }
        report("refusals", refused);
      })();
    }
  )JS");
  open_deck();

  auto refusals = wait_report("refusals");
  ASSERT_TRUE(refusals);
  ASSERT_EQ(refusals->size(), 3u) << refusals->dump();
  for (const auto& r : *refusals) {
    EXPECT_EQ(r.value("optimistic", false), true) << r.dump();
    EXPECT_EQ(r.value("turned", false), true) << "the page never learnt of the refusal: " << r.dump();
    EXPECT_EQ(r.value("shareOpen", true), false) << r.dump();
  }
  // The answer is given only after the decision, so no window was built for any.
  EXPECT_EQ(desktop->labels(), std::vector<std::string>{"vuro"});

  desktop->evaluate("vuro", "__t.openShare(location.href + '?projector')");
  auto share_page = wait_report("share-page");
  ASSERT_TRUE(share_page);
  EXPECT_EQ((*share_page)["href"], deck_url + "?projector");
  EXPECT_EQ(desktop->url("share"), deck_url + "?projector");
  auto loaded = wait_report("loaded", [](const json& v) { return v.value("isShare", false); });
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], deck_url + "?projector");
  // A page of an ordinary origin keeps the browser's own BroadcastChannel.
  EXPECT_EQ((*loaded)["nativeChannel"], true);

  GtkWindow* deck = nullptr;
  GtkWindow* shared = nullptr;
  ASSERT_TRUE(pump_until([&] {
    deck = toplevel_titled("Intro deck");
    shared = toplevel_titled(std::string(vuro::bridge::kShareTitle));
    return deck && shared;
  }));

  // 1280 x 720, centred on the work area, no frame and no menu bar.
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  const Box expected{area.x + (area.width - 1280) / 2, area.y + (area.height - 720) / 2, 1280, 720};
  EXPECT_TRUE(pump_until([&] { return box(desktop->geometry("share")) == expected; }, 10s));
  EXPECT_EQ(box(desktop->geometry("share")), expected);
  EXPECT_EQ((*share_page)["w"], 1280);
  EXPECT_EQ((*share_page)["h"], 720);
  EXPECT_FALSE(gtk_window_get_decorated(shared));
  EXPECT_TRUE(gtk_window_get_decorated(deck));
  EXPECT_FALSE(has_menu_bar(shared));
  EXPECT_TRUE(has_menu_bar(deck));

  XProbe x;
  ASSERT_TRUE(x.ok());
  ASSERT_NE(xid_of(shared), 0u);
  gdk_display_sync(gdk_display_get_default());
  auto on_screen = x.info(xid_of(shared));
  ASSERT_TRUE(on_screen);
  EXPECT_TRUE(on_screen->viewable);
  EXPECT_EQ(on_screen->geometry, expected);
  // Window managers read "no decorations" from _MOTIF_WM_HINTS: flag 2 set, decorations 0.
  auto hints = x.motif_hints(xid_of(shared));
  ASSERT_TRUE(hints) << "the share window sets no _MOTIF_WM_HINTS";
  ASSERT_GE(hints->size(), 3u);
  EXPECT_NE((*hints)[0] & 2, 0);
  EXPECT_EQ((*hints)[2], 0);
  auto deck_hints = x.motif_hints(xid_of(deck));
  EXPECT_TRUE(!deck_hints || deck_hints->size() < 3 || ((*deck_hints)[0] & 2) == 0 || (*deck_hints)[2] != 0);

  // The deck page counts its share window as open; a further share-open, even
  // for another deck, only brings that window forward: nothing new, no navigation.
  desktop->evaluate("vuro", R"JS((async () => {
    const answer = await __t.ask("share-open?url=" + encodeURIComponent(new URL("/@bob/intro/?projector", location.href).href));
    __t.report("again", { answer, state: __t.state() });
  })())JS");
  auto again = wait_report("again");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["answer"], json::parse(R"({"ok":true})"));
  EXPECT_EQ((*again)["state"], json::parse(R"({"closed":false,"shareOpen":true})"));
  EXPECT_EQ(desktop->labels(), (std::vector<std::string>{"share", "vuro"}));
  EXPECT_EQ(desktop->url("share"), deck_url + "?projector");
  EXPECT_EQ(report_count("share-page"), 1u);
}

TEST_F(BridgeWindow, ClosingShareTellsTheDeckAndClosingTheDeckClosesShare) {
  serve_deck(R"JS(
    if (shell.isShare) {
      report("share-page", location.href);
    } else {
      // The deck page reports every change of what it knows of its share window.
      let last = "";
      setInterval(() => {
        const now = JSON.stringify(state());
        if (now !== last) {
          last = now;
          report("deck-state", state());
        }
      }, 100);
      window.addEventListener("load", () => openShare(location.href + "?projector"));
    }
  )JS");
  auto [deck, shared] = open_deck_with_share();
  ASSERT_TRUE(deck && shared);
  std::size_t open_at = 0;
  ASSERT_TRUE(wait_report("deck-state", [](const json& v) { return v.value("shareOpen", false); }, 0, &open_at));
  // The share page has said all it says before it goes: a report still on its way
  // when its window closes could be lost, and the count below is of share pages.
  ASSERT_TRUE(wait_report("share-page"));

  // The user closes the share window (the close request a window manager sends).
  XProbe x;
  ASSERT_TRUE(x.ok());
  const unsigned long share_xid = xid_of(shared);
  ASSERT_NE(share_xid, 0u);
  ASSERT_TRUE(x.request_close(share_xid));
  EXPECT_TRUE(pump_until([&] { return !desktop->has_window("share"); }));
  auto told = wait_report("deck-state", [](const json& v) { return !v.value("shareOpen", true); }, open_at + 1);
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["closed"], true);
  EXPECT_TRUE(desktop->has_window("vuro"));
  EXPECT_TRUE(pump_until([&] {
    auto info = x.info(share_xid);
    return !info || !info->viewable;
  })) << "the share window is still on screen";
  desktop->evaluate("vuro", "__t.ask('share-state').then((a) => __t.report('share-state', a))");
  auto answer = wait_report("share-state");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json::parse(R"({"ok":true,"shareOpen":false})"));

  // Opened again, then the user closes the deck window: the share window goes with it.
  desktop->evaluate("vuro", "__t.openShare(location.href + '?projector')");
  ASSERT_TRUE(pump_until([&] { return report_count("share-page") == 2; }));
  GtkWindow* reopened = nullptr;
  ASSERT_TRUE(pump_until([&] { return (reopened = toplevel_titled(std::string(vuro::bridge::kShareTitle))) != nullptr; }));
  const unsigned long reopened_xid = xid_of(reopened);
  const unsigned long deck_xid = xid_of(deck);
  ASSERT_TRUE(x.request_close(deck_xid));
  EXPECT_TRUE(pump_until([&] { return !desktop->has_window("vuro") && !desktop->has_window("share"); }))
      << "windows left: " << desktop->labels().size();
  EXPECT_TRUE(pump_until([&] {
    auto s = x.info(reopened_xid);
    auto d = x.info(deck_xid);
    return (!s || !s->viewable) && (!d || !d->viewable);
  })) << "a window is still on screen";
}

TEST_F(BridgeWindow, SandboxedDeckBroadcastReachesTheShareWindow) {
  serve_deck(R"JS(
    const ch = new BroadcastChannel("x");
    const other = new BroadcastChannel("y");
    if (shell.isShare) {
      ch.onmessage = (e) => {
        report("share-got", e.data);
        ch.postMessage({ ack: e.data.slide });
      };
      other.onmessage = (e) => report("share-got-y", e.data);
    } else {
      ch.addEventListener("message", (e) => report("deck-got", e.data));
      window.__post = () => ch.postMessage({ slide: 3, text: "h\u00e9llo \"quoted\" \\ \u2028 end", list: [1, null, true] });
      window.addEventListener("load", () => openShare(location.href + "?projector"));
    }
  )JS",
             {{"Content-Security-Policy", "sandbox allow-scripts"}});
  auto [deck, shared] = open_deck_with_share();
  ASSERT_TRUE(deck && shared);
  // Both pages run with an opaque origin.
  auto deck_loaded = wait_report("loaded", [](const json& v) { return !v.value("isShare", true); });
  auto share_loaded = wait_report("loaded", [](const json& v) { return v.value("isShare", false); });
  ASSERT_TRUE(deck_loaded && share_loaded);
  EXPECT_EQ((*deck_loaded)["origin"], "null");
  EXPECT_EQ((*share_loaded)["origin"], "null");
  // Their BroadcastChannel is the shell's stand-in, which reaches another window only through the bridge.
  EXPECT_EQ((*deck_loaded)["nativeChannel"], false);
  EXPECT_EQ((*share_loaded)["nativeChannel"], false);

  desktop->evaluate("vuro", "window.__post()");
  auto got = wait_report("share-got");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, json::parse(R"({"slide":3,"text":"h\u00e9llo \"quoted\" \\ \u2028 end","list":[1,null,true]})"));
  // And back from the share window to the deck window.
  auto ack = wait_report("deck-got");
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, json::parse(R"({"ack":3})"));
  // Only the channel of that name heard it.
  EXPECT_EQ(report_count("share-got-y"), 0u);
  EXPECT_EQ(report_count("share-got"), 1u);
}

TEST_F(BridgeWindow, FillAndMenuSizesResizeTheShareWindow) {
  serve_deck(R"JS(
    if (shell.isShare) {
      document.querySelector(".vuro-stage").style.cssText = "width:1280px;height:800px";
      report("share-page", location.href);
      // Reports once the page itself has the given size.
      window.__size = async (w, h) => {
        const ok = await until(() => innerWidth === w && innerHeight === h, 10000);
        report("size", { w: innerWidth, h: innerHeight, ok });
      };
    } else {
      window.addEventListener("load", () => openShare(location.href + "?projector"));
    }
  )JS");
  auto [deck, shared] = open_deck_with_share();
  ASSERT_TRUE(deck && shared);
  ASSERT_TRUE(wait_report("share-page"));

  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  auto monitor = desktop->monitor_of("share");
  ASSERT_TRUE(monitor);
  EXPECT_EQ((Box{monitor->x, monitor->y, monitor->width, monitor->height}),
            (Box{area.x, area.y, area.width, area.height}));
  const auto centred = [&](int w, int h) {
    return Box{area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
  };
  const Box filled{area.x, area.y, area.width, area.height};

  const auto menu = [&](const char* label) {
    return [this, label, deck = deck] {
      GtkMenuItem* item = menu_item_labelled(deck, label);
      ASSERT_NE(item, nullptr) << label;
      gtk_menu_item_activate(item);
    };
  };
  struct Step {
    std::string what;
    std::function<void()> act;
    Box expected;
  };
  const std::vector<Step> steps = {
      {"menu 960 x 540", menu("960 \u00d7 540"), centred(960, 540)},
      // "Fill this screen" by its keys in the deck window.
      {"Ctrl+Shift+F", [deck = deck] {
         EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(deck), GDK_KEY_f,
                                               GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
       },
       filled},
      // A double click on the share page fills or, filled, returns to the default size.
      {"double click", [this] { desktop->evaluate("share", "window.dispatchEvent(new MouseEvent('dblclick'))"); },
       centred(1280, 720)},
      {"menu 1600 x 900", menu("1600 \u00d7 900"), centred(1600, 900)},
      {"menu fill", menu("Fill this screen"), filled},
      {"menu 1280 x 720", menu("1280 \u00d7 720"), centred(1280, 720)},
      // The share page's slide is 1280 x 800: the height follows, the width and place stay.
      {"menu fit", menu("Fit to the slide"),
       Box{centred(1280, 720).x, centred(1280, 720).y, 1280, 800}},
  };
  // A size larger than the screen's work area cannot be shown whole (1600 x 900 and
  // the slide's 1280 x 800 need a screen of at least 1600 x 900): such a step is
  // left out, and the test then says it was skipped. Every other step still runs.
  const auto fits = [&](const Box& b) {
    return b.x >= area.x && b.y >= area.y && b.x + b.width <= area.x + area.width &&
           b.y + b.height <= area.y + area.height;
  };
  std::string left_out;
  XProbe x;
  ASSERT_TRUE(x.ok());
  const unsigned long share_xid = xid_of(shared);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (!fits(step.expected)) {
      left_out += (left_out.empty() ? "" : ", ") + step.what;
      continue;
    }
    const std::size_t before = report_count();
    step.act();
    EXPECT_TRUE(pump_until([&] { return box(desktop->geometry("share")) == step.expected; }, 10s));
    EXPECT_EQ(box(desktop->geometry("share")), step.expected);
    EXPECT_TRUE(pump_until([&] {
      auto info = x.info(share_xid);
      return info && info->geometry == step.expected;
    }, 10s));
    auto info = x.info(share_xid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->geometry, step.expected);
    // What the audience sees: the page itself has the new size.
    desktop->evaluate("share", "window.__size(" + std::to_string(step.expected.width) + "," +
                                   std::to_string(step.expected.height) + ")");
    auto size = wait_report("size", nullptr, before);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (json{{"w", step.expected.width}, {"h", step.expected.height}, {"ok", true}}));
  }
  EXPECT_EQ(desktop->labels(), (std::vector<std::string>{"share", "vuro"}));
  if (!left_out.empty()) {
    GTEST_SKIP() << "The screen's work area is " << area.width << " x " << area.height
                 << ", too small for these steps, which were left out: " << left_out
                 << ". Run on a screen of at least 1600 x 900 for all of them.";
  }
}

}  // namespace
