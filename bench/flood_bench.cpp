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
//            Printed: how many of each reached the system browser, counted
//            once the last one waiting has had its turn. Then
//            --rounds (5) rounds of the deck window flooding "external" (each
//            after the answer to the one before) while the dashboard starts a
//            sign-in: the deck's launches, and how long after the sign-in was
//            called its approval page opened (median and spread).
//   reveals  --rounds (5) rounds of --reveals (1,000) local_reveal calls for
//            one listed folder, all at once. Printed per round and as median
//            and spread: the file manager's launches and the seconds until the
//            last call was answered.
//   titles   --seconds (10) of bridge "title" requests from a hosted deck's
//            window, each with a new title, each after the answer to the one
//            before. Printed: titles sent, and saves of settings.json (each one
//            a file rename, counted with inotify; every save flushes the file
//            and its folder); then the App goes as at quit, and whether
//            settings.json holds the last title.
//
// Usage: flood_bench [browser|titles|reveals|all] [--navigations N] [--nav-gap-ms MS]
//                    [--sign-ins N] [--seconds S] [--reveals N] [--rounds N]

#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local/reveal.hpp"
#include "os/files.hpp"
#include "os/json.hpp"
#include "shell/external.hpp"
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
  int reveals = 1000;
  int rounds = 5;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What reached the system, counted from whichever thread launched it (the
// gates' timers fire on the task pool).
struct Launches {
  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<Clock::time_point> approval_at;  // the first approval page opened
  int reveals = 0;

  Result<void> open(const std::string& url) {
    std::lock_guard lock(mutex);
    opened.push_back(url);
    if (!approval_at && url.find("/app/desktop?code=") != std::string::npos) approval_at = Clock::now();
    return {};
  }
  Result<void> reveal() {
    std::lock_guard lock(mutex);
    ++reveals;
    return {};
  }
};

// The tests' App on the fake desktop (a fresh data folder, an opener and a
// revealer that only count), on the real monotonic clock and the task pool's
// timers, its deck host at `host`.
struct Shell : test::AppFixture {
  explicit Shell(const std::string& host, std::shared_ptr<Launches> counted = std::make_shared<Launches>())
      : test::AppFixture({*url::Url::parse(host), *url::Url::parse("https://decks.ombri.test/")},
                         [counted](app::AppOptions& o) {
                           o.clock = nullptr;
                           o.hand_off_timer = nullptr;
                           o.opener = [counted](const std::string& url) { return counted->open(url); };
                           o.reveal = [counted](const std::string&) { return counted->reveal(); };
                         }),
        launches(std::move(counted)) {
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

  // Runs the main loop until a hand-off left waiting by a flood has had its turn
  // (the browser is started from the main thread once the host has answered a sign-in).
  void settle() {
    const auto until = Clock::now() + shell::EXTERNAL_MIN_GAP + 200ms;
    while (Clock::now() < until) desktop.drain_for(10);
  }

  // How many links reached the opener since the last call.
  int take_opened() {
    std::lock_guard lock(launches->mutex);
    const int n = static_cast<int>(launches->opened.size());
    launches->opened.clear();
    return n;
  }

  std::shared_ptr<Launches> launches;
};

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// One round: the deck window floods "external" (each request after the answer to
// the one before) for `flood` seconds; a quarter of the way in, the dashboard
// starts a sign-in. How long after the call its approval page opened, in ms (the
// loopback host's answer included; negative: it never opened), and the deck's launches.
std::pair<double, int> flood_beside_sign_in(const std::string& host, double flood) {
  Shell shell(host);
  shell.open_deck();
  std::shared_ptr<desktop::FakeResponse> sign_in;
  std::optional<Clock::time_point> sign_in_called;
  int requests = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < flood) {
    (void)shell.bridge("vuro", "external?url=https%3A%2F%2Fforeign.example%2F" + std::to_string(requests++));
    if (!sign_in && seconds_since(start) >= flood / 4) {
      sign_in_called = Clock::now();
      sign_in = shell.command("desktop_sign_in", "{}");
    }
  }
  std::lock_guard lock(shell.launches->mutex);
  int deck = 0;
  for (const auto& url : shell.launches->opened) deck += url.find("foreign.example") != std::string::npos ? 1 : 0;
  if (!sign_in_called || !shell.launches->approval_at) return {-1, deck};
  return {std::chrono::duration<double, std::milli>(*shell.launches->approval_at - *sign_in_called).count(), deck};
}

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
  double took = seconds_since(start);
  shell.settle();
  std::printf("  main-window navigations to a foreign address: %d / %d in %.1f s\n", shell.take_opened(), o.navigations,
              took);

  start = Clock::now();
  int answered = 0;
  for (int i = 0; i < o.sign_ins; ++i) {
    auto answer = shell.command("desktop_sign_in", "{}")->wait(shell.desktop, 15000);
    answered += answer && answer->status == 200 ? 1 : 0;
  }
  took = seconds_since(start);
  shell.settle();
  std::printf("  desktop_sign_in calls: %d / %d in %.1f s (%d answered)\n", shell.take_opened(), o.sign_ins, took,
              answered);

  shell.open_deck();
  start = Clock::now();
  for (int i = 0; i < o.sign_ins; ++i) (void)shell.bridge("vuro", "external?url=https%3A%2F%2Fforeign.example%2F");
  took = seconds_since(start);
  shell.settle();
  std::printf("  bridge external requests: %d / %d in %.1f s\n", shell.take_opened(), o.sign_ins, took);

  // The deck window's flood beside the user's own sign-in, each round in a fresh App.
  constexpr double kFlood = 4.0;
  std::printf("deck window flooding external for %.0f s while the dashboard signs in (%d rounds):\n", kFlood, o.rounds);
  std::vector<double> delays, deck_launches;
  int missed = 0;
  for (int round = 0; round < o.rounds; ++round) {
    auto [delay, deck] = flood_beside_sign_in(host.base_url() + "/", kFlood);
    std::printf("  round %d: deck launches %d, approval page %s\n", round + 1, deck,
                delay < 0 ? "never opened"
                          : (std::to_string(delay).substr(0, 5) + " ms after desktop_sign_in was called").c_str());
    if (delay < 0) {
      ++missed;
    } else {
      delays.push_back(delay);
    }
    deck_launches.push_back(deck);
  }
  const Spread d = spread_of(delays), l = spread_of(deck_launches);
  std::printf("  approval page opened in %d / %d rounds, after the call: median %.2f ms (%.2f..%.2f)\n",
              o.rounds - missed, o.rounds, d.median, d.low, d.high);
  std::printf("  deck launches per round: median %.0f (%.0f..%.0f), at most one per %lld ms gap\n", l.median, l.low,
              l.high, static_cast<long long>(shell::EXTERNAL_MIN_GAP.count()));
  return 0;
}

// Each round: a fresh App with one listed folder, `reveals` local_reveal calls made
// at once; every call answered (the last after the gap's end).
int run_reveals(const Options& o) {
  std::printf("local_reveal flood: %d calls at once, %d rounds\n", o.reveals, o.rounds);
  std::vector<double> launches, seconds;
  for (int round = 0; round < o.rounds; ++round) {
    Shell shell("https://ombri.test/");
    const fs::path folder = shell.dir / "deck";
    fs::create_directories(folder);
    if (!shell.app->deck_folders().folders().remember(folder.string(), "deck", 1)) return 1;
    const std::string args = "{\"path\":" + os::dump_compact(nlohmann::json(folder.string())) + "}";
    std::vector<std::shared_ptr<desktop::FakeResponse>> calls;
    const auto start = Clock::now();
    for (int i = 0; i < o.reveals; ++i) calls.push_back(shell.command("local_reveal", args));
    int shown = 0, superseded = 0;
    for (auto& call : calls) {
      auto answer = call->wait(shell.desktop, 15000);
      if (answer && answer->body == "null") ++shown;
      if (answer && answer->body == local::kRevealSuperseded) ++superseded;
    }
    const double took = seconds_since(start);
    int launched = 0;
    {
      std::lock_guard lock(shell.launches->mutex);
      launched = shell.launches->reveals;
    }
    std::printf("  round %d: file manager launches %d / %d calls; %d shown, %d lost their turn; %.2f s\n", round + 1,
                launched, o.reveals, shown, superseded, took);
    launches.push_back(launched);
    seconds.push_back(took);
  }
  const Spread l = spread_of(launches), s = spread_of(seconds);
  std::printf("  launches: median %.0f (%.0f..%.0f); all answered in median %.2f s (%.2f..%.2f)\n", l.median, l.low,
              l.high, s.median, s.low, s.high);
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
    if (arg == "browser" || arg == "titles" || arg == "reveals" || arg == "all") {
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
    } else if (value && arg == "--reveals") {
      ok = vuro::parse_int(value, 1, 100000, &o.reveals);
    } else if (value && arg == "--rounds") {
      ok = vuro::parse_int(value, 1, 100, &o.rounds);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: flood_bench [browser|titles|reveals|all] [--navigations N] [--nav-gap-ms MS] [--sign-ins N] "
                   "[--seconds S] [--reveals N] [--rounds N]\n");
      return 2;
    }
    ++i;
  }
  int status = 0;
  if (o.scenario == "browser" || o.scenario == "all") status |= vuro::run_browser(o);
  if (o.scenario == "titles" || o.scenario == "all") status |= vuro::run_titles(o);
  if (o.scenario == "reveals" || o.scenario == "all") status |= vuro::run_reveals(o);
  return status;
}
