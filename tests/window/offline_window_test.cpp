// Offline decks on the real GTK/WebKit desktop, in this process: the dashboard
// page saves a deck through the page script's offline calls, the deck host goes
// away, and the launcher presents the saved deck from the loopback offline
// server in the deck window, whose page then opens its share window.
// The server serves only requests that carry the run's key, which the program's
// windows add to their pages' requests for the server's origin: the deck, share
// and presenter windows load everything (page, stylesheet, files, sound, the
// live-room API); a local server elsewhere, which the deck page and later the
// deck window itself reach, never sees the key; nothing else is served.
// The deck host and the published-decks host are loopback test servers that the
// test stops halfway; pages report through a "sink" scheme of the test's own,
// which keeps working with every server gone. Needs a display (run under
// xvfb-run); without one the test skips.

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/gtk/gtk_desktop.hpp"
#include "app/app.hpp"
#include "offline/commands.hpp"
#include "offline/server.hpp"
#include "os/sha256.hpp"
#include "support/test_server.hpp"
#include "url/url.hpp"
#include "window_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using namespace vuro::test;

namespace {

// The saved deck: who owns it, and its three files as the deck host serves them.
constexpr const char* kVuroId = "dofflinetalk2";
constexpr const char* kHandle = "studio";
constexpr const char* kSlug = "offline-talk";
constexpr const char* kTitle = "Offline talk";
constexpr uint32_t kVersion = 3;
constexpr uint64_t kPublishedAt = 1700000000000;
// A short sound: media loads through the engine's media player.
constexpr const char* kSoundPath = "assets/sound.wav";
// A service worker the deck tries to install: it would see the key.
constexpr const char* kWorkerPath = "assets/sw.js";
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
// configuration, its stylesheet, its binary file, its sound, the live-room API
// and whether its service worker was installed), and the deck page (not the
// share page) then opens its share window.
// It also shows an image from another local server, `elsewhere`.
std::string deck_index(const std::string& elsewhere) {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Offline talk</title>
<link rel="stylesheet" href="assets/style.css"></head>
<body><div class="vuro-stage" id="stage">Offline talk</div>
<audio id="sound" src="assets/sound.wav" preload="auto"></audio><img src=")" + elsewhere + R"(/pixel.png">
<script>)" + kReport + R"JS(
  const shell = window.__vuroShell;
  window.addEventListener("load", async () => {
    const seen = {
      href: location.href,
      origin: location.origin,
      isShare: !!(shell && shell.isShare),
      config: window.__OMBRI_VURO__ === undefined ? null : window.__OMBRI_VURO__,
      offline: window.__OMBRI_VURO_OFFLINE__ === true,
      cookie: document.cookie,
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
    seen.sound = await new Promise((resolve) => {
      const a = document.getElementById("sound");
      const done = () => resolve({ duration: Math.round(a.duration * 1000) });
      if (a.readyState >= 1) return done();
      a.addEventListener("loadedmetadata", done);
      a.addEventListener("error", () => resolve({ error: a.error ? a.error.code : -1 }));
      setTimeout(() => resolve({ stalled: a.networkState }), 15000);
    });
    seen.worker = navigator.serviceWorker
        ? await navigator.serviceWorker.register("assets/sw.js").then(() => "installed", (e) => "refused")
        : "none";
    try {
      const r = await fetch("/__offline/api/decks/" + (seen.config ? seen.config.room : "x") + "/presenter");
      seen.api = { status: r.status, body: await r.json() };
    } catch (e) {
      seen.api = String(e);
    }
    report(seen.isShare ? "share-page" : "deck-page", seen);
    if (!seen.isShare && !location.pathname.endsWith("/presenter")) {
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
                            json::array({kBinaryPath, "application/octet-stream"}),
                            json::array({kSoundPath, "audio/wav"}),
                            json::array({kWorkerPath, "text/javascript"})});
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

// A dashboard page that saves a deck of eight 25 MiB files (made in the page) by
// putting them all at once, once the deck host answers /go, and tells the deck
// host /sent when all eight are on their way; then it sends one body over the
// 64 MiB cap.
std::string large_files_page() {
  json deck = {{"id", kVuroId}, {"handle", kHandle}, {"slug", kSlug}, {"title", kTitle}, {"version", kVersion}};
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>" + kReport +
         "const DECK = " + deck.dump() + ";\n" + R"JS(
  const shell = window.__vuroShell;
  const MiB = 1 << 20;
  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, "0")).join("");
  // 25 MiB of xorshift bytes, different for every seed.
  function made(seed) {
    const bytes = new Uint8Array(25 * MiB);
    const words = new Uint32Array(bytes.buffer);
    let x = seed * 2654435761 >>> 0;
    for (let i = 0; i < words.length; i++) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      words[i] = x >>> 0;
    }
    return bytes;
  }
  const said = (p) => p.then(() => "ok", (e) => String(e && e.message ? e.message : e));
  (async () => {
    try {
      const files = [{ path: "index.html", bytes: new TextEncoder().encode("<!doctype html><title>big</title>") }];
      for (let i = 1; i <= 8; i++) files.push({ path: "media/part-" + i + ".bin", bytes: made(i) });
      for (const f of files) f.sha256 = hex(await crypto.subtle.digest("SHA-256", f.bytes));
      const manifest = { ...DECK, files: files.map((f) => ({ path: f.path, size: f.bytes.byteLength, sha256: f.sha256 })) };
      await shell.offline.begin(manifest);
      const put = (f) => shell.offline.put(DECK.id, DECK.version, f.path, f.sha256, f.bytes);
      await put(files[0]);
      report("ready", true);
      await fetch("/go");
      const sending = files.slice(1).map((f) => said(put(f)));
      fetch("/sent").catch(() => {});
      const puts = await Promise.all(sending);
      const saved = await shell.offline.commit(DECK.id, DECK.version).then((s) => s.bytes, (e) => String(e));
      const huge = await said(put({ ...files[1], bytes: new Uint8Array(64 * MiB + 1) }));
      report("saved", { puts, saved, huge });
    } catch (e) {
      report("saved", { error: String(e && e.message ? e.message : e) });
    }
  })();
</script></body></html>)JS";
}

// What the pages below share: the deck as DECK, `MiB`, `hex`, `said`, and
// `sameFiles(count, size)`, a manifest of index.html and `count` files of the
// same `size` bytes (media/part-N.bin), with their bytes and hashes.
std::string same_files_script() {
  json deck = {{"id", kVuroId}, {"handle", kHandle}, {"slug", kSlug}, {"title", kTitle}, {"version", kVersion}};
  return kReport + "const DECK = " + deck.dump() + ";\n" + R"JS(
  const shell = window.__vuroShell;
  const MiB = 1 << 20;
  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, "0")).join("");
  const said = (p) => p.then(() => "ok", (e) => String(e && e.message ? e.message : e));
  async function sameFiles(count, size) {
    const index = new TextEncoder().encode("<!doctype html><title>many</title>");
    const bytes = new Uint8Array(size).map((_, i) => (i * 31 + (i >> 12)) & 255);
    const indexSha = hex(await crypto.subtle.digest("SHA-256", index));
    const sha = hex(await crypto.subtle.digest("SHA-256", bytes));
    const paths = Array.from({ length: count }, (_, i) => "media/part-" + i + ".bin");
    const files = [{ path: "index.html", size: index.byteLength, sha256: indexSha }]
      .concat(paths.map((path) => ({ path, size, sha256: sha })));
    return { manifest: { ...DECK, files }, index, indexSha, bytes, sha, paths };
  }
)JS";
}

// A dashboard page that puts 1,000 files of 1 MiB all at once through the page
// script once the deck host answers /go, tells the deck host /sent when all are
// on their way, and then commits.
std::string thousand_puts_page() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>" + same_files_script() + R"JS(
  (async () => {
    try {
      const d = await sameFiles(1000, MiB);
      await shell.offline.begin(d.manifest);
      await shell.offline.put(DECK.id, DECK.version, "index.html", d.indexSha, d.index);
      report("ready", true);
      await fetch("/go");
      const sending = d.paths.map((p) => said(shell.offline.put(DECK.id, DECK.version, p, d.sha, d.bytes)));
      fetch("/sent").catch(() => {});
      const puts = await Promise.all(sending);
      const failed = puts.filter((x) => x !== "ok");
      const saved = await shell.offline.commit(DECK.id, DECK.version).then((s) => s.bytes, (e) => String(e));
      report("saved", { ok: puts.length - failed.length, failed: [...new Set(failed)], saved });
    } catch (e) {
      report("saved", { error: String(e && e.message ? e.message : e) });
    }
  })();
</script></body></html>)JS";
}

// A dashboard page that starts 30 puts of 20 MiB at once, through the page
// script or (`direct`) straight through the frame function, and reloads at
// once; the reloaded page reports "reloaded".
std::string reloading_puts_page(bool direct) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>" + same_files_script() +
         "const DIRECT = " + (direct ? "true" : "false") + ";\n" + R"JS(
  (async () => {
    if (location.search === "?again") return report("reloaded", true);
    try {
      const d = await sameFiles(30, 20 * MiB);
      await shell.offline.begin(d.manifest);
      const headers = (p) => JSON.stringify([["x-deck", DECK.id], ["x-version", String(DECK.version)],
                                             ["x-path", encodeURIComponent(p)], ["x-sha256", d.sha],
                                             ["content-type", "application/octet-stream"]]);
      for (const p of d.paths) {
        if (DIRECT) {
          window.__vuroFrame("call", "offline_put", "POST", headers(p), d.bytes, () => {}, () => {});
        } else {
          shell.offline.put(DECK.id, DECK.version, p, d.sha, d.bytes).catch(() => {});
        }
      }
      history.replaceState(null, "", "?again");
      location.reload();
    } catch (e) {
      report("failed", String(e && e.message ? e.message : e));
    }
  })();
</script></body></html>)JS";
}

// A figure of this process's /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when unread.
uint64_t status_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// The status line of a GET for target on 127.0.0.1:port, sent without the key
// (as another local user's curl would); "" when nothing answered.
std::string status_line_without_key(uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

// What a reload left of the puts its page had started.
struct AfterReload {
  size_t staged = 0;  // files in the version's staging folder
  int began = 0;      // puts the program began to run (each passes "put-hashed" once)
  int written = 0;    // puts that went on to write their file
};

// A shell (GtkDesktop + App, set up as the program does) in a temporary data
// folder; the deck host serves /api/health, the dashboard at /app/ and the
// deck's files under /files/. Pages report to sink://report/NAME?JSON.
class OfflineWindow : public ShellOnDesktop {
 protected:
  OfflineWindow() : ShellOnDesktop("vuro-offlinewin", 500ms) {}

  void SetUp() override {
    ShellOnDesktop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    std::string binary(kBinarySize, '\0');
    for (size_t i = 0; i < kBinarySize; ++i) binary[i] = static_cast<char>(binary_byte(i));
    elsewhere = std::make_unique<TestServer>();
    elsewhere->route("GET", "/dev/", TestResponse::text(200, "<!doctype html><img src=\"/dev.png\">", "text/html"));
    elsewhere->fallback([](const TestRequest&) { return TestResponse::text(200, "", "image/png"); });
    deck_files = {{"index.html", deck_index(elsewhere->base_url())},
                  {"assets/style.css", kStyle},
                  {kBinaryPath, binary},
                  {kSoundPath, silent_wav(500)},
                  {kWorkerPath, "self.addEventListener('fetch', () => {});\n"}};

    vuro_host = std::make_unique<TestServer>();
    decks = std::make_unique<TestServer>();
    vuro_host->route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
    vuro_host->route("GET", "/app/", TestResponse::text(200, dashboard_page(), "text/html; charset=utf-8"));
    vuro_host->fallback([this](const TestRequest& req) {
      const std::string prefix = "/files/";
      if (req.method == "GET" && req.path.rfind(prefix, 0) == 0) {
        const std::string path = uri_unescape(req.path.substr(prefix.size()));
        for (const auto& [name, bytes] : deck_files) {
          if (name == path) return TestResponse::text(200, bytes, "application/octet-stream");
        }
      }
      return TestResponse::text(404, "not found");
    });

    // Printing writes this PDF file rather than waiting on the modal print dialog.
    auto desktop_options = test_desktop_options();
    desktop_options.print_file = data_dir / "printed.pdf";
    desktop = std::make_unique<vuro::desktop::GtkDesktop>(std::move(desktop_options));
    ASSERT_NE(gdk_display_get_default(), nullptr);
    vuro::app::AppOptions options = app_options(vuro_host->base_url(), decks->base_url());
    options.offline.preferred_port = 0;  // any free port: never the real program's
    options.offline.hooks.on_step = [steps = put_steps](std::string_view step) {
      std::unique_lock lock(steps->mutex);
      if (step == "put-hashed") {
        ++steps->hashed;
        steps->changed.notify_all();
        steps->changed.wait_for(lock, 120s, [&] { return !steps->hold; });
      } else if (step == "put-written") {
        ++steps->written;
      }
    };
    options.opener = [this](const std::string& url) -> vuro::Result<void> {
      std::lock_guard lock(browser_mutex);
      handed_to_browser.push_back(url);
      return {};
    };
    make_app(std::move(options));
    collect_sink_reports(*desktop, reports);
  }

  void TearDown() override {
    hold_puts(false);
    ShellOnDesktop::TearDown();
    decks.reset();
    vuro_host.reset();
    elsewhere.reset();
  }

  // The first report named `name` at or after index `after` that satisfies test.
  std::optional<json> wait_report(const std::string& name, const std::function<bool(const json&)>& test = nullptr,
                                  size_t after = 0, std::chrono::milliseconds timeout = kPageWait) {
    return wait_for_report(reports, name, test, after, timeout);
  }

  size_t report_count(const std::string& name) const { return reports.count(name); }
  std::string all_reports() const { return reports.dump(); }

  // Evaluates script in the window every second until it reports `name` (the
  // page may not be ready when the script is first sent).
  std::optional<json> evaluate_until_report(const std::string& label, const std::string& script,
                                            const std::string& name) {
    const size_t after = reports.size();
    auto deadline = std::chrono::steady_clock::now() + kPageWait;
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

  // Saves a deck of these files (path, type, bytes) straight into the store.
  void save_directly(const std::string& id, const std::string& handle, const std::string& slug,
                     const std::vector<std::array<std::string, 3>>& files) {
    vuro::offline::Manifest manifest{id, handle, slug, "Printable talk", 1, std::nullopt, {}};
    for (const auto& [path, type, bytes] : files) {
      manifest.files.push_back({path, bytes.size(), vuro::os::sha256_hex(bytes), type});
    }
    auto& store = app->offline();
    auto begun = store.begin(manifest);
    ASSERT_TRUE(begun.ok()) << begun.message();
    for (const auto& [path, type, bytes] : files) {
      auto put = store.put({id, 1, path, vuro::os::sha256_hex(bytes)}, std::string_view(bytes));
      ASSERT_TRUE(put.ok()) << path << ": " << put.message();
    }
    auto committed = store.commit(id, 1);
    ASSERT_TRUE(committed.ok()) << committed.message();
  }

  // Puts stop as they pass "put-hashed" while held; the steps passed so far.
  struct PutSteps {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    int hashed = 0;
    int written = 0;
  };
  void hold_puts(bool hold) {
    std::lock_guard lock(put_steps->mutex);
    put_steps->hold = hold;
    put_steps->changed.notify_all();
  }
  std::pair<int, int> puts_passed() {
    std::lock_guard lock(put_steps->mutex);
    return {put_steps->hashed, put_steps->written};
  }

  // The files staged under the deck's version's staging folder (not the puts' temporary files).
  size_t staged_files() const {
    size_t n = 0;
    std::error_code ec;
    const fs::path files = data_dir / "offline" / kVuroId / ("v" + std::to_string(kVersion) + ".partial") / "files";
    for (fs::recursive_directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file() && it->path().filename().string().front() != '.') ++n;
    }
    return n;
  }

  // Loads a page that starts 30 puts of 20 MiB at once and reloads; the puts
  // stop before they store their files until the reloaded page is shown. Answers
  // what was staged and run once every put that ran has ended.
  std::optional<AfterReload> staged_after_reload(bool direct) {
    vuro_host->route("GET", "/app/", TestResponse::text(200, reloading_puts_page(direct), "text/html; charset=utf-8"));
    hold_puts(true);
    if (!app->setup().ok()) return std::nullopt;
    auto reloaded = wait_report("reloaded", nullptr, 0, 120s);
    EXPECT_TRUE(reloaded) << all_reports();
    EXPECT_TRUE(pump_until([&] { return puts_passed().first >= 1; })) << "no put started";
    hold_puts(false);
    if (!reloaded) return std::nullopt;
    // Every put that runs ends: none for a while, and none between hashed and written.
    auto last = puts_passed();
    for (auto quiet_since = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - quiet_since < 2s;) {
      pump_for(100ms);
      auto now = puts_passed();
      if (now != last || now.first != now.second) quiet_since = std::chrono::steady_clock::now();
      last = now;
    }
    return AfterReload{staged_files(), last.first, last.second};
  }

  // Serves `page` as the dashboard. It reports "ready", asks the deck host for
  // /go, starts its puts, asks for /sent, and reports "saved". The main loop
  // stands still from /go until /sent, so that what the page sends arrives
  // together. Answers the report and how much this process's peak memory grew
  // from /go on (the page made its files in its own process, not here).
  struct Burst {
    std::optional<json> saved;
    uint64_t grew_mib = 0;
  };
  Burst puts_at_once(const std::string& page) {
    std::promise<void> go;
    vuro_host->route("GET", "/go", [answer = go.get_future().share()](const TestRequest&) {
      answer.wait_for(120s);
      return TestResponse::text(200, "go");
    });
    vuro_host->route("GET", "/sent", TestResponse::text(200, "ok"));
    vuro_host->route("GET", "/app/", TestResponse::text(200, page, "text/html; charset=utf-8"));
    auto asked = [this](const std::string& path) {
      for (const auto& req : vuro_host->requests()) {
        if (req.path == path) return true;
      }
      return false;
    };
    Burst burst;
    const bool set_up = app->setup().ok();
    const bool ready = set_up && wait_report("ready", nullptr, 0, 120s) && pump_until([&] { return asked("/go"); });
    const uint64_t before = status_kib("VmRSS");
    const bool reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    go.set_value();
    EXPECT_TRUE(ready) << all_reports();
    EXPECT_TRUE(reset) << "cannot reset the peak memory figure";
    EXPECT_GT(before, 0u);
    if (!ready || !reset) return burst;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !asked("/sent") && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(asked("/sent"));
    burst.saved = wait_report("saved", nullptr, 0, 300s);
    const uint64_t peak = status_kib("VmHWM");
    burst.grew_mib = (peak - std::min(peak, before)) / 1024;
    std::cerr << "[ offline  ] memory: " << before / 1024 << " MiB before the puts, peak " << peak / 1024
              << " MiB (+" << burst.grew_mib << " MiB)\n";
    return burst;
  }

  std::shared_ptr<PutSteps> put_steps = std::make_shared<PutSteps>();
  std::vector<std::pair<std::string, std::string>> deck_files;  // path, bytes
  std::mutex browser_mutex;
  std::vector<std::string> handed_to_browser;  // links given to the system browser
  std::unique_ptr<TestServer> vuro_host;
  std::unique_ptr<TestServer> decks;
  std::unique_ptr<TestServer> elsewhere;  // another local server (a deck folder's, say)
  JsonReports reports;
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
  EXPECT_EQ((*saved)["puts"], json::array({nullptr, nullptr, nullptr, nullptr, nullptr}));
  const json& summary = (*saved)["saved"];
  EXPECT_EQ((*saved)["keys"],
            json::parse(R"(["id","handle","slug","title","version","bytes","files","savedAt","publishedAt"])"));
  EXPECT_EQ(summary["id"], kVuroId);
  EXPECT_EQ(summary["handle"], kHandle);
  EXPECT_EQ(summary["slug"], kSlug);
  EXPECT_EQ(summary["title"], kTitle);
  EXPECT_EQ(summary["version"], kVersion);
  EXPECT_EQ(summary["bytes"], total_bytes());
  EXPECT_EQ(summary["files"], 5);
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
  EXPECT_EQ((*deck)["sound"], (json{{"duration", 500}})) << "the saved sound did not load";
  EXPECT_EQ((*deck)["worker"], "refused");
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
  EXPECT_EQ((*share)["sound"], (json{{"duration", 500}}));
  EXPECT_EQ(desktop->labels(), (std::vector<std::string>{"main", "share", "vuro"}));
  EXPECT_EQ(report_count("deck-page"), 1u) << all_reports();

  // 5. The key is in no address and no cookie, and without it nothing is served.
  EXPECT_EQ((*deck)["cookie"], "");
  EXPECT_EQ((*share)["cookie"], "");
  for (const std::string& path : {std::string("/@") + kHandle + "/" + kSlug + "/", std::string("/@") + kHandle + "/" +
                                  kSlug + "/assets/style.css"}) {
    EXPECT_EQ(status_line_without_key(*port, path), "HTTP/1.1 403 Forbidden") << path;
  }

  // 6. The presenter view: the deck window goes to the presenter address.
  const size_t decks_before = reports.size();
  desktop->evaluate("main", R"JS((() => {
    const b = [...document.querySelectorAll("#offline-list button")].find((x) => x.textContent === "Presenter view");
    if (b) b.click();
    fetch("sink://report/pressed-presenter?" + encodeURIComponent(JSON.stringify(!!b)));
  })())JS");
  auto pressed_presenter = wait_report("pressed-presenter");
  ASSERT_TRUE(pressed_presenter);
  ASSERT_EQ(*pressed_presenter, true);
  auto presenter = wait_report("deck-page", nullptr, decks_before);
  ASSERT_TRUE(presenter) << "the presenter view never reported; deck window shows "
                         << desktop->url("vuro").value_or("(no window)") << "\nreports:\n" << all_reports();
  EXPECT_EQ((*presenter)["href"], deck_url + "presenter");
  EXPECT_EQ(desktop->url("vuro"), deck_url + "presenter");
  EXPECT_EQ((*presenter)["offline"], true);
  EXPECT_EQ((*presenter)["color"], "rgb(1, 2, 3)");
  EXPECT_EQ((*presenter)["binary"], (json{{"length", kBinarySize}, {"same", true}}));
  EXPECT_EQ((*presenter)["sound"], (json{{"duration", 500}}));
  EXPECT_EQ((*presenter)["api"], json::parse(R"({"status":200,"body":{"required":false,"ok":true}})"));

  // 7. Another local server, as a deck folder's development server is: the deck
  // window goes there after the saved deck. Neither the saved deck's image from
  // it nor the window's own loads there brought it the key, in any header.
  app->local_ports().allow(elsewhere->port());
  app->open_vuro_window(*vuro::url::Url::parse(elsewhere->base_url() + "/dev/"));
  auto elsewhere_asked = [&](const std::string& path) {
    for (const auto& req : elsewhere->requests()) {
      if (req.path == path) return true;
    }
    return false;
  };
  ASSERT_TRUE(pump_until([&] { return elsewhere_asked("/dev.png"); })) << "the deck window never showed the other server";
  EXPECT_TRUE(elsewhere_asked("/pixel.png"));
  for (const auto& req : elsewhere->requests()) {
    for (const auto& [name, value] : req.headers) {
      EXPECT_EQ(value.find(vuro::offline::run_secret()), std::string::npos)
          << req.path << " came with the offline server's key in " << name;
    }
  }
}

// Puts past the window's 128 MiB of bodies in flight wait for earlier answers
// instead of failing: eight 25 MiB files sent at once are all saved, while the
// program holds no more than the budget of them (their pages mapped) at a time.
// A body over the 64 MiB cap is still refused in the page's process.
TEST_F(OfflineWindow, EightLargeFilesPutAtOnceAreAllSavedWithinTheBodyBudget) {
  const Burst burst = puts_at_once(large_files_page());
  ASSERT_TRUE(burst.saved) << all_reports();
  const json& saved = *burst.saved;
  ASSERT_FALSE(saved.contains("error")) << saved.dump();
  EXPECT_EQ(saved["puts"], json(std::vector<std::string>(8, "ok")));
  EXPECT_EQ(saved["saved"], 8 * (25u << 20) + std::string("<!doctype html><title>big</title>").size());
  EXPECT_EQ(saved["huge"], "The request body is too large.");
  EXPECT_LE(burst.grew_mib, 128u + 48u) << "the program held more than the body budget of the files at once";
}

// A dashboard that starts 1,000 puts of 1 MiB at once: the page keeps those
// the program has no room for yet and sends them as answers come, so every one
// is saved, and the program holds no more of them at a time than before.
TEST_F(OfflineWindow, AThousandPutsStartedAtOnceAreAllSaved) {
  const Burst burst = puts_at_once(thousand_puts_page());
  ASSERT_TRUE(burst.saved) << all_reports();
  const json& saved = *burst.saved;
  ASSERT_FALSE(saved.contains("error")) << saved.dump();
  EXPECT_EQ(saved["ok"], 1000) << saved.dump();
  EXPECT_EQ(saved["failed"], json::array()) << saved.dump();
  EXPECT_EQ(saved["saved"], 1000 * (1u << 20) + std::string("<!doctype html><title>many</title>").size());
  EXPECT_LE(burst.grew_mib, 128u + 48u) << "the program held more than the body budget of the files at once";
}

// Puts a page started and that wait for room go with the page when it reloads:
// those the page held itself, and those it sent straight through the frame
// function, which waited in the program. Only puts the program had taken by then
// (128 MiB: six of 20 MiB) and had begun to run are stored, each to its end: one
// whose body was still being read when its page went is not run.
void expect_taken_puts_stored(const std::optional<AfterReload>& after) {
  ASSERT_TRUE(after);
  EXPECT_GE(after->began, 1);
  EXPECT_LE(after->began, 6);
  EXPECT_EQ(after->written, after->began) << "a put that began did not run to its end";
  EXPECT_EQ(after->staged, static_cast<size_t>(after->began)) << "the files stored are not the puts that ran";
}

TEST_F(OfflineWindow, PutsWaitingInThePageGoWithItWhenItReloads) {
  expect_taken_puts_stored(staged_after_reload(false));
}

TEST_F(OfflineWindow, PutsWaitingInTheProgramGoWithTheirPageWhenItReloads) {
  expect_taken_puts_stored(staged_after_reload(true));
}

// A saved deck's print link: the browser would be refused its print page (it
// has no key), so the page opens in a print window of ours, loads whole there
// (page, stylesheet, script, image), lays itself out and is printed (to a file
// here, where the program shows the print dialog); the window then closes.
TEST_F(OfflineWindow, ASavedDecksPrintLinkIsPrintedFromAWindowOfOurs) {
  const std::string layout = kReport + R"JS(
    window.addEventListener("load", () => {
      const printing = /[?&]print-pdf(?:[=&]|$)/.test(location.search);
      // The print layout, as a deck engine makes it once the page has loaded.
      if (printing) setTimeout(() => document.body.classList.add("pages"), 50);
      window.addEventListener("beforeprint", () => report("before-print", document.body.classList.contains("pages")));
      const mark = document.getElementById("mark");
      setTimeout(() => report(printing ? "print-page" : "plain-page", {
        href: location.href,
        offline: window.__OMBRI_VURO_OFFLINE__ === true,
        color: getComputedStyle(document.getElementById("stage")).color,
        image: mark.complete ? mark.naturalWidth : -1,
        laidOut: document.body.classList.contains("pages"),
      }), 100);
    });
  )JS";
  const std::string index = R"(<!doctype html><html><head><meta charset="utf-8"><title>Printable talk</title>
<link rel="stylesheet" href="assets/print.css"><script src="assets/layout.js"></script></head>
<body><div id="stage">Printable talk</div><img id="mark" src="assets/mark.svg">
<a id="print" href="?print-pdf">Print</a></body></html>)";
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="37" height="20"><rect width="37" height="20"/></svg>)";
  ASSERT_NO_FATAL_FAILURE(save_directly("dprintabletk2", "studio", "printable",
                                        {{{"index.html", "text/html; charset=utf-8", index},
                                          {"assets/print.css", "text/css", "#stage { color: rgb(4, 5, 6); }\n"},
                                          {"assets/layout.js", "text/javascript", layout},
                                          {"assets/mark.svg", "image/svg+xml", svg}}}));
  auto address = vuro::offline::present_vuro(*app, app->offline(), "dprintabletk2", "vuro");
  ASSERT_TRUE(address.ok()) << address.message();
  auto shown = wait_report("plain-page");
  ASSERT_TRUE(shown) << "the deck never reported; the deck window shows " << desktop->url("vuro").value_or("(none)");

  // The presenter follows the deck's print link.
  desktop->evaluate("vuro", "document.getElementById('print').click()");
  auto printed = wait_report("print-page");
  ASSERT_TRUE(printed) << "the print page never reported; reports:\n" << all_reports();
  const std::string print_page = *address + "?print-pdf";
  EXPECT_EQ((*printed)["href"], print_page);
  EXPECT_EQ((*printed)["offline"], true);
  EXPECT_EQ((*printed)["color"], "rgb(4, 5, 6)") << "the stylesheet was not served";
  EXPECT_EQ((*printed)["image"], 37) << "the image was not served";
  EXPECT_EQ((*printed)["laidOut"], true);
  EXPECT_TRUE(desktop->has_window("print"));
  EXPECT_EQ(desktop->url("vuro"), *address) << "the deck window left its deck";

  // The print ran once the page had laid out, and its window then closed.
  const fs::path pdf = data_dir / "printed.pdf";
  ASSERT_TRUE(pump_until([&] { return !desktop->has_window("print"); })) << "the print window never closed";
  std::ifstream in(pdf, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.substr(0, 5), "%PDF-") << "nothing was printed to " << pdf;
  auto before_print = wait_report("before-print");
  ASSERT_TRUE(before_print) << "the page never heard of the print";
  EXPECT_EQ(*before_print, true) << "printed before the page had laid out its pages";
  {
    std::lock_guard lock(browser_mutex);
    EXPECT_TRUE(handed_to_browser.empty()) << "the browser was handed " << handed_to_browser.front();
  }
  // Without the key the print page is not served.
  EXPECT_EQ(status_line_without_key(*app->offline().server_port(), "/@studio/printable/?print-pdf"),
            "HTTP/1.1 403 Forbidden");
}

// A print page whose scripts leave for another site: that site goes to the browser
// once and the print window closes without printing (it used to go back to the
// print page, which left again, in a loop of loads and browser launches).
TEST_F(OfflineWindow, APrintPageThatLeavesForAnotherSiteGoesToTheBrowserOnceAndItsWindowCloses) {
  const std::string away = elsewhere->base_url() + "/away";
  const std::string script = kReport + R"JS(
    window.addEventListener("load", () => {
      const printing = /[?&]print-pdf(?:[=&]|$)/.test(location.search);
      report(printing ? "print-page" : "plain-page", location.href);
      if (printing) setTimeout(() => { location.href = )JS" + json(away).dump() + R"JS(; }, 100);
    });
  )JS";
  const std::string index = R"(<!doctype html><html><head><meta charset="utf-8"><title>Leaving talk</title>
<script src="leave.js"></script></head><body><a id="print" href="?print-pdf">Print</a></body></html>)";
  ASSERT_NO_FATAL_FAILURE(save_directly("dleavingtalk2", "studio", "leaving",
                                        {{{"index.html", "text/html; charset=utf-8", index},
                                          {"leave.js", "text/javascript", script}}}));
  auto address = vuro::offline::present_vuro(*app, app->offline(), "dleavingtalk2", "vuro");
  ASSERT_TRUE(address.ok()) << address.message();
  ASSERT_TRUE(wait_report("plain-page")) << "the deck never reported";

  desktop->evaluate("vuro", "document.getElementById('print').click()");
  ASSERT_TRUE(wait_report("print-page")) << "the print page never reported; reports:\n" << all_reports();
  ASSERT_TRUE(pump_until([&] { return !desktop->has_window("print"); }, 15s))
      << "the print window never closed; the print page loaded " << report_count("print-page") << " times";

  // Settled: one hand-off, one load of the print page, nothing printed, the deck stays.
  pump_for(3s);
  EXPECT_FALSE(desktop->has_window("print"));
  {
    std::lock_guard lock(browser_mutex);
    EXPECT_EQ(handed_to_browser, std::vector<std::string>{away});
  }
  EXPECT_EQ(report_count("print-page"), 1u);
  EXPECT_FALSE(fs::exists(data_dir / "printed.pdf")) << "the page that left was printed";
  EXPECT_EQ(desktop->url("vuro"), *address) << "the deck window left its deck";
}

}  // namespace
