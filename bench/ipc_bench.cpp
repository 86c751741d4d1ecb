// Command-channel round trips, measured from page JavaScript in one real window:
// settings_get through window.__vuroIpc.invoke (the shell's "ipc" scheme, the
// grant check and the dispatcher) side by side with a bare WebKit script message
// answered at once from the UI process, and bare GET and POST requests to a
// scheme that answers at once (a POST's body travels beside the request as a
// script message, as the desktop sends every scheme request body).
//
// The calling page is a dashboard on a deck host served here on loopback: the
// launcher finds the host answering and hands over to it, as in the program.
// The dashboard is cross-origin isolated (COOP + COEP), because only then does
// WebKit give performance.now() a 20 µs step instead of 1 ms.
//
// Usage: ipc_bench [-n ROUND_TRIPS_PER_ROUND] [-r ROUNDS]   (needs a display; bench/ipc provides one)
// The headline is the command channel's median round trip over the bare script
// message's, per round, as the median of the rounds with their spread.

#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_window.hpp"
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

// The dashboard page. The samples are taken in rounds; within a round the kinds
// are interleaved in blocks whose order reverses from block to block, so drift
// and going first hit all alike. Each kind parses the same settings JSON the
// command answers.
constexpr const char* kDashboard = R"HTML(<!doctype html><title>ipc bench</title><script>
(async () => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const h = handlers && handlers.vuroBench;
  if (!h) return;
  try {
    if (!window.__vuroIpc) throw new Error("the invoke entry is missing");
    await new Promise((r) => setTimeout(r, 500));
    const N = __N__, ROUNDS = __ROUNDS__, BLOCK = 50, WARMUP = 200;
    const check = (s) => { if (!s || s.platform !== "linux") throw new Error("unexpected answer " + JSON.stringify(s)); };
    const kinds = {
      ipc: async () => check(await window.__vuroIpc.invoke("settings_get", {})),
      message: async () => check(JSON.parse(await h.postMessage("settings"))),
      scheme: async () => check(await (await fetch("benchecho://localhost/settings", { cache: "no-store" })).json()),
      post: async () => check(await (await fetch("benchecho://localhost/settings", {
        method: "POST", cache: "no-store", headers: { "content-type": "application/json" }, body: "{}" })).json()),
    };
    const names = Object.keys(kinds);
    const rounds = [];
    for (const k of names) for (let i = 0; i < WARMUP; i++) await kinds[k]();
    for (let round = 0; round < ROUNDS; round++) {
      const times = { ipc: [], message: [], scheme: [], post: [] };
      for (let done = 0, block = 0; done < N; done += BLOCK, block++) {
        const order = (block + round) % 2 === 0 ? names : [...names].reverse();
        for (const k of order) {
          for (let i = 0; i < BLOCK && done + i < N; i++) {
            const t0 = performance.now();
            await kinds[k]();
            times[k].push(performance.now() - t0);
          }
        }
      }
      rounds.push(times);
    }
    let resolution = Infinity, prev = performance.now();
    for (let i = 0; i < 200000; i++) {
      const t = performance.now();
      if (t > prev) { resolution = Math.min(resolution, t - prev); prev = t; }
    }
    await h.postMessage(JSON.stringify({ rounds, resolution, isolated: self.crossOriginIsolated === true }));
  } catch (e) {
    await h.postMessage(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
  }
})();
</script>)HTML";

struct Bench {
  vuro::desktop::GtkDesktop* desktop = nullptr;
  std::string settings_text;  // the settings answer, as the bare round trips reply
  int status = 1;
  bool finished = false;
};

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return percentile(v, 0.5);
}

void print_results(Bench& bench, const nlohmann::json& result) {
  if (result.contains("error")) {
    std::fprintf(stderr, "ipc_bench: the page failed: %s\n", result["error"].get<std::string>().c_str());
    return;
  }
  struct Row {
    const char* key;
    const char* label;
    std::vector<double> all{};            // every sample of every round
    std::vector<double> round_medians{};  // one median per round
    double median = 0, p99 = 0;
  } rows[] = {
      {"ipc", "settings_get via the command channel"},
      {"message", "bare script message with reply"},
      {"scheme", "bare scheme GET answered at once"},
      {"post", "bare scheme POST with a body"},
  };
  const auto& rounds = result["rounds"];
  for (Row& row : rows) {
    for (const auto& round : rounds) {
      std::vector<double> t = round[row.key].get<std::vector<double>>();
      row.round_medians.push_back(median_of(t));
      row.all.insert(row.all.end(), t.begin(), t.end());
    }
    std::sort(row.all.begin(), row.all.end());
    row.median = percentile(row.all, 0.5);
    row.p99 = percentile(row.all, 0.99);
  }
  // Ratios of the command channel to a bare round trip, one per round.
  auto ratios = [&](const Row& bare) {
    std::vector<double> out;
    for (size_t i = 0; i < rows[0].round_medians.size(); ++i)
      out.push_back(rows[0].round_medians[i] / bare.round_medians[i]);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<double> to_message = ratios(rows[1]);
  const std::vector<double> to_post = ratios(rows[3]);
  const double headline = percentile(to_message, 0.5);

  std::printf("command channel / bare script message: %.2fx median of %zu rounds (spread %.2fx to %.2fx)\n",
              headline, to_message.size(), to_message.front(), to_message.back());
  const double step = result["resolution"].get<double>();
  std::printf("\nIPC round trips from page JavaScript (WebKitGTK %u.%u.%u; performance.now step %.3f ms%s)\n",
              webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(), step,
              result.value("isolated", false) ? ", cross-origin isolated page" : "");
  std::printf("%-40s %6s %10s %10s %22s\n", "", "n", "median", "p99", "round medians (ms)");
  for (const Row& row : rows) {
    std::vector<double> m = row.round_medians;
    std::sort(m.begin(), m.end());
    std::printf("%-40s %6zu %7.3f ms %7.3f ms %10.3f to %7.3f\n", row.label, row.all.size(), row.median, row.p99,
                m.front(), m.back());
  }
  std::printf("command channel / bare scheme POST:    %.2fx median (spread %.2fx to %.2fx)\n",
              percentile(to_post, 0.5), to_post.front(), to_post.back());
  std::printf("p99 command channel / bare script message: %.2fx\n", rows[0].p99 / rows[1].p99);
  std::printf("goal: median under 1 ms: %s; at most 1.5x the bare script message: %s\n",
              rows[0].median < 1.0 ? "met" : "NOT met", headline <= 1.5 ? "met" : "NOT met");
  if (step > 0.1) std::printf("note: the clock step is too coarse for these figures to mean much\n");
  bench.status = 0;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& bench = *static_cast<Bench*>(data);
  const std::string text = vuro::bench::message_text(message);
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

  std::string pattern = (fs::temp_directory_path() / "vuro-ipc-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("ipc_bench: temporary folder");
    return 1;
  }
  const fs::path data_dir = pattern;

  int status = 1;
  {
    vuro::desktop::GtkDesktop desktop("io.ombri.vuro.bench", fs::path(), fs::path(), fs::path());
    Bench bench;
    bench.desktop = &desktop;
    std::string page = kDashboard;
    page.replace(page.find("__N__"), 5, std::to_string(n));
    page.replace(page.find("__ROUNDS__"), 10, std::to_string(rounds));
    vuro::bench::DeckHost host(std::move(page));
    auto deck = host.start();
    if (!deck) {
      std::fprintf(stderr, "ipc_bench: %s\n", deck.message().c_str());
      return 1;
    }

    vuro::app::AppOptions options;
    options.hosts = {*vuro::url::Url::parse(*deck), *vuro::url::Url::parse(*deck)};
    options.data_dir = data_dir;
    options.opener = [](const std::string&) -> vuro::Result<void> { return {}; };
    vuro::app::App app(desktop, std::move(options));
    app.register_builtin_schemes();
    desktop.register_scheme("benchecho", [&bench](vuro::desktop::SchemeRequest,
                                                  std::shared_ptr<vuro::desktop::SchemeResponder> responder) {
      responder->respond({200, "application/json", {{"Access-Control-Allow-Origin", "*"}}, bench.settings_text});
    });

    guint timeout = g_timeout_add_seconds(300, [](gpointer d) -> gboolean {
      std::fprintf(stderr, "ipc_bench: no results after 300 s\n");
      static_cast<vuro::desktop::GtkDesktop*>(d)->quit();
      return G_SOURCE_REMOVE;
    }, &desktop);

    int run = desktop.run([&]() -> vuro::Result<void> {
      // The launcher in the main window hands over to the dashboard once it
      // finds the host; the handler is in place before that page loads.
      if (auto set = app.setup(); !set) return set;
      bench.settings_text = app.settings_view_json();
      return vuro::bench::listen_to_page("vuroBench", G_CALLBACK(on_message), &bench);
    });
    if (bench.finished) g_source_remove(timeout);
    status = run == 0 ? bench.status : run;
    for (const auto& label : desktop.labels()) desktop.close(label);
  }
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  return status;
}
