// Offline decks on the real GTK/WebKit desktop, in this process: the dashboard
// page saves a deck through the page script's offline calls, the deck host goes
// away, and the launcher presents the saved deck from the loopback offline
// server in the deck window, whose page then opens its share window.
// The deck host and the published-decks host are loopback test servers that the
// test stops halfway; pages report through a "sink" scheme of the test's own,
// which keeps working with every server gone. Needs a display (run under
// xvfb-run); without one the test skips.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/gtk/gtk_desktop.hpp"
#include "os/autostart.hpp"
#include "shell/app.hpp"
#include "support/test_server.hpp"
#include "url/url.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using vuro::Result;
using vuro::test::TestRequest;
using vuro::test::TestResponse;
using vuro::test::TestServer;

namespace {

constexpr auto kWait = 30s;  // every page load starts a web process: generous

// Runs the default main context until done() holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  pump_until([] { return false; }, time);
}

std::string unescape(const std::string& text) {
  char* raw = g_uri_unescape_string(text.c_str(), nullptr);
  std::string out = raw ? raw : "";
  g_free(raw);
  return out;
}

// Launch at login kept in memory, so the test never touches the user's autostart folder.
class MemoryAutostart final : public vuro::os::Autostart {
 public:
  Result<void> enable() override { return {}; }
  Result<void> disable() override { return {}; }
  Result<bool> is_enabled() const override { return false; }
};

bool on_path(const char* program) {
  gchar* found = g_find_program_in_path(program);
  g_free(found);
  return found != nullptr;
}

// Runs an outside program (argument vector, no shell); true when it exits 0.
bool run_program(std::vector<std::string> args) {
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  bool spawned = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                              nullptr, &status, &error);
  if (error) g_error_free(error);
  return spawned && g_spawn_check_wait_status(status, nullptr);
}

// Where screenshots go: $VURO_TEST_OUTPUT, else the temporary folder.
fs::path screenshot_dir() {
  const char* out = std::getenv("VURO_TEST_OUTPUT");
  fs::path dir = out && *out ? fs::path(out) : fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// How many distinct colours a coarse grid of the image holds (a blank screen has one).
size_t colours_in(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pixbuf) {
    if (error) g_error_free(error);
    return 0;
  }
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  std::set<unsigned> seen;
  for (int y = 0; y < h; y += 7) {
    for (int x = 0; x < w; x += 7) {
      const guchar* p = pixels + y * stride + x * channels;
      seen.insert((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]);
    }
  }
  g_object_unref(pixbuf);
  return seen.size();
}

// The saved deck: who owns it, and its three files as the deck host serves them.
constexpr const char* kVuroId = "dofflinetalk2";
constexpr const char* kHandle = "studio";
constexpr const char* kSlug = "offline-talk";
constexpr const char* kTitle = "Offline talk";
constexpr uint32_t kVersion = 3;
constexpr uint64_t kPublishedAt = 1700000000000;
// A binary file big enough to need more than one read on every leg, with every
// byte value in it; the name has a space, which travels percent-encoded.
constexpr const char* kBinaryPath = "assets/logo mark.bin";
constexpr size_t kBinarySize = 300 * 1024 + 7;
uint8_t binary_byte(size_t i) { return static_cast<uint8_t>((i * 7 + i / 256) & 0xFF); }

// What every test page runs first: report(name, value) sends JSON to the sink.
const std::string kReport = R"JS(
  const report = (name, value) =>
    fetch("sink://report/" + name + "?" + encodeURIComponent(JSON.stringify(value === undefined ? null : value)))
      .catch(() => {});
)JS";

// The deck's index.html. It reports what it sees (its origin, the offline
// configuration, its stylesheet, its binary file and the live-room API), and
// the deck page (not the share page) then opens its share window.
std::string deck_index() {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Offline talk</title>
<link rel="stylesheet" href="assets/style.css"></head>
<body><div class="vuro-stage" id="stage">Offline talk</div>
<script>)" + kReport + R"JS(
  const shell = window.__vuroShell;
  window.addEventListener("load", async () => {
    const seen = {
      href: location.href,
      origin: location.origin,
      isShare: !!(shell && shell.isShare),
      config: window.__OMBRI_VURO__ === undefined ? null : window.__OMBRI_VURO__,
      offline: window.__OMBRI_VURO_OFFLINE__ === true,
      color: getComputedStyle(document.getElementById("stage")).color,
    };
    try {
      const bytes = new Uint8Array(await (await fetch("assets/logo%20mark.bin")).arrayBuffer());
      let same = true;
      for (let i = 0; i < bytes.length && same; i++) same = bytes[i] === ((i * 7 + Math.floor(i / 256)) & 255);
      seen.binary = { length: bytes.length, same };
    } catch (e) {
      seen.binary = String(e);
    }
    try {
      const r = await fetch("/__offline/api/decks/" + (seen.config ? seen.config.room : "x") + "/presenter");
      seen.api = { status: r.status, body: await r.json() };
    } catch (e) {
      seen.api = String(e);
    }
    report(seen.isShare ? "share-page" : "deck-page", seen);
    if (!seen.isShare) {
      const handle = window.open(location.href + "?projector", "vuro-projector-1");
      report("share-asked", { handle: !!handle, shareOpen: shell.shareOpen });
    }
  });
</script></body></html>)JS";
}

const char* const kStyle = "#stage { color: rgb(1, 2, 3); }\n";

// The dashboard page on the deck host: fetches the deck's files, builds the
// manifest with their SHA-256s, and saves the deck with begin, put and commit.
std::string dashboard_page() {
  json deck = {{"id", kVuroId}, {"handle", kHandle}, {"slug", kSlug}, {"title", kTitle},
               {"version", kVersion}, {"publishedAt", kPublishedAt}};
  json files = json::array({json::array({"index.html", "text/html; charset=utf-8"}),
                            json::array({"assets/style.css", "text/css"}),
                            json::array({kBinaryPath, "application/octet-stream"})});
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>dashboard</title></head><body><script>" +
         kReport + "const DECK = " + deck.dump() + ";\nconst FILES = " + files.dump() + ";\n" + R"JS(
  const shell = window.__vuroShell;
  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, "0")).join("");
  shell.on("offline", (list) => report("offline-event", list));
  (async () => {
    try {
      const files = [];
      for (const [path, type] of FILES) {
        const r = await fetch("/files/" + encodeURIComponent(path));
        if (!r.ok) throw new Error("fetching " + path + ": " + r.status);
        const bytes = await r.arrayBuffer();
        files.push({ path, size: bytes.byteLength, sha256: hex(await crypto.subtle.digest("SHA-256", bytes)), type, bytes });
      }
      const manifest = { ...DECK, files: files.map(({ path, size, sha256, type }) => ({ path, size, sha256, type })) };
      const staged = await shell.offline.begin(manifest);
      const puts = [];
      for (const f of files) puts.push(await shell.offline.put(DECK.id, DECK.version, f.path, f.sha256, f.bytes));
      const saved = await shell.offline.commit(DECK.id, DECK.version);
      report("saved", { staged, puts, saved, keys: Object.keys(saved) });
    } catch (e) {
      report("saved", { error: e && e.message ? e.message : String(e) });
    }
  })();
</script></body></html>)JS";
}

// A shell (GtkDesktop + App, set up as the program does) in a temporary data
// folder; the deck host serves /api/health, the dashboard at /app/ and the
// deck's files under /files/. Pages report to sink://report/NAME?JSON.
class OfflineWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    std::string pattern = (fs::temp_directory_path() / "vuro-offlinewin-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    data_dir = pattern;

    std::string binary(kBinarySize, '\0');
    for (size_t i = 0; i < kBinarySize; ++i) binary[i] = static_cast<char>(binary_byte(i));
    deck_files = {{"index.html", deck_index()}, {"assets/style.css", kStyle}, {kBinaryPath, binary}};

    vuro_host = std::make_unique<TestServer>();
    decks = std::make_unique<TestServer>();
    vuro_host->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
    vuro_host->route("GET", "/app/", TestResponse::text(200, dashboard_page(), "text/html; charset=utf-8"));
    vuro_host->fallback([this](const TestRequest& req) {
      const std::string prefix = "/files/";
      if (req.method == "GET" && req.path.rfind(prefix, 0) == 0) {
        const std::string path = unescape(req.path.substr(prefix.size()));
        for (const auto& [name, bytes] : deck_files) {
          if (name == path) return TestResponse::text(200, bytes, "application/octet-stream");
        }
      }
      return TestResponse::text(404, "not found");
    });

    desktop = std::make_unique<vuro::desktop::GtkDesktop>("io.ombri.vuro.test", fs::path(), fs::path(), fs::path());
    ASSERT_NE(gdk_display_get_default(), nullptr);
    vuro::shell::AppOptions options;
    options.hosts = {*vuro::url::Url::parse(vuro_host->base_url() + "/"),
                     *vuro::url::Url::parse(decks->base_url() + "/")};
    options.data_dir = data_dir;
    options.opener = [](const std::string&) -> Result<void> { return {}; };
    options.workers = 2;
    options.autostart = std::make_shared<MemoryAutostart>();
    options.offline.preferred_port = 0;  // any free port: never the real program's
    app = std::make_unique<vuro::shell::App>(*desktop, std::move(options));
    app->register_builtin_schemes();
    desktop->register_scheme("sink", [this](vuro::desktop::SchemeRequest req,
                                             std::shared_ptr<vuro::desktop::SchemeResponder> responder) {
      const std::string prefix = "sink://report/";
      if (req.url.rfind(prefix, 0) == 0) {
        std::string rest = req.url.substr(prefix.size());
        auto q = rest.find('?');
        std::string text = q == std::string::npos ? "null" : unescape(rest.substr(q + 1));
        reports.push_back({rest.substr(0, q), json::parse(text, nullptr, false)});
      }
      responder->respond({200, "text/plain", {{"Access-Control-Allow-Origin", "*"}}, "ok"});
    });
  }

  void TearDown() override {
    if (desktop) {
      for (const auto& label : desktop->labels()) desktop->close(label);
      pump_for(500ms);
    }
    app.reset();
    desktop.reset();
    decks.reset();
    vuro_host.reset();
    std::error_code ec;
    if (!data_dir.empty()) fs::remove_all(data_dir, ec);
  }

  // The first report named `name` at or after index `after` that satisfies test.
  std::optional<json> wait_report(const std::string& name, const std::function<bool(const json&)>& test = nullptr,
                                  size_t after = 0, std::chrono::milliseconds timeout = kWait) {
    std::optional<json> found;
    pump_until([&] {
      for (size_t i = after; i < reports.size(); ++i) {
        if (reports[i].first == name && (!test || test(reports[i].second))) {
          found = reports[i].second;
          return true;
        }
      }
      return false;
    }, timeout);
    return found;
  }

  size_t report_count(const std::string& name) const {
    size_t n = 0;
    for (const auto& r : reports) n += r.first == name ? 1 : 0;
    return n;
  }

  std::string all_reports() const {
    std::string out;
    for (const auto& [name, value] : reports) out += "  " + name + " " + value.dump() + "\n";
    return out;
  }

  // Evaluates script in the window every second until it reports `name` (the
  // page may not be ready when the script is first sent).
  std::optional<json> evaluate_until_report(const std::string& label, const std::string& script,
                                            const std::string& name) {
    const size_t after = reports.size();
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      desktop->evaluate(label, script);
      if (auto got = wait_report(name, nullptr, after, 1s)) return got;
    }
    return std::nullopt;
  }

  uint64_t total_bytes() const {
    uint64_t n = 0;
    for (const auto& [name, bytes] : deck_files) n += bytes.size();
    return n;
  }

  fs::path data_dir;
  std::vector<std::pair<std::string, std::string>> deck_files;  // path, bytes
  std::unique_ptr<TestServer> vuro_host;
  std::unique_ptr<TestServer> decks;
  std::unique_ptr<vuro::desktop::GtkDesktop> desktop;
  std::unique_ptr<vuro::shell::App> app;
  std::vector<std::pair<std::string, json>> reports;  // touched on the main thread only
};

TEST_F(OfflineWindow, DeckSavedFromTheDashboardIsPresentedFromTheLauncherWithTheNetworkGone) {
  ASSERT_TRUE(app->setup().ok());

  // 1. The launcher hands over to the dashboard, which saves the deck.
  auto saved = wait_report("saved");
  ASSERT_TRUE(saved) << "the dashboard never reported; main shows " << desktop->url("main").value_or("(none)")
                     << "\nreports:\n" << all_reports();
  EXPECT_EQ(desktop->url("main"), vuro_host->base_url() + "/app/");
  ASSERT_FALSE(saved->contains("error")) << saved->dump();
  EXPECT_EQ((*saved)["staged"], json::array());
  EXPECT_EQ((*saved)["puts"], json::array({nullptr, nullptr, nullptr}));
  const json& summary = (*saved)["saved"];
  EXPECT_EQ((*saved)["keys"],
            json::parse(R"(["id","handle","slug","title","version","bytes","files","savedAt","publishedAt"])"));
  EXPECT_EQ(summary["id"], kVuroId);
  EXPECT_EQ(summary["handle"], kHandle);
  EXPECT_EQ(summary["slug"], kSlug);
  EXPECT_EQ(summary["title"], kTitle);
  EXPECT_EQ(summary["version"], kVersion);
  EXPECT_EQ(summary["bytes"], total_bytes());
  EXPECT_EQ(summary["files"], 3);
  EXPECT_EQ(summary["publishedAt"], kPublishedAt);
  ASSERT_TRUE(summary["savedAt"].is_number_unsigned()) << summary.dump();
  EXPECT_GT(summary["savedAt"].get<uint64_t>(), kPublishedAt);
  // The commit pushed "offline" with the saved decks to the dashboard.
  auto event = wait_report("offline-event");
  ASSERT_TRUE(event) << all_reports();
  EXPECT_EQ(*event, json::array({summary}));
  EXPECT_EQ(app->offline().saved_metas().size(), 1u);
  EXPECT_FALSE(app->offline().server_port()) << "the offline server started before anything was presented";

  // 2. The network goes: both hosts stop. The launcher finds the deck host
  // gone and lists the saved deck.
  const std::string gone_host = vuro_host->base_url();
  vuro_host.reset();
  decks.reset();
  app->main_to_launcher();
  const std::string read_launcher = R"JS((async () => {
    const $ = (id) => document.getElementById(id);
    if (!$("offline") || $("offline").hidden || $("offline-list").children.length === 0) return;
    const state = await window.__vuroIpc.invoke("launcher_state", {}).catch((e) => String(e));
    const rows = [...$("offline-list").children].map((li) => ({
      title: li.querySelector(".title").textContent,
      sub: li.querySelector(".sub").textContent,
      buttons: [...li.querySelectorAll("button")].map((b) => b.textContent),
    }));
    fetch("sink://report/launcher?" + encodeURIComponent(JSON.stringify({
      href: location.href, state, rows, banner: $("banner-title").textContent, empty: $("offline-empty").hidden,
    })));
  })())JS";
  auto launcher = evaluate_until_report("main", read_launcher, "launcher");
  ASSERT_TRUE(launcher) << "the launcher never listed the saved deck; main shows "
                        << desktop->url("main").value_or("(none)");
  EXPECT_EQ((*launcher)["href"], "app://localhost/index.html");
  EXPECT_EQ((*launcher)["state"]["online"], false) << launcher->dump();
  EXPECT_EQ((*launcher)["state"]["vuroHost"], gone_host);
  EXPECT_EQ((*launcher)["banner"], "You're offline");
  EXPECT_EQ((*launcher)["empty"], true);
  ASSERT_EQ((*launcher)["rows"].size(), 1u) << launcher->dump();
  const json& row = (*launcher)["rows"][0];
  EXPECT_EQ(row["title"], kTitle);
  const std::string kb = std::to_string((total_bytes() + 512) / 1024) + " KB";
  EXPECT_EQ(row["sub"].get<std::string>().rfind(std::string("@") + kHandle + "/" + kSlug + " \u00b7 v3 \u00b7 " + kb, 0), 0u)
      << row.dump();
  EXPECT_EQ(row["buttons"], json::parse(R"(["Present","Presenter view"])"));

  if (on_path("import")) {
    pump_for(1500ms);  // let the list paint
    const fs::path shot = screenshot_dir() / "launcher-saved-for-offline.png";
    ASSERT_TRUE(run_program({"import", "-window", "root", shot.string()})) << "import failed";
    EXPECT_GT(colours_in(shot), 8u) << "the screenshot shows a blank screen: " << shot;
    std::cerr << "[ offline  ] screenshot: " << shot << "\n";
  } else {
    std::cerr << "[ offline  ] no screenshot: ImageMagick's import is not installed\n";
  }

  // The user presses Present.
  desktop->evaluate("main", R"JS((() => {
    const b = [...document.querySelectorAll("#offline-list button")].find((x) => x.textContent === "Present");
    if (b) b.click();
    fetch("sink://report/pressed?" + encodeURIComponent(JSON.stringify(!!b)));
  })())JS");
  auto pressed = wait_report("pressed");
  ASSERT_TRUE(pressed);
  ASSERT_EQ(*pressed, true);

  // 3. The deck window shows the deck from the loopback offline server.
  auto deck = wait_report("deck-page");
  ASSERT_TRUE(deck) << "the deck page never reported; deck window shows "
                    << desktop->url("vuro").value_or("(no window)") << "\nreports:\n" << all_reports();
  auto port = app->offline().server_port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(*port);
  const std::string deck_url = origin + "/@" + kHandle + "/" + kSlug + "/";
  EXPECT_EQ(desktop->url("vuro"), deck_url);
  EXPECT_EQ((*deck)["href"], deck_url);
  EXPECT_EQ((*deck)["origin"], origin);
  EXPECT_EQ((*deck)["isShare"], false);
  EXPECT_EQ((*deck)["config"], json::parse(R"({"api":"/__offline/api","badge":false,"room":"dofflinetalk2"})"));
  EXPECT_EQ((*deck)["offline"], true);
  EXPECT_EQ((*deck)["color"], "rgb(1, 2, 3)") << "the saved stylesheet did not apply";
  EXPECT_EQ((*deck)["binary"], (json{{"length", kBinarySize}, {"same", true}}));
  EXPECT_EQ((*deck)["api"], json::parse(R"({"status":200,"body":{"required":false,"ok":true}})"));
  // Presenting did not complain on the launcher.
  desktop->evaluate("main", R"JS(fetch("sink://report/launcher-error?" + encodeURIComponent(JSON.stringify(
      document.getElementById("error").hidden ? "" : document.getElementById("error").textContent))))JS");
  auto error = wait_report("launcher-error");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "");

  // 4. The deck page opens its share window, which shows the same deck.
  auto asked = wait_report("share-asked");
  ASSERT_TRUE(asked) << all_reports();
  EXPECT_EQ(*asked, json::parse(R"({"handle":true,"shareOpen":true})"));
  auto share = wait_report("share-page");
  ASSERT_TRUE(share) << "the share page never reported; windows: " << desktop->labels().size() << "\nreports:\n"
                     << all_reports();
  EXPECT_TRUE(desktop->has_window("share"));
  EXPECT_EQ(desktop->url("share"), deck_url + "?projector");
  EXPECT_EQ((*share)["href"], deck_url + "?projector");
  EXPECT_EQ((*share)["origin"], origin);
  EXPECT_EQ((*share)["isShare"], true);
  EXPECT_EQ((*share)["offline"], true);
  EXPECT_EQ((*share)["color"], "rgb(1, 2, 3)");
  EXPECT_EQ((*share)["binary"], (json{{"length", kBinarySize}, {"same", true}}));
  EXPECT_EQ(desktop->labels(), (std::vector<std::string>{"main", "share", "vuro"}));
  EXPECT_EQ(report_count("deck-page"), 1u) << all_reports();
}

}  // namespace
