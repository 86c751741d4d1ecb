// Main-loop stalls in the UI process while pages keep the shell busy, measured in
// one real window. A high-priority GLib source in the shell's own main loop asks
// to run every millisecond and records how late each tick fires: a tick waits
// only while something else holds the loop, so its lateness is the stall that a
// click, a key, a menu or a redraw would have seen at that moment.
//
// Scenarios, each with the probe running from the moment the page is told to
// start until a short tail after it reports back:
//   idle   the dashboard does nothing (the probe's own floor on this machine);
//   save   the dashboard saves a deck through the command channel, as the
//          deck host's page does: offline_begin, one offline_put per file,
//          offline_commit (the files are made and hashed beforehand);
//   flood  the dashboard sends a bounded number of cheap presenting-bridge
//          requests (share-state, title, log), many of them in flight at once;
//   deep, flat, objects  hostile command arguments, sent through the frame
//          function as a page may: one settings_get whose arguments are 60 MB
//          of nested arrays, one whose arguments are a 60 MB flat array, and
//          five whose arguments are 5 MB of nested objects;
//   manifest, model  the largest arguments real commands take: offline_begin
//          with a manifest of 5,000 files with the longest paths, local_ai_start
//          with an 8 MiB body that JSON escapes whole (to a port not allowed).
// Each window also records the UI process's memory: resident at its start, the
// peak within it, at its end, and after the pause that follows it.
// The scenarios asked for (idle, save and flood unless --scenarios names
// others) run once per run, in that order; a fresh deck id per run makes every
// save a first save.
//
// The dashboard is served on loopback by a server here; the launcher finds the
// host answering and hands over to it, as in the program. The shell's data
// folder defaults to a temporary folder, so the save's writes and flushes land
// on that folder's disk.
//
// Usage: stall_bench [--runs N] [--deck-mib M] [--flood N] [--in-flight N]
//                    [--idle-ms MS] [--settle-ms MS] [--scenarios A,B,...]
//                    [--data-dir DIR] [--list-stalls]
//   (needs a display; bench/stall provides one)

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_window.hpp"
#include "judge.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "app/app.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// ---- GLib handles ----

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GListFree {
  void operator()(GList* l) const { g_list_free(l); }
};
struct GSListUris {
  void operator()(GSList* l) const { g_slist_free_full(l, reinterpret_cast<GDestroyNotify>(g_uri_unref)); }
};
// An attached source: destroyed (never dispatched again) and released together.
struct GSourceDrop {
  void operator()(GSource* s) const {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using SourcePtr = std::unique_ptr<GSource, GSourceDrop>;

// One-shot timers on the main loop; those still pending when it goes are removed,
// so none fires into a bench that is gone.
class Timers {
 public:
  Timers() = default;
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  ~Timers() {
    for (auto& [id, entry] : pending_) g_source_remove(id);
  }

  guint after_ms(guint ms, std::function<void()> fn) {
    auto* entry = new Entry{this, 0, std::move(fn)};
    entry->id = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &Timers::fire, entry,
                                   [](gpointer p) { delete static_cast<Entry*>(p); });
    pending_.emplace(entry->id, entry);
    return entry->id;
  }

  void cancel(guint id) {
    if (pending_.erase(id)) g_source_remove(id);
  }

 private:
  struct Entry {
    Timers* owner;
    guint id;
    std::function<void()> fn;
  };

  static gboolean fire(gpointer p) {
    auto* entry = static_cast<Entry*>(p);
    entry->owner->pending_.erase(entry->id);
    entry->fn();
    return G_SOURCE_REMOVE;
  }

  std::map<guint, Entry*> pending_;  // owned by their sources
};

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  std::unique_ptr<GList, GListFree> children(gtk_container_get_children(GTK_CONTAINER(widget)));
  for (GList* l = children.get(); l; l = l->next) {
    if (WebKitWebView* found = find_web_view(GTK_WIDGET(l->data))) return found;
  }
  return nullptr;
}

WebKitWebView* any_web_view() {
  std::unique_ptr<GList, GListFree> all(gtk_window_list_toplevels());
  for (GList* l = all.get(); l; l = l->next) {
    if (WebKitWebView* found = find_web_view(GTK_WIDGET(l->data))) return found;
  }
  return nullptr;
}

// ---- the probe ----

constexpr gint64 kTickUs = 1000;
constexpr double kFrameMs = 16.0;
// Saving a deck must leave the main loop free for a presenter's clicks and redraws.
constexpr double kSaveGoalMs = 8.0;

// A source that is due every kTickUs and, at a priority above input, redraws and
// every source the shell adds, runs as soon as the loop is free. Each tick
// records how far past its due time it ran, then asks for the next tick one
// interval from now, so a stall shows up once, not as a backlog.
class Probe {
 public:
  Probe() : source_(g_source_new(&kFuncs, sizeof(Source))) {
    reinterpret_cast<Source*>(source_.get())->probe = this;
    g_source_set_priority(source_.get(), G_PRIORITY_HIGH);
    g_source_set_ready_time(source_.get(), -1);
    g_source_attach(source_.get(), nullptr);
  }

  // One tick: when it was due, counted from start, and how late it ran.
  struct Tick {
    gint64 due_us;
    gint64 late_us;
  };

  void start() {
    ticks_.clear();
    ticks_.reserve(1 << 16);
    started_us_ = g_get_monotonic_time();
    g_source_set_ready_time(source_.get(), started_us_ + kTickUs);
  }

  // The ticks recorded since start, and the window's length.
  std::vector<Tick> stop(gint64* window_us) {
    g_source_set_ready_time(source_.get(), -1);
    *window_us = g_get_monotonic_time() - started_us_;
    return std::move(ticks_);
  }

 private:
  struct Source {
    GSource base;
    Probe* probe;
  };

  static gboolean dispatch(GSource* source, GSourceFunc, gpointer) {
    Probe& self = *reinterpret_cast<Source*>(source)->probe;
    const gint64 now = g_get_monotonic_time();
    const gint64 due = g_source_get_ready_time(source);
    if (due >= 0) {
      self.ticks_.push_back({due - self.started_us_, std::max<gint64>(0, now - due)});
      g_source_set_ready_time(source, now + kTickUs);
    }
    return G_SOURCE_CONTINUE;
  }

  static inline GSourceFuncs kFuncs = {nullptr, nullptr, &Probe::dispatch, nullptr, nullptr, nullptr};

  SourcePtr source_;
  std::vector<Tick> ticks_;
  gint64 started_us_ = 0;
};

// ---- figures ----

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

struct Window {
  double longest_ms = 0;
  double p99_ms = 0;
  size_t over_frame = 0;  // ticks more than one frame late
  double frozen_ms = 0;   // the time those ticks waited, together
  size_t ticks = 0;
  double window_ms = 0;
  std::vector<std::pair<double, double>> stalls;  // over one frame: when due (ms into the window), how late
  json page;  // what the page reported about its own work
  // The UI process's resident memory in MiB: at the start, the peak, at the end, after the pause.
  double rss_start = NAN, rss_peak = NAN, rss_end = NAN, rss_held = NAN;
};

// A "VmRSS" or "VmHWM" line of /proc/self/status, in MiB.
double status_mib(const char* field) {
  double kib = NAN;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
        kib = std::strtod(line + n + 1, nullptr);
        break;
      }
    }
    std::fclose(f);
  }
  return kib / 1024.0;
}

// Starts a new peak: the kernel resets VmHWM to the current resident size.
void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

Window summarise(const std::vector<Probe::Tick>& ticks, gint64 window_us) {
  Window w;
  std::vector<double> ms;
  ms.reserve(ticks.size());
  for (const Probe::Tick& t : ticks) {
    ms.push_back(static_cast<double>(t.late_us) / 1000.0);
    if (ms.back() > kFrameMs) w.stalls.emplace_back(static_cast<double>(t.due_us) / 1000.0, ms.back());
  }
  std::sort(ms.begin(), ms.end());
  w.ticks = ms.size();
  w.longest_ms = ms.empty() ? NAN : ms.back();
  w.p99_ms = percentile(ms, 0.99);
  for (double v : ms) {
    if (v <= kFrameMs) continue;
    ++w.over_frame;
    w.frozen_ms += v;
  }
  w.window_ms = static_cast<double>(window_us) / 1000.0;
  return w;
}

struct Spread {
  double median = NAN, min = NAN, max = NAN;
};

Spread spread_of(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.min = v.front();
  s.max = v.back();
  return s;
}

template <class... Args>
std::string fmt(const char* format, Args... args) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// ---- the dashboard ----

struct DeckFile {
  std::string path;
  uint64_t size;
  std::string type;
};

// One large media file, the rest of the deck in 128 KiB images, and index.html.
std::vector<DeckFile> deck_layout(uint64_t total) {
  constexpr uint64_t kMiB = 1024 * 1024, kImage = 128 * 1024, kMaxFile = 25 * kMiB;
  const uint64_t big = std::min(kMaxFile, total > kMiB ? total - kMiB : total);
  std::vector<DeckFile> files{{"index.html", 0, "text/html; charset=utf-8"}, {"media/talk.webm", big, "video/webm"}};
  uint64_t left = total - big;
  for (int i = 1; left > 0; ++i) {
    const uint64_t size = std::min(kImage, left);
    char name[32];
    std::snprintf(name, sizeof name, "img/slide-%02d.png", i);
    files.push_back({name, size, "image/png"});
    left -= size;
  }
  return files;
}

// The page prepares the deck's bytes and SHA-256s once, tells the bench it is
// ready, and then runs whatever scenario the bench asks for.
constexpr const char* kDashboard = R"HTML(<!doctype html><meta charset="utf-8"><title>stall bench</title>
<body><p>stall bench dashboard</p><script>
(() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vuroStall;
  if (!h) return;
  const post = (value) => h.postMessage(JSON.stringify(value));
  const shell = window.__vuroShell;
  const FILES = __FILES__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, "0")).join("");
  let deck = null;

  async function prepare() {
    if (!shell || !shell.offline) throw new Error("the page script is missing");
    deck = [];
    for (const [path, size, type] of FILES) {
      let bytes;
      if (path === "index.html") {
        bytes = new TextEncoder().encode("<!doctype html><title>stall bench</title><p>deck</p>\n");
      } else {
        bytes = new Uint8Array(size);
        for (let at = 0; at < size; at += 65536) crypto.getRandomValues(bytes.subarray(at, Math.min(size, at + 65536)));
      }
      deck.push({ path, type, bytes, size: bytes.byteLength, sha256: hex(await crypto.subtle.digest("SHA-256", bytes)) });
    }
  }

  async function save(id) {
    const manifest = { id, handle: "bench", slug: "stall-" + id, title: "Stall bench", version: 1,
      publishedAt: 1700000000000, files: deck.map(({ path, size, sha256, type }) => ({ path, size, sha256, type })) };
    const t0 = performance.now();
    const calls = [];
    const timed = async (name, call) => {
      const at = performance.now();
      const answer = await call();
      calls.push([name, at - t0, performance.now() - at]);
      return answer;
    };
    await timed("begin", () => shell.offline.begin(manifest));
    const t1 = performance.now();
    for (const f of deck) await timed("put " + f.path, () => shell.offline.put(id, 1, f.path, f.sha256, f.bytes));
    const t2 = performance.now();
    const saved = await timed("commit", () => shell.offline.commit(id, 1));
    const t3 = performance.now();
    return { bytes: saved.bytes, files: saved.files, beginMs: t1 - t0, putMs: t2 - t1, commitMs: t3 - t2,
      totalMs: t3 - t0, calls };
  }

  async function flood(total, inFlight) {
    const kinds = ["share-state", "title?t=" + encodeURIComponent("stall bench"), "log?m=stall"];
    const answers = { ok: 0, busy: 0, other: 0 };
    let next = 0;
    const t0 = performance.now();
    async function lane() {
      while (next < total) {
        const i = next++;
        try {
          const r = await fetch("odshell://localhost/" + kinds[i % kinds.length], { cache: "no-store" });
          await r.text();
          if (r.status === 200) answers.ok++; else if (r.status === 503) answers.busy++; else answers.other++;
        } catch (_) {
          answers.other++;
        }
      }
    }
    await Promise.all(Array.from({ length: Math.min(inFlight, total) }, lane));
    return { requests: total, inFlight, ...answers, totalMs: performance.now() - t0 };
  }

  // One command call through the frame function with the arguments' text as given.
  const frameCall = (command, text) => new Promise((resolve) => {
    const t0 = performance.now();
    const done = (kind, answer) => resolve([command + " " + kind + ": " + String(answer).slice(0, 80), performance.now() - t0]);
    window.__vuroFrame("call", command, "POST", '[["content-type","application/json"]]', text, done,
      (e) => done("rejected", e));
  });

  // The texts of the argument scenarios, made before the window opens.
  const argumentTexts = {
    deep: () => ["settings_get", "[".repeat(30e6) + "]".repeat(30e6)],
    flat: () => ["settings_get", "[" + "0,".repeat(30e6 - 1) + "0]"],
    objects: () => ["settings_get", '{"a":'.repeat(5e6 / 6) + "1" + "}".repeat(5e6 / 6)],
    manifest: () => {
      const files = [];
      for (let i = 0; i < 5000; i++) {
        const path = i === 0 ? "index.html" : (i + "/" + "p".repeat(250) + "/").padEnd(512, "q");
        files.push({ path, size: 1, sha256: "a".repeat(64), type: "t".repeat(100) });
      }
      return ["offline_begin", JSON.stringify({ manifest: { id: "dstallbenchzz", handle: "bench", slug: "args",
        version: 1, files } })];
    },
    model: () => ["local_ai_start", JSON.stringify({ req: { url: "http://localhost:9/v1/chat", method: "POST",
      headers: [], body: '"'.repeat(8 * 1024 * 1024) } })],
  };
  const argumentCalls = { deep: 1, flat: 1, objects: 5, manifest: 1, model: 1 };
  let prepared = null;

  window.__stallPrepare = (kind) => {
    prepared = argumentTexts[kind] ? argumentTexts[kind]() : null;
    post({ prepared: kind });
  };

  async function sendArguments(kind) {
    const [command, text] = prepared;
    const calls = [];
    const t0 = performance.now();
    for (let i = 0; i < argumentCalls[kind]; i++) calls.push(await frameCall(command, text));
    prepared = null;
    return { bytes: text.length, calls, totalMs: performance.now() - t0 };
  }

  window.__stallBench = async (kind, args) => {
    try {
      let result = {};
      if (kind === "idle") await sleep(args.ms);
      else if (kind === "save") result = await save(args.id);
      else if (kind === "flood") result = await flood(args.requests, args.inFlight);
      else if (argumentTexts[kind]) result = await sendArguments(kind);
      else throw new Error("unknown scenario " + kind);
      post({ done: kind, result });
    } catch (e) {
      post({ error: kind + ": " + (e && e.message ? e.message : String(e)) });
    }
  };
  prepare().then(() => post({ ready: true }), (e) => post({ error: "prepare: " + (e && e.message ? e.message : String(e)) }));
})();
</script>)HTML";

// The deck host: /api/health answers, /app/ is the dashboard.
void serve_deck_host(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  const std::string& page = *static_cast<const std::string*>(data);
  soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  if (std::strcmp(path, "/api/health") == 0) {
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_STATIC, "{\"ok\":true}", 11);
  } else if (std::strcmp(path, "/app/") == 0) {
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, page.data(), page.size());
  } else {
    soup_server_message_set_status(msg, 404, nullptr);
  }
}

// ---- the runs ----

struct Options {
  int runs = 6;
  double deck_mib = 25;
  int flood = 4000;
  int in_flight = 64;
  int idle_ms = 1000;  // about as long as a save or a flood takes
  int settle_ms = 500;  // between windows, unmeasured
  std::vector<std::string> scenarios = {"idle", "save", "flood"};
  fs::path data_dir;  // empty: a temporary folder
  bool list_stalls = false;
};

constexpr const char* kKnownScenarios[] = {"idle", "save", "flood", "deep", "flat", "objects", "manifest", "model"};
constexpr guint kTailMs = 250;    // the probe keeps running this long after the page reports
constexpr guint kStepLimitS = 60;

// Whether the page builds the scenario's text before its window opens.
bool prepared_first(const std::string& kind) {
  return kind != "idle" && kind != "save" && kind != "flood";
}

// A deck id of its own for each run ("d" and twelve base32 letters).
std::string deck_id(int run) {
  static constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
  return std::string("dstallbench") + kBase32[(run >> 5) & 31] + kBase32[run & 31];
}

struct Bench {
  vuro::desktop::Desktop* desktop = nullptr;
  Options options;
  Timers timers;
  std::unique_ptr<Probe> probe;
  std::vector<std::vector<Window>> windows;  // per scenario, per run
  size_t step = 0;                            // run * scenarios + scenario
  guint step_limit = 0;
  bool started = false;
  bool finished = false;
  int status = 1;
  size_t prepared = SIZE_MAX;  // the step whose text the page has made
  double rss_start = NAN;

  void fail(const std::string& why) {
    if (finished) return;
    finished = true;
    std::fprintf(stderr, "stall_bench: %s\n", why.c_str());
    desktop->quit();
  }

  [[nodiscard]] size_t count() const { return options.scenarios.size(); }

  // After the pause that follows a window: what the one before it still holds.
  void note_held() {
    if (step == 0) return;
    const size_t previous = (step - 1) % count();
    if (!windows[previous].empty()) windows[previous].back().rss_held = status_mib("VmRSS");
  }

  void next_step() {
    if (finished) return;
    note_held();
    if (step >= count() * static_cast<size_t>(options.runs)) {
      finished = true;
      status = 0;
      desktop->quit();
      return;
    }
    const std::string kind = options.scenarios[step % count()];
    if (prepared_first(kind) && prepared != step) {
      desktop->evaluate(vuro::desktop::kMainLabel, "window.__stallPrepare(" + json(kind).dump() + ")");
      return;  // on_page goes on once the page has made the text
    }
    start_window(kind);
  }

  void start_window(const std::string& kind) {
    const int run = static_cast<int>(step / count());
    json args = json::object();
    if (kind == "idle") args = {{"ms", options.idle_ms}};
    if (kind == "save") args = {{"id", deck_id(run)}};
    if (kind == "flood") args = {{"requests", options.flood}, {"inFlight", options.in_flight}};
    step_limit = timers.after_ms(kStepLimitS * 1000, [this, kind] {
      step_limit = 0;
      fail("the " + kind + " scenario did not finish within " + std::to_string(kStepLimitS) + " s");
    });
    rss_start = status_mib("VmRSS");
    reset_peak();
    probe->start();
    desktop->evaluate(vuro::desktop::kMainLabel,
                      "window.__stallBench(" + json(kind).dump() + "," + args.dump() + ")");
  }

  void on_page(const json& message) {
    if (finished) return;
    if (auto error = message.find("error"); error != message.end()) {
      return fail("the page failed: " + (error->is_string() ? error->get<std::string>() : error->dump()));
    }
    if (message.value("ready", false)) {
      if (started) return;
      started = true;
      timers.after_ms(options.settle_ms, [this] { next_step(); });
      return;
    }
    if (message.contains("prepared")) {
      prepared = step;
      // The page's own work on the text settles before the window opens.
      timers.after_ms(options.settle_ms, [this] { start_window(options.scenarios[step % count()]); });
      return;
    }
    if (!message.contains("done")) return fail("unreadable message " + message.dump());
    timers.cancel(step_limit);
    step_limit = 0;
    json result = message.value("result", json::object());
    timers.after_ms(kTailMs, [this, result = std::move(result)] {
      gint64 window_us = 0;
      std::vector<Probe::Tick> late = probe->stop(&window_us);
      Window w = summarise(late, window_us);
      w.page = result;
      w.rss_start = rss_start;
      w.rss_peak = status_mib("VmHWM");
      w.rss_end = status_mib("VmRSS");
      const size_t scenario = step % count();
      windows[scenario].push_back(std::move(w));
      ++step;
      timers.after_ms(options.settle_ms, [this] { next_step(); });
    });
  }
};

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& bench = *static_cast<Bench*>(data);
  std::unique_ptr<char, GFree> raw(jsc_value_to_string(message));
  std::unique_ptr<JSCValue, GObjectUnref> done(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, done.get());
  json parsed = json::parse(raw ? raw.get() : "", nullptr, false);
  if (!parsed.is_object()) {
    bench.fail("unreadable message from the page");
  } else {
    bench.on_page(parsed);
  }
  return TRUE;
}

std::string filesystem_of(const fs::path& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return "unknown";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x794C7630: return "overlayfs";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(st.f_type));
      return hex;
    }
  }
}

// Each window's stalls over one frame, beside the page's own timeline of its
// calls (the page's clock starts a few milliseconds after the window's).
void print_stalls(const Bench& bench) {
  std::printf("\nstalls over 16 ms (due at ms into the window: how late):\n");
  for (size_t s = 0; s < bench.count(); ++s) {
    for (size_t r = 0; r < bench.windows[s].size(); ++r) {
      const Window& w = bench.windows[s][r];
      std::printf("%-8s %4zu ", bench.options.scenarios[s].c_str(), r + 1);
      if (w.stalls.empty()) std::printf(" none");
      for (const auto& [at, late] : w.stalls) std::printf(" +%.0f: %.1f ms", at, late);
      std::printf("\n");
      if (!w.page.contains("calls")) continue;
      std::printf("%11s page calls (from ms into the page's timeline: how long):", "");
      for (const json& call : w.page["calls"]) {
        if (!call.is_array() || call.size() != 3) continue;
        std::printf(" %s +%.0f: %.0f ms;", call[0].get<std::string>().c_str(), call[1].get<double>(),
                    call[2].get<double>());
      }
      std::printf("\n");
    }
  }
}

void print_results(const Bench& bench, const std::vector<DeckFile>& files, const fs::path& data_dir,
                   double load_before, double load_after) {
  const Options& o = bench.options;
  uint64_t deck_bytes = 0;
  for (const DeckFile& f : files) deck_bytes += f.size;
  std::printf("Main-loop stalls in the UI process (WebKitGTK %u.%u.%u; a %.0f ms tick at G_PRIORITY_HIGH; "
              "%d runs; data folder on %s)\n",
              webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(),
              static_cast<double>(kTickUs) / 1000.0, o.runs, filesystem_of(data_dir).c_str());
  std::printf("  machine: %u CPUs, one-minute load average %.1f before and %.1f after\n",
              std::thread::hardware_concurrency(), load_before, load_after);
  auto asked = [&o](const char* kind) {
    return std::find(o.scenarios.begin(), o.scenarios.end(), kind) != o.scenarios.end();
  };
  if (asked("idle")) std::printf("  idle:     the dashboard waits %d ms\n", o.idle_ms);
  if (asked("save")) {
    std::printf("  save:     begin, %zu puts (largest %.1f MiB), commit; %.1f MiB in all\n", files.size(),
                static_cast<double>(files[1].size) / 1048576.0, static_cast<double>(deck_bytes) / 1048576.0);
  }
  if (asked("flood")) {
    std::printf("  flood:    %d presenting-bridge GETs (share-state, title, log), %d in flight\n", o.flood, o.in_flight);
  }
  if (asked("deep")) std::printf("  deep:     settings_get with 60 MB of nested arrays as its arguments\n");
  if (asked("flat")) std::printf("  flat:     settings_get with a flat array of 30 million numbers (60 MB)\n");
  if (asked("objects")) std::printf("  objects:  five settings_get, each with 5 MB of nested objects\n");
  if (asked("manifest")) std::printf("  manifest: offline_begin, 5,000 files with 512-byte paths\n");
  if (asked("model")) std::printf("  model:    local_ai_start with an 8 MiB body of quotes (16 MiB of JSON)\n");
  std::printf("A tick's lateness is how long the main loop was held past its due time; \"in them\" adds up the\n"
              "lateness of the ticks over 16 ms. Each window runs until %u ms after the page reports. Memory\n"
              "is the UI process's resident size in MiB: at the window's start, its peak, at its end, and\n"
              "%d ms later.\n\n",
              kTailMs, o.settle_ms);

  std::printf("per run:\n%-8s %4s %11s %11s %7s %10s %7s %10s %22s  %s\n", "", "run", "longest", "p99", ">16 ms",
              "in them", "ticks", "window", "memory", "the page's own figures");
  for (size_t s = 0; s < bench.count(); ++s) {
    const std::string& kind = o.scenarios[s];
    for (size_t r = 0; r < bench.windows[s].size(); ++r) {
      const Window& w = bench.windows[s][r];
      std::string page;
      if (kind == "save") {
        page = fmt("begin %.0f, puts %.0f, commit %.0f ms", w.page.value("beginMs", 0.0), w.page.value("putMs", 0.0),
                   w.page.value("commitMs", 0.0));
      } else if (kind == "flood") {
        page = fmt("ok %.0f, busy %.0f, failed %.0f", w.page.value("ok", 0.0), w.page.value("busy", 0.0),
                   w.page.value("other", 0.0));
        const double ms = w.page.value("totalMs", 0.0);
        page += fmt(", %.0f requests/s", ms > 0 ? w.page.value("requests", 0.0) * 1000.0 / ms : 0.0);
      } else if (prepared_first(kind) && w.page.contains("calls") && !w.page["calls"].empty()) {
        const json& first = w.page["calls"][0];
        page = fmt("%.0f ms; ", w.page.value("totalMs", 0.0)) + first[0].get<std::string>();
      }
      std::printf("%-8s %4zu %8.1f ms %8.2f ms %7zu %7.0f ms %7zu %7.0f ms %22s  %s\n", kind.c_str(), r + 1,
                  w.longest_ms, w.p99_ms, w.over_frame, w.frozen_ms, w.ticks, w.window_ms,
                  fmt("%.0f/%.0f/%.0f/%.0f", w.rss_start, w.rss_peak, w.rss_end, w.rss_held).c_str(), page.c_str());
    }
  }

  if (o.list_stalls) print_stalls(bench);

  std::printf("\nover %d runs, median [min - max]:\n%-10s %24s %24s %20s %26s %26s\n", o.runs, "", "longest stall",
              "p99 tick lateness", "stalls over 16 ms", "peak memory growth (MiB)", "held after the pause (MiB)");
  // Each scenario's longest stall per run, for the goals.
  std::vector<std::pair<std::string, std::vector<double>>> goals;
  for (size_t s = 0; s < bench.count(); ++s) {
    const std::string& kind = o.scenarios[s];
    std::vector<double> longest, p99, over, grew, held;
    for (const Window& w : bench.windows[s]) {
      longest.push_back(w.longest_ms);
      p99.push_back(w.p99_ms);
      over.push_back(static_cast<double>(w.over_frame));
      grew.push_back(w.rss_peak - w.rss_start);
      held.push_back(w.rss_held - w.rss_start);
    }
    auto row = [](const std::string& name, const std::vector<double>& l, const std::vector<double>& p,
                  const std::vector<double>& o, const std::vector<double>& g, const std::vector<double>& h) {
      const Spread a = spread_of(l), b = spread_of(p), c = spread_of(o), d = spread_of(g), e = spread_of(h);
      std::printf("%-10s %24s %24s %20s %26s %26s\n", name.c_str(),
                  fmt("%.1f [%.1f - %.1f] ms", a.median, a.min, a.max).c_str(),
                  fmt("%.2f [%.2f - %.2f] ms", b.median, b.min, b.max).c_str(),
                  fmt("%.0f [%.0f - %.0f]", c.median, c.min, c.max).c_str(),
                  fmt("%.0f [%.0f - %.0f]", d.median, d.min, d.max).c_str(),
                  fmt("%.0f [%.0f - %.0f]", e.median, e.min, e.max).c_str());
      return a;
    };
    row(kind, longest, p99, over, grew, held);
    // The process's first save pays for what later saves find ready (pages faulted in, the pool's
    // threads, the store's folders): shown apart, and the later ones without it.
    if (kind == "save" && longest.size() > 1) {
      auto first = [](const std::vector<double>& v) { return std::vector<double>{v[0]}; };
      auto later = [](const std::vector<double>& v) { return std::vector<double>(v.begin() + 1, v.end()); };
      row("save 1st", first(longest), first(p99), first(over), first(grew), first(held));
      row("save later", later(longest), later(p99), later(over), later(grew), later(held));
    }
    if (kind != "idle") goals.emplace_back(kind, longest);
  }
  // Judged by bench/verdict.py on the interval of the median of each run's longest stall (the worst run
  // is the max above); the first save is one of the save scenario's runs.
  for (const auto& [kind, longest] : goals) {
    vuro::bench::judge("goal: no stall longer than one frame, " + kind + " (each run's longest)", longest, kFrameMs,
                       "a fixed limit", {.rounds = "runs"});
    if (kind == "save") {
      vuro::bench::judge("goal: no stall over 8 ms while saving (each run's longest)", longest, kSaveGoalMs,
                         "a fixed limit", {.rounds = "runs"});
    }
  }
}

// The one-minute load average, so a reader can tell a busy machine's figures apart.
double load_average() {
  double one = NAN;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = NAN;
    std::fclose(f);
  }
  return one;
}

bool parse_int(const char* text, int lo, int hi, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (ok && arg == "--runs") {
      ok = parse_int(value, 1, 50, &o.runs);
    } else if (ok && arg == "--deck-mib") {
      int mib = 0;
      ok = parse_int(value, 2, 200, &mib);
      o.deck_mib = mib;
    } else if (ok && arg == "--flood") {
      ok = parse_int(value, 1, 100000, &o.flood);
    } else if (ok && arg == "--in-flight") {
      ok = parse_int(value, 1, 1000, &o.in_flight);
    } else if (ok && arg == "--idle-ms") {
      ok = parse_int(value, 100, 60000, &o.idle_ms);
    } else if (ok && arg == "--settle-ms") {
      ok = parse_int(value, 100, 60000, &o.settle_ms);
    } else if (ok && arg == "--scenarios") {
      o.scenarios.clear();
      std::string list = value;
      for (size_t at = 0; ok && at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string kind = list.substr(at, comma - at);
        ok = std::find(std::begin(kKnownScenarios), std::end(kKnownScenarios), kind) != std::end(kKnownScenarios);
        o.scenarios.push_back(kind);
        at = comma + 1;
      }
    } else if (arg == "--list-stalls") {
      o.list_stalls = true;
      continue;
    } else if (ok && arg == "--data-dir") {
      o.data_dir = value;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: stall_bench [--runs N] [--deck-mib M] [--flood N] [--in-flight N] [--idle-ms MS] "
                   "[--settle-ms MS] [--scenarios idle,save,flood,deep,flat,objects,manifest,model] "
                   "[--data-dir DIR] [--list-stalls]\n");
      return 2;
    }
    ++i;
  }

  // The shell's data folder: a fresh folder, inside --data-dir when given.
  const fs::path parent = o.data_dir.empty() ? fs::temp_directory_path() : o.data_dir;
  std::error_code ec;
  fs::create_directories(parent, ec);
  std::string pattern = (parent / "vuro-stall-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("stall_bench: data folder");
    return 1;
  }
  const fs::path data_dir = pattern;
  const std::vector<DeckFile> files = deck_layout(static_cast<uint64_t>(o.deck_mib * 1024 * 1024));

  const double load_before = load_average();
  int status = 1;
  {
    vuro::desktop::GtkDesktop desktop(vuro::bench::bench_desktop_options());
    Bench bench;
    bench.desktop = &desktop;
    bench.options = o;
    bench.windows.resize(o.scenarios.size());

    json listed = json::array();
    for (const DeckFile& f : files) listed.push_back(json::array({f.path, f.size, f.type}));
    std::string page = kDashboard;
    page.replace(page.find("__FILES__"), 9, listed.dump());

    std::unique_ptr<SoupServer, GObjectUnref> server(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(server.get(), nullptr, serve_deck_host, &page, nullptr);
    GError* raw_error = nullptr;
    if (!soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &raw_error)) {
      std::unique_ptr<GError, GErrorFree> error(raw_error);
      std::fprintf(stderr, "stall_bench: no loopback server: %s\n", error ? error->message : "unknown error");
      fs::remove_all(data_dir, ec);
      return 1;
    }
    std::unique_ptr<GSList, GSListUris> uris(soup_server_get_uris(server.get()));
    const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
    const std::string deck = "http://127.0.0.1:" + std::to_string(port) + "/";

    // All the bench asks of the shell: an App set up on the desktop, with its schemes.
    vuro::app::AppOptions options;
    options.hosts = {*vuro::url::Url::parse(deck), *vuro::url::Url::parse(deck)};
    options.data_dir = data_dir;
    options.opener = [](const std::string&) -> vuro::Result<void> { return {}; };
    vuro::app::App app(desktop, std::move(options));
    app.register_builtin_schemes();

    bench.probe = std::make_unique<Probe>();
    const guint limit_s = 60 + 30 * static_cast<guint>(o.runs * o.scenarios.size());
    bench.timers.after_ms(limit_s * 1000, [&bench] { bench.fail("no results in time"); });

    int run = desktop.run([&]() -> vuro::Result<void> {
      // The launcher in the main window hands over to the dashboard once it
      // finds the host; the handler is in place before that page loads.
      if (auto set = app.setup(); !set) return set;
      WebKitWebView* view = any_web_view();
      if (!view) return vuro::fail("the main window has no web view");
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
      g_signal_connect(content, "script-message-with-reply-received::vuroStall", G_CALLBACK(on_message), &bench);
      if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "vuroStall", nullptr))
        return vuro::fail("the bench's message handler could not be registered");
      return {};
    });
    bench.probe.reset();
    if (run == 0 && bench.status == 0) print_results(bench, files, data_dir, load_before, load_average());
    status = run == 0 ? bench.status : run;
    for (const auto& label : desktop.labels()) desktop.close(label);
    soup_server_disconnect(server.get());
  }
  fs::remove_all(data_dir, ec);
  return status;
}
