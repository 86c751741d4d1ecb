// Many saved decks and a long recent list, in one real program with its tray
// and a panel showing it:
//   setup   how long App::setup holds the main thread before the main window
//           can show (its start to its return);
//   stall   the longest the main loop was held in the 4 s after setup (a 1 ms
//           high-priority tick's lateness), where work left for later lands
//           (the tray's menu is made a few entries a turn, and the panel reads
//           it as it grows);
//   menu    from setup's start until the panel has read the whole menu (every
//           saved deck and recent deck in it);
//   menu_stall  the longest the main loop was held from setup's return until
//           then (the same tick), what a person would feel while the menu is made;
//   change  the main thread's time for one tray change (App::rebuild_menus):
//           "same" when nothing the menu shows changed, "title" when one recent
//           deck's title changed (the menu differs in one item);
//   seen    from that title change's start until its new text reached the panel.
// The panel runs on a thread and a bus connection of its own, as a panel in a
// process of its own would: the tests' StatusNotifierWatcher (which says a host
// is there, so the tray's item exports its menu), and a host that reads the
// whole exported menu whenever the item says its layout changed and takes
// changed texts from the item's property signals.
// The data folder holds --decks saved decks of --files files each and a
// settings.json listing --recent recent decks. The deck host is unreachable,
// so the launcher stays in the main window and lists the saved decks; 3 s after
// the changes, "web" is the memory (PSS) of the program's child processes: the
// launcher's web process and WebKit's network process. The last line, RESULT,
// holds the figures as JSON for bench/decks.
//
// Usage: decks_bench [--decks N] [--files F] [--recent R] [--changes C]
//   (needs a display and a session bus; bench/decks provides them)

#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bench_window.hpp"
#include "desktop/gtk/appindicator_tray.hpp"
#include "desktop/gtk/gobject_ptr.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "offline/meta.hpp"
#include "shell/recent.hpp"
#include "support/panel/status_watcher.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A panel showing the tray, on a thread, main context and bus connection of its
// own: the watcher the tray's item registers with, and a host that reads the
// whole exported menu whenever the item says its layout changed, and takes
// changed texts from the item's property signals.
class Panel {
 public:
  // The menu is whole once it lists `offline` saved decks and `recent` recent ones.
  Panel(std::size_t offline, std::size_t recent) : offline_(offline), recent_(recent) {
    thread_ = std::thread([this] { run(); });
  }
  ~Panel() {
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Whether the watcher's name is the panel's (or the panel gave up: failed()).
  [[nodiscard]] bool ready() const { return ready_ || failed_; }
  [[nodiscard]] bool failed() const { return failed_; }
  // When a read of the panel's first held the whole menu.
  [[nodiscard]] std::optional<Clock::time_point> whole_at() const {
    std::lock_guard lock(mutex_);
    return whole_at_;
  }
  // When a text first reached the panel.
  [[nodiscard]] std::optional<Clock::time_point> seen_at(const std::string& text) const {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(text);
    return it == seen_.end() ? std::nullopt : std::optional(it->second);
  }
  [[nodiscard]] int reads() const { return reads_; }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection = address ? g_dbus_connection_new_for_address_sync(
                                                address,
                                                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                nullptr, nullptr, &error)
                                          : nullptr;
    g_free(address);
    vuro::desktop::GErrorPtr owned(error);
    if (!connection) {
      std::fprintf(stderr, "decks_bench: no session bus for the panel: %s\n", error ? error->message : "?");
      failed_ = true;
      g_main_context_pop_thread_default(context_);
      return;
    }
    auto bus = vuro::desktop::GObjectPtr<GDBusConnection>::adopt(connection);
    {
      vuro::test::Watcher watcher(bus.get());
      std::optional<vuro::test::Watcher::Item> item;
      std::string menu_path;
      guint subscription = 0;
      while (!stop_) {
        g_main_context_iteration(context_, TRUE);
        if (watcher.owned()) ready_ = true;
        if (!item && !watcher.items().empty()) {
          item = watcher.items().front();
          subscription = g_dbus_connection_signal_subscribe(bus.get(), item->bus_name.c_str(), "com.canonical.dbusmenu",
                                                            nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            &Panel::on_signal, this, nullptr);
          dirty_ = true;
        }
        if (item && dirty_) {
          dirty_ = false;  // signals that come during the read ask for the next one
          if (auto menu = vuro::test::exported_menu(bus.get(), *item, menu_path)) took(*menu);
        }
      }
      if (subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
    }
    (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* params,
                        gpointer data) {
    auto* self = static_cast<Panel*>(data);
    const std::string signal(name);
    if (signal == "LayoutUpdated") self->dirty_ = true;
    if (signal != "ItemsPropertiesUpdated") return;
    const auto now = Clock::now();
    GVariantIter* updated = nullptr;
    GVariantIter* removed = nullptr;
    g_variant_get(params, "(a(ia{sv})a(ias))", &updated, &removed);
    gint32 id = 0;
    GVariant* props = nullptr;
    std::lock_guard lock(self->mutex_);
    while (g_variant_iter_next(updated, "(i@a{sv})", &id, &props)) {
      vuro::test::VariantPtr held(props);
      const gchar* label = nullptr;
      if (g_variant_lookup(props, "label", "&s", &label)) self->seen_.emplace(label, now);
    }
    g_variant_iter_free(updated);
    g_variant_iter_free(removed);
  }

  void took(const vuro::test::Entry& menu) {
    const auto now = Clock::now();
    ++reads_;
    const auto count = [&](std::size_t at) {
      return menu.children.size() > at ? menu.children[at].children.size() : 0;
    };
    // Recent decks and offline decks are the third and fourth entries; an empty list shows one placeholder.
    const bool whole = menu.children.size() == 9 && count(2) == std::max<std::size_t>(recent_, 1) &&
                       count(3) == std::max<std::size_t>(offline_, 1);
    std::lock_guard lock(mutex_);
    if (whole && !whole_at_) whole_at_ = now;
    std::function<void(const vuro::test::Entry&)> note = [&](const vuro::test::Entry& e) {
      if (!e.label.empty()) seen_.emplace(e.label, now);
      for (const auto& child : e.children) note(child);
    };
    note(menu);
  }

  const std::size_t offline_, recent_;
  GMainContext* context_ = g_main_context_new();
  std::atomic<bool> stop_{false}, ready_{false}, failed_{false};
  std::atomic<int> reads_{0};
  bool dirty_ = false;  // the panel's thread only
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> whole_at_;
  std::map<std::string, Clock::time_point> seen_;
  std::thread thread_;
};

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

double median(std::vector<double> ms) {
  if (ms.empty()) return -1;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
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

  // The panel is there before the program starts, as at a login where the panel came first.
  Panel panel(decks, recent);
  for (const auto until = Clock::now() + 10s; !panel.ready() && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  if (!panel.ready() || panel.failed()) {
    std::fprintf(stderr, "decks_bench: the panel's watcher did not get its name on the session bus\n");
    return 1;
  }

  double setup_ms = 0, menu_ms = -1;
  long web_kib = 0;
  // A 1 ms high-priority tick on the main loop; its lateness is how long the loop was held. It watches
  // the 4 s after setup and, however long that takes, until the panel has read the whole menu.
  struct Probe {
    const Panel* panel;
    Clock::time_point last, window_end;
    double worst_ms = 0, menu_worst_ms = 0;
    bool menu_done = false, on = true;
    void tick() {
      const auto now = Clock::now();
      const double held = ms_between(last, now) - 1.0;
      if (now <= window_end) worst_ms = std::max(worst_ms, held);
      if (!menu_done) {
        menu_worst_ms = std::max(menu_worst_ms, held);
        menu_done = panel->whole_at().has_value();
      }
      last = now;
    }
    // Ends the watch; a hold the last tick did not see counts up to the whole menu's read.
    void stop() {
      if (auto whole = panel->whole_at(); whole && !menu_done && *whole > last) {
        menu_worst_ms = std::max(menu_worst_ms, ms_between(last, *whole) - 1.0);
      }
      menu_done = true;
      on = false;
    }
  } probe{&panel, {}, {}};
  std::vector<double> same, title, seen;
  std::size_t unseen = 0;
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
      probe.window_end = probe.last + 4s;
      g_timeout_add_full(
          G_PRIORITY_HIGH, 1,
          [](gpointer p) -> gboolean {
            auto* pr = static_cast<Probe*>(p);
            if (!pr->on) return G_SOURCE_REMOVE;
            pr->tick();
            return G_SOURCE_CONTINUE;
          },
          &probe, nullptr);
      // The changes start once whatever setup left for later is done and the panel shows the whole menu.
      after_seconds(4, [&, t0] {
        vuro::bench::pump_until([&] { return panel.whole_at().has_value(); }, 30s);
        probe.stop();
        if (auto whole = panel.whole_at()) menu_ms = ms_between(t0, *whole);
        const std::string key = "http://127.0.0.1:9/@presenter/recent-0";
        for (std::size_t c = 0; c < changes; ++c) {
          auto t = Clock::now();
          app.rebuild_menus();
          same.push_back(ms_since(t));
          if (recent > 0) {
            const std::string text = "Title " + std::to_string(c);
            t = Clock::now();
            (void)vuro::shell::set_recent_title_key(app.settings(), key, text);
            app.rebuild_menus();
            title.push_back(ms_since(t));
            vuro::bench::pump_until([&] { return panel.seen_at(text).has_value(); }, 2s);
            if (auto at = panel.seen_at(text)) {
              seen.push_back(ms_between(t, *at));
            } else {
              ++unseen;
            }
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
  std::printf("decks %zu (files %zu), recent %zu; the panel read the menu %d times\n", decks, files, recent,
              panel.reads());
  print("setup", {setup_ms});
  print("stall", {probe.worst_ms});
  print("menu", {menu_ms});
  print("m.stall", {probe.menu_worst_ms});
  print("same", same);
  print("title", title);
  print("seen", seen);
  std::printf("  web     %8.1f MiB\n", static_cast<double>(web_kib) / 1024.0);
  if (menu_ms < 0) {
    std::fprintf(stderr, "decks_bench: the panel never read the whole menu\n");
    status = 1;
  }
  if (unseen > 0) {
    std::fprintf(stderr, "decks_bench: %zu title changes never reached the panel\n", unseen);
    status = 1;
  }
  std::printf("RESULT %s\n", nlohmann::json{{"decks", decks},
                                            {"setup", setup_ms},
                                            {"stall", probe.worst_ms},
                                            {"menu", menu_ms},
                                            {"menu_stall", probe.menu_worst_ms},
                                            {"same", median(same)},
                                            {"title", median(title)},
                                            {"seen", median(seen)},
                                            {"web", static_cast<double>(web_kib) / 1024.0},
                                            {"reads", panel.reads()}}
                                 .dump()
                                 .c_str());
  return status;
}
