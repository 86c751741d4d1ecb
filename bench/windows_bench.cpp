// Deck windows opened and closed many times, in one real desktop: each cycle
// opens the deck window on a loopback page, waits until the page reports that it
// runs and the window is on screen, then closes it. With --keep-warm 1 the deck
// window is made as the program makes it (a hidden window stays in its web
// process for the next one); with 0 every window starts and ends a process.
// Prints the median time from create_window to the page shown, and how the
// memory (PSS) of this process and of its web processes grew per cycle from
// the end of the warm-up to the last cycle.
//
// Usage: windows_bench --keep-warm 0|1 [--cycles N] [--warm-up N]
//   (needs a display; bench/windows provides one and alternates the sides)

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_window.hpp"
#include "desktop/gtk/gtk_desktop.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using vuro::bench::descendants_pss_kib;
using vuro::bench::pss_kib;
using vuro::bench::pump_until;
using vuro::bench::window_mapped;

int main(int argc, char** argv) {
  int keep_warm = -1, cycles = 200, warm_up = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--keep-warm") keep_warm = std::atoi(argv[i + 1]);
    if (a == "--cycles") cycles = std::max(2, std::atoi(argv[i + 1]));
    if (a == "--warm-up") warm_up = std::max(1, std::atoi(argv[i + 1]));
  }
  if (keep_warm != 0 && keep_warm != 1) {
    std::fprintf(stderr, "usage: windows_bench --keep-warm 0|1 [--cycles N] [--warm-up N]\n");
    return 2;
  }
  warm_up = std::min(warm_up, cycles - 1);
  gtk_init(&argc, &argv);
  vuro::desktop::GtkDesktop desktop(vuro::bench::bench_desktop_options());
  std::atomic<bool> shown{false};
  desktop.register_scheme("sink", [&](vuro::desktop::SchemeRequest req,
                                      std::shared_ptr<vuro::desktop::SchemeResponder> r) {
    if (req.url.rfind("sink://report/shown", 0) == 0) shown = true;
    r->respond({200, "text/plain", {{"Access-Control-Allow-Origin", "*"}}, "ok"});
  });
  // A deck's page of its own, keeping something in its session as decks do.
  // Served without COOP (the host's /app/ page has it, and WebKit gives such a
  // page a process of its own), as a dev server serves a deck.
  vuro::bench::DeckHost host("", {{"/deck/", "<!doctype html><title>deck</title><h1>deck</h1>"
                                             "<script>sessionStorage.setItem('slide', '3');"
                                             "fetch('sink://report/shown')</script>"}});
  auto origin = host.start();
  if (!origin) {
    std::fprintf(stderr, "windows_bench: %s\n", origin.message().c_str());
    return 1;
  }
  const std::string url = *origin + "deck/";
  const long self = static_cast<long>(getpid());
  std::vector<double> open_ms;
  long self_at_warm = 0, all_at_warm = 0;
  for (int i = 0; i < cycles; ++i) {
    shown = false;
    vuro::desktop::WindowOptions w;
    w.label = "vuro";
    w.title = "deck";
    w.url = url;
    w.width = 960;
    w.height = 540;
    w.restore_state = false;
    w.keep_warm = keep_warm == 1;
    const auto start = Clock::now();
    if (auto made = desktop.create_window(std::move(w)); !made) {
      std::fprintf(stderr, "windows_bench: %s\n", made.message().c_str());
      return 1;
    }
    pump_until([&] { return shown.load() && window_mapped(); }, 30s);
    if (!shown) {
      std::fprintf(stderr, "windows_bench: the page of cycle %d never reported\n", i + 1);
      return 1;
    }
    open_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    desktop.close("vuro");
    pump_until([&] { return !desktop.has_window("vuro") && !window_mapped(); }, 10s);
    // The pause a present has before its window (its server starting), in which
    // what the close let go settles and a kept window's empty page loads.
    pump_until([] { return false; }, 300ms);
    if (i + 1 == warm_up) {
      pump_until([] { return false; }, 1s);
      self_at_warm = pss_kib(self);
      all_at_warm = self_at_warm + descendants_pss_kib(self);
    }
  }
  pump_until([] { return false; }, 1s);
  const long self_end = pss_kib(self);
  const long all_end = self_end + descendants_pss_kib(self);
  std::vector<double> measured(open_ms.begin() + warm_up, open_ms.end());
  std::sort(measured.begin(), measured.end());
  const double per = static_cast<double>(cycles - warm_up);
  std::printf("RESULT keep_warm=%d cycles=%d open_ms=%.1f open_low=%.1f open_high=%.1f self_kib_per_cycle=%.1f "
              "all_kib_per_cycle=%.1f self_end_mib=%.1f all_end_mib=%.1f\n",
              keep_warm, cycles, measured[measured.size() / 2], measured.front(), measured.back(),
              static_cast<double>(self_end - self_at_warm) / per, static_cast<double>(all_end - all_at_warm) / per,
              static_cast<double>(self_end) / 1024.0, static_cast<double>(all_end) / 1024.0);
  return 0;
}
