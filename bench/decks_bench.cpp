// Many saved decks and a long recent list, in one real program with its tray:
//   setup   how long App::setup holds the main thread before the main window
//           can show (its start to its return);
//   stall   the longest the main loop was held in the 4 s after setup (a 1 ms
//           high-priority tick's lateness), where work left for later lands;
//   change  the main thread's time for one tray change (App::rebuild_menus):
//           "same" when nothing the menu shows changed, "title" when one recent
//           deck's title changed (the menu differs in one item).
// The data folder holds --decks saved decks of --files files each and a
// settings.json listing --recent recent decks. The deck host is unreachable,
// so the launcher stays in the main window and lists the saved decks; 7 s after
// setup, "web" is the memory (PSS) of the program's child processes: the
// launcher's web process and WebKit's network process.
//
// Usage: decks_bench [--decks N] [--files F] [--recent R] [--changes C]
//   (needs a display and a session bus; bench/decks provides them)

#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bench_window.hpp"
#include "desktop/gtk/appindicator_tray.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "offline/meta.hpp"
#include "shell/recent.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using vuro::bench::descendants_pss_kib;

// Runs fn once on the main loop after `seconds`.
void after_seconds(guint seconds, std::function<void()> fn) {
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, seconds,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// "d" and twelve id characters, from n.
std::string deck_id(std::size_t n) {
  std::string id = "d";
  for (int i = 0; i < 12; ++i, n /= 26) id += static_cast<char>('a' + n % 26);
  return id;
}

bool seed(const fs::path& data, std::size_t decks, std::size_t files, std::size_t recent) {
  for (std::size_t d = 0; d < decks; ++d) {
    vuro::offline::Meta meta;
    meta.id = deck_id(d);
    meta.handle = "presenter";
    meta.slug = "deck-" + std::to_string(d);
    meta.title = "A saved deck about topic number " + std::to_string(d);
    meta.version = 1;
    meta.savedAt = 1'700'000'000'000 + d;
    const fs::path dir = data / "offline" / meta.id;
    std::error_code ec;
    fs::create_directories(dir / "v1" / "files", ec);
    if (ec) return false;
    for (std::size_t f = 0; f < files; ++f) {
      meta.files["assets/slide-" + std::to_string(f) + ".webp"] = {std::string(64, 'a'), 1000, "image/webp"};
    }
    meta.bytes = 1000 * files;
    if (!vuro::offline::write_meta(dir / "meta.json", meta)) return false;
  }
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t r = 0; r < recent; ++r) {
    list.push_back({{"url", "http://127.0.0.1:9/@presenter/recent-" + std::to_string(r)},
                    {"title", "Recent deck " + std::to_string(r)},
                    {"at", 1'700'000'000'000 + r}});
  }
  std::ofstream(data / "settings.json") << nlohmann::json{{"recent", list}}.dump();
  return true;
}

void print(const char* what, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  std::printf("  %-7s median %8.3f ms  min %8.3f  p90 %8.3f  max %8.3f  (%zu)\n", what, ms[ms.size() / 2], ms.front(),
              ms[ms.size() * 9 / 10], ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t decks = 1000, files = 20, recent = 8, changes = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const auto n = static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10));
    if (a == "--decks") decks = n;
    else if (a == "--files") files = n;
    else if (a == "--recent") recent = n;
    else if (a == "--changes") changes = std::max<std::size_t>(1, n);
  }
  std::string pattern = (fs::temp_directory_path() / "vuro-decks-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path data = pattern;
  if (!seed(data, decks, files, recent)) {
    std::fprintf(stderr, "decks_bench: could not seed %s\n", data.c_str());
    return 1;
  }

  double setup_ms = 0;
  long web_kib = 0;
  struct Probe {
    Clock::time_point last;
    double worst_ms = 0;
    bool on = true;
  } probe;
  std::vector<double> same, title;
  int status = 1;
  {
    vuro::desktop::GtkDesktop desktop(vuro::bench::bench_desktop_options());
    auto options = vuro::bench::app_options("http://127.0.0.1:9", data);
    options.tray = std::make_shared<vuro::desktop::AppIndicatorTray>(fs::path());
    vuro::app::App app(desktop, std::move(options));
    app.register_builtin_schemes();
    status = desktop.run([&]() -> vuro::Result<void> {
      const auto t0 = Clock::now();
      auto set = app.setup();
      setup_ms = ms_since(t0);
      if (!set) return set;
      probe.last = Clock::now();
      g_timeout_add_full(
          G_PRIORITY_HIGH, 1,
          [](gpointer p) -> gboolean {
            auto* pr = static_cast<Probe*>(p);
            if (!pr->on) return G_SOURCE_REMOVE;
            pr->worst_ms = std::max(pr->worst_ms, ms_since(pr->last) - 1.0);
            pr->last = Clock::now();
            return G_SOURCE_CONTINUE;
          },
          &probe, nullptr);
      // The changes start once whatever setup left for later is done.
      after_seconds(4, [&] {
        probe.on = false;
        const std::string key = "http://127.0.0.1:9/@presenter/recent-0";
        for (std::size_t c = 0; c < changes; ++c) {
          auto t = Clock::now();
          app.rebuild_menus();
          same.push_back(ms_since(t));
          if (recent > 0) {
            (void)vuro::shell::set_recent_title_key(app.settings(), key, "Title " + std::to_string(c));
            t = Clock::now();
            app.rebuild_menus();
            title.push_back(ms_since(t));
          }
        }
        after_seconds(3, [&] {
          web_kib = descendants_pss_kib(::getpid());
          desktop.quit();
        });
      });
      return {};
    });
    for (const auto& label : desktop.labels()) desktop.close(label);
  }
  std::error_code ec;
  fs::remove_all(data, ec);
  std::printf("decks %zu (files %zu), recent %zu\n", decks, files, recent);
  print("setup", {setup_ms});
  print("stall", {probe.worst_ms});
  print("same", same);
  print("title", title);
  std::printf("  web     %8.1f MiB\n", static_cast<double>(web_kib) / 1024.0);
  return status;
}
