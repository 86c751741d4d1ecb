// Command round trips, measured from page JavaScript in one real window:
// settings_get through window.__vuroIpc.invoke beside a bare WebKit script
// message answered at once from the UI process; offline puts of 1 and 25 MiB
// (hashing and writing included), the same bodies sent with settings_get (the
// channel alone), bare script messages carrying a text of the same size, and
// the puts' baseline: this process hashing the same bytes, already in its
// memory, with OpenSSL at its best (the time it took is the sample, the
// message's way there and back left out), timed among the puts of each round.
//
// The calling page is a dashboard on a deck host served here on loopback: the
// launcher finds the host answering and hands over to it, as in the program.
// Times come from __benchClock(), a microsecond monotonic clock that this
// benchmark's own page extension gives the page; without it (a build of the
// program that has no page extensions) the page falls back to performance.now(),
// which steps by 20 µs on this cross-origin isolated page (COOP + COEP).
//
// Usage: ipc_bench [-n ROUND_TRIPS_PER_ROUND] [-r ROUNDS]   (needs a display; bench/ipc provides one)
// Each round takes N small calls, N/20 of 1 MiB, N/200 of 25 MiB, N/1600 of
// eight 25 MiB puts sent at once (past the window's body budget, so the later
// ones wait their turn) and N/20 of each of 32 to 256 KiB (at least 10, 5, 3
// and 10), the kinds of each size interleaved in blocks whose order reverses
// from block to block.

#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_window.hpp"
#include "best_sha256.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "app/app.hpp"

namespace fs = std::filesystem;

namespace {

// Nearest-rank percentile of sorted samples.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// The dashboard page.
constexpr const char* kDashboard = R"HTML(<!doctype html><title>ipc bench</title><script>
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const h = handlers && handlers.vuroBench;
  if (!h) return;
  try {
    if (!window.__vuroIpc) throw new Error("the invoke entry is missing");
    const clock = typeof window.__benchClock === "function" ? window.__benchClock : () => performance.now();
    await new Promise((r) => setTimeout(r, 500));
    const N = __N__, ROUNDS = __ROUNDS__;
    let endAt = null;
    const MiB = 1 << 20;
    const invoke = window.__vuroIpc.invoke;
    const bytes = (n, seed) => {
      const b = new Uint8Array(n);
      let x = seed >>> 0;
      for (let i = 0; i < n; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; b[i] = x >>> 24; }
      return b;
    };
    const hex = async (b) => [...new Uint8Array(await crypto.subtle.digest("SHA-256", b))]
      .map((x) => x.toString(16).padStart(2, "0")).join("");
    const one = bytes(MiB, 1), big = bytes(25 * MiB, 2);
    const text1 = "x".repeat(MiB), text25 = "x".repeat(25 * MiB);
    const id = "dbigbigbigbig";
    const files = [["index.html", new TextEncoder().encode("<p>bench</p>")], ["one.bin", one], ["big.bin", big]];
    const manifest = { id, handle: "bench", slug: "big", title: "bench", version: 1, files: [] };
    for (const [path, b] of files) manifest.files.push({ path, size: b.length, sha256: await hex(b), type: "application/octet-stream" });
    await invoke("offline_begin", { manifest });
    const put = (path, b, sha) => invoke("offline_put", b, {
      headers: { "x-deck": id, "x-version": "1", "x-path": path, "x-sha256": sha } });
    const [sha1, sha25] = manifest.files.slice(1).map((f) => f.sha256);
    // The put's baseline: the UI process hashes the same bytes, already in its memory, and says how long
    // that took; the sample is that time, the message's own way there and back left out.
    const hashed = async (what, sha) => {
      const r = JSON.parse(await h.postMessage(what));
      if (r.sha !== sha) throw new Error(what + " hashed other bytes: " + r.sha);
      return { sample: r.ms };
    };
    const check = (s) => { if (!s || s.platform !== "linux") throw new Error("unexpected answer " + JSON.stringify(s)); };
    // A call answered by the command (settings_get reads no raw body; its sentence is an answer too).
    const answered = (p) => p.catch((e) => { if (typeof e !== "string" || e.startsWith("IPC failed") || /too large/.test(e)) throw e; });
    const groups = [
      { count: N, kinds: {
        ipc: async () => check(await invoke("settings_get", {})),
        message: async () => check(JSON.parse(await h.postMessage("settings"))),
        direct: () => new Promise((res, rej) => window.__vuroFrame("call", "settings_get", "POST", '[["content-type","application/json"]]', "{}",
            (k, t) => { check(JSON.parse(t)); endAt = clock(); res(); }, rej)) } },
      { count: Math.max(10, Math.floor(N / 20)), kinds: {
        put1: () => put("one.bin", one, sha1),
        raw1: () => answered(invoke("settings_get", one)),
        message1: () => h.postMessage(text1),
        hash1: () => hashed("hash1", sha1) } },
      { count: Math.max(5, Math.floor(N / 200)), kinds: {
        put25: () => put("big.bin", big, sha25),
        raw25: () => answered(invoke("settings_get", big)),
        message25: () => h.postMessage(text25),
        hash25: () => hashed("hash25", sha25) } },
      // 200 MiB at once, past the window's 128 MiB of bodies in flight: the later ones wait their turn.
      { count: Math.max(3, Math.floor(N / 1600)), kinds: {
        put8x25: () => Promise.all(Array.from({ length: 8 }, () => put("big.bin", big, sha25))) } },
      // Bodies about the size where they stop travelling in the message and go in a sealed memfd.
      { count: Math.max(10, Math.floor(N / 20)), kinds: Object.fromEntries([32, 64, 128, 256].map((k) => {
        const b = bytes(k << 10, k);
        return ["raw" + k + "k", () => answered(invoke("settings_get", b))];
      })) },
    ];
    // The frame function itself exists only where the program has its page extension.
    if (typeof window.__vuroFrame !== "function") delete groups[0].kinds.direct;
    const rounds = [];
    for (const g of groups) for (const k in g.kinds) for (let i = 0; i < Math.min(g.count, 50); i++) await g.kinds[k]();
    for (let round = 0; round < ROUNDS; round++) {
      const times = {};
      for (const g of groups) {
        const names = Object.keys(g.kinds);
        const block = Math.max(1, Math.min(50, Math.floor(g.count / 10)));
        for (const k of names) times[k] = [];
        for (let done = 0, b = 0; done < g.count; done += block, b++) {
          const order = (b + round) % 2 === 0 ? names : [...names].reverse();
          for (const k of order) {
            for (let i = 0; i < block && done + i < g.count; i++) {
              const t0 = clock();
              endAt = null;
              const got = await g.kinds[k]();
              times[k].push(got && typeof got.sample === "number" ? got.sample : (endAt ?? clock()) - t0);
            }
          }
        }
      }
      rounds.push(times);
    }
    let resolution = Infinity, prev = clock();
    for (let i = 0; i < 200000; i++) {
      const t = clock();
      if (t > prev) { resolution = Math.min(resolution, t - prev); prev = t; }
    }
    await h.postMessage(JSON.stringify({ rounds, resolution, clock: clock === window.__benchClock ? "extension" : "performance.now",
                                         isolated: self.crossOriginIsolated === true }));
  } catch (e) {
    await h.postMessage(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
  }
})();
</script>)HTML";

// The page's bytes(n, seed), made the same way here.
std::string page_bytes(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  uint32_t x = seed;
  for (char& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return b;
}

struct Bench : vuro::bench::PageRun {
  std::string settings_text;  // the settings answer, as the bare round trips reply
  double settings_cost = 0;   // median time settings_get's own work takes, in ms
  // The bodies of the page's puts, in this process's memory for the hashing baseline.
  std::string one = page_bytes(1u << 20, 1), big = page_bytes(25u << 20, 2);
  vuro::bench::BestSha256 sha256;
};

// Hashes bytes as the put's baseline: {"ms": its time, "sha": the digest}.
std::string time_hashing(const vuro::bench::BestSha256& sha256, const std::string& bytes) {
  const auto start = std::chrono::steady_clock::now();
  const std::string hex = sha256.hex(bytes);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return nlohmann::json{{"ms", ms}, {"sha", hex}}.dump();
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return percentile(v, 0.5);
}

struct Row {
  const char* key;
  const char* label;
  std::vector<double> all{};            // every sample of every round
  std::vector<double> round_medians{};  // one median per round
  double median = 0, p99 = 0;
};

void print_results(Bench& bench, const nlohmann::json& result) {
  if (result.contains("error")) {
    std::fprintf(stderr, "ipc_bench: the page failed: %s\n", result["error"].get<std::string>().c_str());
    return;
  }
  Row rows[] = {
      {"ipc", "settings_get via the command channel"},
      {"message", "bare script message with reply"},
      {"direct", "frame function, timed in its callback"},
      {"put1", "offline_put 1 MiB (hash + write)"},
      {"raw1", "settings_get with a 1 MiB body"},
      {"message1", "bare script message, 1 MiB text"},
      {"put25", "offline_put 25 MiB (hash + write)"},
      {"raw25", "settings_get with a 25 MiB body"},
      {"message25", "bare script message, 25 MiB text"},
      {"hash1", "SHA-256 of the 1 MiB body in memory"},
      {"hash25", "SHA-256 of the 25 MiB body in memory"},
      {"put8x25", "8 offline_put 25 MiB at once (all done)"},
      {"raw32k", "settings_get with a 32 KiB body"},
      {"raw64k", "settings_get with a 64 KiB body"},
      {"raw128k", "settings_get with a 128 KiB body"},
      {"raw256k", "settings_get with a 256 KiB body"},
  };
  const auto& rounds = result["rounds"];
  for (Row& row : rows) {
    if (!rounds[0].contains(row.key)) continue;
    for (const auto& round : rounds) {
      std::vector<double> t = round[row.key].get<std::vector<double>>();
      row.round_medians.push_back(median_of(t));
      row.all.insert(row.all.end(), t.begin(), t.end());
    }
    std::sort(row.all.begin(), row.all.end());
    row.median = percentile(row.all, 0.5);
    row.p99 = percentile(row.all, 0.99);
  }
  const double step = result["resolution"].get<double>();
  std::printf("IPC round trips from page JavaScript (WebKitGTK %u.%u.%u; clock %s, step %.4f ms%s; %zu rounds)\n",
              webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(),
              result.value("clock", std::string("?")).c_str(), step,
              result.value("isolated", false) ? ", cross-origin isolated page" : "", rounds.size());
  std::printf("%-40s %6s %11s %11s %24s\n", "", "n", "median", "p99", "round medians (ms)");
  for (const Row& row : rows) {
    if (row.round_medians.empty()) continue;
    std::vector<double> m = row.round_medians;
    std::sort(m.begin(), m.end());
    std::printf("%-40s %6zu %8.3f ms %8.3f ms %11.3f to %8.3f\n", row.label, row.all.size(), row.median, row.p99,
                m.front(), m.back());
  }
  const auto find = [&](const char* key) -> const Row* {
    for (const Row& row : rows) {
      if (std::string_view(row.key) == key) return row.all.empty() ? nullptr : &row;
    }
    return nullptr;
  };
  // Each round's own ratio (of that round's medians, and of its p99s), so a round that ran slow on both
  // sides does not tilt the figure; the median of those ratios and their spread.
  auto ratio = [&](const char* a, const char* b, bool each = false) {
    if (!find(a) || !find(b)) return;
    std::vector<double> med, p99, in_order;
    for (const auto& round : rounds) {
      std::vector<double> ta = round[a].get<std::vector<double>>();
      std::vector<double> tb = round[b].get<std::vector<double>>();
      std::sort(ta.begin(), ta.end());
      std::sort(tb.begin(), tb.end());
      med.push_back(percentile(ta, 0.5) / percentile(tb, 0.5));
      p99.push_back(percentile(ta, 0.99) / percentile(tb, 0.99));
    }
    in_order = med;
    std::sort(med.begin(), med.end());
    std::sort(p99.begin(), p99.end());
    std::printf("%-40s median %.2fx [%.2f..%.2f]  p99 %.2fx [%.2f..%.2f]  (per round: median [min..max])\n",
                (std::string(a) + " / " + b).c_str(), percentile(med, 0.5), med.front(), med.back(),
                percentile(p99, 0.5), p99.front(), p99.back());
    if (each) {
      std::printf("%-40s", "  each round's median ratio");
      for (double r : in_order) std::printf(" %.2f", r);
      std::printf("\n");
    }
  };
  ratio("ipc", "message");
  ratio("direct", "message");
  ratio("raw1", "message1");
  ratio("raw25", "message25");
  std::printf("settings_get's own work (the settings view, on the main thread): %.3f ms median\n", bench.settings_cost);
  // The puts against their baseline: the UI process hashing the same bytes in its memory, timed in each
  // round among the puts (the kinds' order reversing from block to block).
  ratio("put1", "hash1", true);
  ratio("put25", "hash25", true);
  if (find("put25") && find("hash25")) {
    std::vector<double> beyond;
    for (const auto& round : rounds) {
      beyond.push_back(median_of(round["put25"].get<std::vector<double>>()) -
                       median_of(round["hash25"].get<std::vector<double>>()));
    }
    std::sort(beyond.begin(), beyond.end());
    std::printf("%-40s median %.1f ms [%.1f..%.1f]  (per round: medians' difference [min..max])\n",
                "offline_put 25 MiB beyond its hashing", percentile(beyond, 0.5), beyond.front(), beyond.back());
  }
  if (const Row* eight = find("put8x25"); eight && find("put25")) {
    std::printf("8 x 25 MiB at once: %.1f ms a file (one at a time: %.1f ms a file)\n", eight->median / 8,
                find("put25")->median);
  }
  if (step > 0.01) std::printf("note: the clock steps by %.3f ms\n", step);
  bench.status = 0;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& bench = *static_cast<Bench*>(data);
  const std::string text = vuro::bench::message_text(message);
  if (!text.empty() && text[0] == 'x') {  // a bare message carrying a large text
    vuro::bench::reply_with(reply, message, "ok");
    return TRUE;
  }
  if (text == "hash1" || text == "hash25") {
    const std::string answer = time_hashing(bench.sha256, text == "hash1" ? bench.one : bench.big);
    vuro::bench::reply_with(reply, message, answer.c_str());
    return TRUE;
  }
  if (text == "settings") {
    vuro::bench::reply_with(reply, message, bench.settings_text.c_str());
    return TRUE;
  }
  vuro::bench::reply_with(reply, message, nullptr);
  vuro::bench::take_results(bench.finished, text, "ipc_bench",
                            [&bench](const nlohmann::json& result) { print_results(bench, result); }, *bench.desktop);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 2000;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-n" || arg == "--round-trips") && i + 1 < argc) {
      n = std::atoi(argv[++i]);
    } else if ((arg == "-r" || arg == "--rounds") && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: ipc_bench [-n ROUND_TRIPS_PER_ROUND] [-r ROUNDS]\n");
      return 2;
    }
  }
  if (n < 10) n = 10;
  if (rounds < 1) rounds = 1;

  std::string page = kDashboard;
  page.replace(page.find("__N__"), 5, std::to_string(n));
  page.replace(page.find("__ROUNDS__"), 10, std::to_string(rounds));
  Bench bench;
  bench.extension_dir = VURO_BENCH_EXTENSION_DIR;
  return vuro::bench::run_page_bench("ipc_bench", std::move(page), 900, bench, G_CALLBACK(on_message), &bench, {},
                                     [&](vuro::app::App& app) {
                                       bench.settings_text = app.settings_view_json();
                                       // What settings_get itself costs on the main thread, apart from any channel.
                                       std::vector<double> t;
                                       for (int i = 0; i < 1000; ++i) {
                                         auto start = std::chrono::steady_clock::now();
                                         std::string view = app.settings_view_json();
                                         t.push_back(std::chrono::duration<double, std::milli>(
                                                         std::chrono::steady_clock::now() - start)
                                                         .count());
                                         if (view.empty()) std::abort();
                                       }
                                       bench.settings_cost = median_of(t);
                                     });
}
