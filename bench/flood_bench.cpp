// Floods that pages can start, counted headlessly on the fake desktop with the
// program's own App, command channel and bridge, as the unit tests build it
// (nothing is shown and no browser starts: the App's opener only counts).
//
//   browser  --navigations (300) main-window navigations to a foreign address,
//            one every --nav-gap-ms (60, so 18 s in all), as a page or a
//            cross-origin frame setting top.location does; then --sign-ins
//            (1,000) desktop_sign_in calls through the command channel, each
//            after the answer to the one before, against a loopback deck host;
//            then as many bridge "external" requests from the deck window.
//            Printed: how many of each reached the system browser.
//   titles   --seconds (10) of bridge "title" requests from a hosted deck's
//            window, each with a new title, each after the answer to the one
//            before. Printed: titles sent, and saves of settings.json (each one
//            a file rename, counted with inotify; every save flushes the file
//            and its folder); then the App goes as at quit, and whether
//            settings.json holds the last title.
//
// Usage: flood_bench [browser|titles|all] [--navigations N] [--nav-gap-ms MS]
//                    [--sign-ins N] [--seconds S]

#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "os/files.hpp"
#include "os/json.hpp"
#include "support/test_server.hpp"
#include "unit/app_fixture.hpp"
#include "url/url.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace vuro {
namespace {

constexpr const char* kDeck = "https://decks.ombri.test/@ana/intro/";

struct Options {
  std::string scenario = "all";
  int navigations = 300;
  int nav_gap_ms = 60;
  int sign_ins = 1000;
  int seconds = 10;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The tests' App on the fake desktop (a fresh data folder, an opener that only
// counts), on the real monotonic clock, its deck host at `host`.
struct Shell : test::AppFixture {
  explicit Shell(const std::string& host)
      : test::AppFixture({*url::Url::parse(host), *url::Url::parse("https://decks.ombri.test/")},
                         [](app::AppOptions& o) { o.clock = nullptr; }) {
    start();
  }

  // A bridge request from the window `label`, answered.
  std::string bridge(const std::string& label, const std::string& target) {
    desktop::SchemeRequest r;
    r.label = label;
    r.method = "GET";
    r.url = "odshell://localhost/" + target;
    auto answer = desktop.request("odshell", std::move(r))->wait(desktop, 15000);
    return answer ? answer->body : std::string("(no answer)");
  }

  void open_deck() {
    app->open_vuro_window(*url::Url::parse(kDeck));
    desktop.drain();
    desktop.load("vuro", kDeck);
    desktop.drain();
  }

  // How many links reached the opener since the last call.
  int take_opened() {
    const int n = static_cast<int>(opened.size());
    opened.clear();
    return n;
  }
};

int run_browser(const Options& o) {
  test::TestServer host;
  host.route("POST", "/api/v1/desktop/start",
             test::TestResponse::json(200, R"({"code":"ABCD-EF23","poll":"p1","verify_url":"v","expires_in":600,)"
                                           R"("interval":10})"));
  host.route("GET", "/api/v1/desktop/poll", test::TestResponse::text(202, ""));
  Shell shell(host.base_url() + "/");

  std::printf("browser launches (system browser started / pages' attempts):\n");
  auto start = Clock::now();
  for (int i = 0; i < o.navigations; ++i) {
    shell.desktop.load("main", "https://foreign.example/away?n=" + std::to_string(i));
    shell.desktop.drain();
    std::this_thread::sleep_until(start + std::chrono::milliseconds(o.nav_gap_ms) * (i + 1));
  }
  std::printf("  main-window navigations to a foreign address: %d / %d in %.1f s\n", shell.take_opened(),
              o.navigations, seconds_since(start));

  std::this_thread::sleep_for(1s);
  start = Clock::now();
  int answered = 0;
  for (int i = 0; i < o.sign_ins; ++i) {
    auto answer = shell.command("desktop_sign_in", "{}")->wait(shell.desktop, 15000);
    answered += answer && answer->status == 200 ? 1 : 0;
  }
  // The browser is started from the main thread once the host has answered.
  for (int i = 0; i < 50; ++i) shell.desktop.drain_for(10);
  std::printf("  desktop_sign_in calls: %d / %d in %.1f s (%d answered)\n", shell.take_opened(), o.sign_ins,
              seconds_since(start), answered);

  std::this_thread::sleep_for(1s);
  shell.open_deck();
  start = Clock::now();
  for (int i = 0; i < o.sign_ins; ++i) (void)shell.bridge("vuro", "external?url=https%3A%2F%2Fforeign.example%2F");
  std::printf("  bridge external requests: %d / %d in %.1f s\n", shell.take_opened(), o.sign_ins,
              seconds_since(start));
  return 0;
}

// Counts settings.json being renamed into place in dir until stopped.
class SaveCounter {
 public:
  explicit SaveCounter(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      throw std::runtime_error("inotify: " + std::string(std::strerror(errno)));
    }
    thread_ = std::thread([this] { read_events(); });
  }
  ~SaveCounter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int saves() const { return saves_.load(); }

 private:
  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::strcmp(event->name, "settings.json") == 0) {
          ++saves_;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> saves_{0};
  std::thread thread_;
};

int run_titles(const Options& o) {
  auto shell = std::make_unique<Shell>("https://ombri.test/");
  shell->open_deck();
  const fs::path dir = shell->dir;
  std::string last;
  int sent = 0, saves = 0;
  double took = 0;
  {
    SaveCounter counter(dir);
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(o.seconds)) {
      last = "Slide " + std::to_string(++sent);
      (void)shell->bridge("vuro", "title?t=" + url::form_urlencode(last));
    }
    took = seconds_since(start);
    std::this_thread::sleep_for(100ms);  // the counter catches up
    saves = counter.saves();
  }
  std::printf("title flood from one deck window:\n");
  std::printf("  %d titles in %.1f s: %d saves of settings.json (%.1f a second)\n", sent, took, saves,
              saves / took);
  // The App goes as at quit.
  shell->app.reset();
  std::string stored = "(none)";
  if (auto text = os::read_file(dir / "settings.json", size_t{1} << 20)) {
    if (auto json = os::parse_json(*text); json && json->contains("recent") && !(*json)["recent"].empty()) {
      stored = (*json)["recent"][0].value("title", "");
    }
  }
  std::printf("  after quit settings.json holds the last title (%s): %s\n", last.c_str(),
              stored == last ? "yes" : ("no, it holds " + stored).c_str());
  return 0;
}

bool parse_int(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace
}  // namespace vuro

int main(int argc, char** argv) {
  vuro::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true;
    if (arg == "browser" || arg == "titles" || arg == "all") {
      o.scenario = arg;
      continue;
    } else if (value && arg == "--navigations") {
      ok = vuro::parse_int(value, 1, 100000, &o.navigations);
    } else if (value && arg == "--nav-gap-ms") {
      ok = vuro::parse_int(value, 0, 10000, &o.nav_gap_ms);
    } else if (value && arg == "--sign-ins") {
      ok = vuro::parse_int(value, 1, 100000, &o.sign_ins);
    } else if (value && arg == "--seconds") {
      ok = vuro::parse_int(value, 1, 3600, &o.seconds);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: flood_bench [browser|titles|all] [--navigations N] [--nav-gap-ms MS] [--sign-ins N] "
                   "[--seconds S]\n");
      return 2;
    }
    ++i;
  }
  int status = 0;
  if (o.scenario == "browser" || o.scenario == "all") status |= vuro::run_browser(o);
  if (o.scenario == "titles" || o.scenario == "all") status |= vuro::run_titles(o);
  return status;
}
