// Bridge answers to one window while another floods the BroadcastChannel relay,
// measured from page JavaScript in real windows. The dashboard (main window)
// opens a hosted deck in the deck window, whose page opens the share window on
// the same deck; the share window's page then posts "bc" bodies of --body-bytes
// (the relay's largest, 256 KiB) with --in-flight of them in flight for
// --seconds, and the deck window's page receives each one relayed. Meanwhile the
// dashboard asks the bridge for "share-state", one request after the answer to
// the one before and a --gap-ms pause, and times each answer.
// With --bodies-off the share window sends nothing (the floor on this machine).
//
// Usage: relay_bench [--seconds S] [--body-bytes N] [--in-flight N] [--gap-ms MS] [--bodies-off]
// (needs a display; bench/relay provides one)

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_window.hpp"

namespace {

constexpr const char* kDeckPath = "/@bench/talk/";

// The dashboard: opens the deck, waits for the share window, then times bridge answers.
constexpr const char* kDashboard = R"HTML(<!doctype html>
<meta charset="utf-8"><title>relay bench</title>
<script>
(async () => {
  const h = window.webkit.messageHandlers.vuroBench;
  const P = __PARAMS__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // A request that fails (one cut short by the refused navigation below) counts, and answers null.
  let failed = 0;
  const bridge = (cmd) =>
    fetch("odshell://localhost/" + cmd, { cache: "no-store" })
      .then((r) => r.json())
      .catch(() => (failed++, null));
  try {
    // A deck link: the shell keeps the dashboard and shows the deck in the deck window.
    location.assign(location.origin + "__DECK__");
    const waited = performance.now();
    while (!((await bridge("share-state")) || {}).shareOpen) {
      if (performance.now() - waited > 60000) throw new Error("no share window after 60 s");
      await sleep(50);
    }
    failed = 0;
    const times = [];
    const end = performance.now() + P.seconds * 1000;
    while (performance.now() < end) {
      const start = performance.now();
      if (await bridge("share-state")) times.push(performance.now() - start);
      await sleep(P.gapMs);
    }
    // The share window's page leaves its counts in the origin's storage when it is done.
    let flood = null;
    for (let i = 0; i < 300 && !(flood = localStorage.getItem("relay-bench")); i++) await sleep(100);
    await h.postMessage(JSON.stringify({ times, failed, flood: flood ? JSON.parse(flood) : null }));
  } catch (e) {
    await h.postMessage(JSON.stringify({ error: String(e && e.message ? e.message : e) }));
  }
})();
</script>)HTML";

// The deck: in the deck window it opens the share window; in the share window it floods the relay.
constexpr const char* kDeck = R"HTML(<!doctype html>
<meta charset="utf-8"><title>relay bench deck</title>
<script>
(async () => {
  const P = __PARAMS__;
  if (!new URLSearchParams(location.search).has("projector")) {
    fetch("odshell://localhost/share-open?url=" + encodeURIComponent(location.origin + location.pathname + "?projector=1"));
    return;
  }
  const overhead = JSON.stringify({ name: "bench", data: "" }).length;
  const body = JSON.stringify({ name: "bench", data: "x".repeat(Math.max(0, P.bodyBytes - overhead)) });
  const statuses = {};
  let sent = 0;
  const start = performance.now();
  const end = start + P.seconds * 1000;
  async function lane() {
    while (P.flood && performance.now() < end) {
      let status = "failed";
      try {
        const r = await fetch("odshell://localhost/bc", { method: "POST", body, cache: "no-store" });
        await r.text();
        status = r.status;
      } catch (_) {}
      statuses[status] = (statuses[status] || 0) + 1;
      sent++;
    }
  }
  await Promise.all(Array.from({ length: P.inFlight }, lane));
  localStorage.setItem("relay-bench", JSON.stringify({ sent, statuses, seconds: (performance.now() - start) / 1000 }));
})();
</script>)HTML";

std::string with_params(std::string page, const nlohmann::json& params) {
  page.replace(page.find("__PARAMS__"), 10, params.dump());
  if (auto at = page.find("__DECK__"); at != std::string::npos) page.replace(at, 8, kDeckPath);
  return page;
}

double at(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

struct Bench : vuro::bench::PageRun {
  nlohmann::json params;
};

void print_results(Bench& bench, const nlohmann::json& result) {
  if (result.contains("error")) {
    std::fprintf(stderr, "relay_bench: the page failed: %s\n", result["error"].get<std::string>().c_str());
    return;
  }
  std::vector<double> times = result["times"].get<std::vector<double>>();
  if (times.empty()) {
    std::fprintf(stderr, "relay_bench: no answers timed\n");
    return;
  }
  std::sort(times.begin(), times.end());
  const auto& p = bench.params;
  std::printf("share window: %s\n",
              p["flood"].get<bool>()
                  ? ("bc bodies of " + std::to_string(p["bodyBytes"].get<int>()) + " bytes, " +
                     std::to_string(p["inFlight"].get<int>()) + " in flight, for " +
                     std::to_string(p["seconds"].get<int>()) + " s")
                        .c_str()
                  : "nothing sent");
  if (const auto& flood = result["flood"]; flood.is_object()) {
    std::printf("  sent %d bodies in %.1f s; answers by status:", flood["sent"].get<int>(),
                flood["seconds"].get<double>());
    for (const auto& [status, count] : flood["statuses"].items()) std::printf(" %s: %d", status.c_str(), count.get<int>());
    std::printf("\n");
  } else if (p["flood"].get<bool>()) {
    std::printf("  (the share window's counts did not arrive)\n");
  }
  std::printf("main window: %zu share-state answers, %d failed (WebKitGTK %u.%u.%u)\n", times.size(),
              result.value("failed", 0), webkit_get_major_version(), webkit_get_minor_version(),
              webkit_get_micro_version());
  std::printf("  answer time ms: median %.2f  p10 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", at(times, 0.5),
              at(times, 0.1), at(times, 0.9), at(times, 0.99), times.back());
  bench.status = 0;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto& bench = *static_cast<Bench*>(data);
  const std::string text = vuro::bench::message_text(message);
  vuro::bench::reply_with(reply, message, nullptr);
  vuro::bench::take_results(bench.finished, text, "relay_bench",
                            [&bench](const nlohmann::json& result) { print_results(bench, result); }, *bench.desktop);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  nlohmann::json params = {{"seconds", 20}, {"bodyBytes", 262144}, {"inFlight", 8}, {"gapMs", 20}, {"flood", true}};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&](const char* key) {
      if (i + 1 >= argc) return false;
      params[key] = std::atoi(argv[++i]);
      return params[key].get<int>() > 0;
    };
    bool ok = (arg == "--seconds" && number("seconds")) || (arg == "--body-bytes" && number("bodyBytes")) ||
              (arg == "--in-flight" && number("inFlight")) || (arg == "--gap-ms" && number("gapMs"));
    if (arg == "--bodies-off") {
      params["flood"] = false;
      ok = true;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: relay_bench [--seconds S] [--body-bytes N] [--in-flight N] [--gap-ms MS] [--bodies-off]\n");
      return 2;
    }
  }

  Bench bench;
  bench.params = params;
  bench.pages[kDeckPath] = with_params(kDeck, params);
  return vuro::bench::run_page_bench(
      "relay_bench", with_params(kDashboard, params), 120 + params["seconds"].get<int>(), bench, G_CALLBACK(on_message),
      &bench);
}
