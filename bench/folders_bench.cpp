// Deck folders, measured in one real window.
//
// present  From the start of a present (what local_present's task runs) to the
//          deck window being on screen (mapped) with the development server's
//          first page reporting that it runs, beside the same dev command started by hand and polled every
//          10 ms until it answers (accepts a connection), and until its first page, asked for at once, has
//          arrived (what a browser opened on it waits for). Each round alternates which side goes first;
//          each round's difference, the program's time less the first page's by hand, is the figure
//          that tells two builds apart: its median, quartiles, extremes and the 95% interval of the
//          median over --runs rounds (80 by default). How wide that interval comes out depends on
//          the machine (how much its dev server's own start varies) and its load; it says whether the
//          interval is under 50 ms wide, and if not, about how many rounds would make it so (from
//          this run's width, which shrinks about as one over the square root of the rounds), or, under
//          15 rounds, that there were too few rounds to tell. The goal: that difference under 10% of
//          the round's own first page by hand or 100 ms, whichever is larger: each round's
//          difference less that allowance is judged against a fixed 0 by bench/verdict.py on the
//          95% interval of its median (MET, MISSED or not resolved), so load widens the interval
//          and never moves the limit.
//          The program's side stops its server (closing the window)
//          after each run, so every measured present takes the window the one before left; the
//          warm-up present, which has none, is printed apart.
//          With --timeline the deck's Vite config notes when Vite listens, takes
//          the page's request and has sent the page, and each side's time is
//          split at those moments (Vite bundles a config before it starts, which
//          slows both sides' start, so the plain figures are taken without one).
// logs     A dev server that prints 10,000 lines a second while local_logs is
//          polled every 100 ms from the main loop, as a page would: how many
//          lines arrived, how many the poller missed, and the program's CPU time
//          (all its threads, not the children) as a share of one core, each
//          second's apart, judged against the goal of under 5%, and the memory
//          its server's keeper holds at the end.
//
// cycles   With --cycles N, only this: N presents and stops of a deck folder
//          whose server is a small Node.js one (each waits for the deck window
//          to show the page, then stops it), printing after every tenth of them
//          the program's resident memory (PSS), what malloc holds in use, its
//          file descriptors and threads, and at the end how much malloc's share
//          grew a cycle over the second half: what each cycle leaves behind.
//
// The deck folders are made in a temporary folder from the stand-in deck engine
// (tests/fixtures/local/engine) and Vite from the npm test tools; Node.js and npm
// come from PATH.
//
// Usage: folders_bench [--runs N] [--logs-seconds S] [--timeline] [--cycles N]
//        (needs a display; bench/folders provides one)

#include <arpa/inet.h>
#include <malloc.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "desktop/fake/fake_dialogs.hpp"
#include "bench_window.hpp"
#include "judge.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "local/children.hpp"
#include "os/autostart.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

class NoAutostart final : public vuro::os::Autostart {
 public:
  vuro::Result<void> enable() override { return {}; }
  vuro::Result<void> disable() override { return {}; }
  vuro::Result<bool> is_enabled() const override { return false; }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
// A moment on the monotonic clock, in ms: steady_clock here and process.hrtime in Node.js.
double ms_of(Clock::time_point t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }

using vuro::bench::judge;
using vuro::bench::pump_until;
using vuro::bench::window_mapped;

struct Summary {
  double median, low, high;
};
Summary summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// A paired difference over the rounds: median, quartiles (linear between
// ranks), extremes, and the distribution-free 95% interval of the median (the
// order statistics the binomial distribution puts around it); the interval is
// empty (lo > hi) when there are too few rounds for one.
struct Paired {
  double median, q1, q3, low, high, ci_low, ci_high;
};
// The fewest rounds that give an interval: all of them on one side of the median has a chance of
// 0.5^6 = 1.6% with six, and 0.5^5 = 3.1% (over 2.5%) with five.
constexpr size_t kRoundsForAnInterval = 6;
// The fewest rounds whose interval's width says how many rounds would narrow it. With fewer the interval
// spans nearly all the rounds, whose width does not yet shrink as one over the square root of the
// rounds, so an estimate from it runs two to five times too high; from here on it lands within about a
// third (resampling 80 measured rounds).
constexpr size_t kRoundsToEstimate = 15;
// Two builds 50 ms apart give intervals that do not overlap when each is under this wide.
constexpr double kResolveMs = 50;
// The goals: the program adds under 10% or 100 ms, whichever is larger, to the first page by hand, and
// takes under 5% of one core while the logs pour in.
constexpr double kAddedShare = 0.10, kAddedFloorMs = 100, kLogsCpuShare = 5;
Paired paired(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  auto at = [&](double p) {
    const double rank = p * static_cast<double>(n - 1);
    const size_t below = static_cast<size_t>(rank);
    const size_t above = std::min(below + 1, n - 1);
    return v[below] + (v[above] - v[below]) * (rank - static_cast<double>(below));
  };
  // k: the most rounds that may fall below the interval with a chance of 2.5% at most.
  size_t k = 0;
  double below = 0;
  for (size_t j = 0; j < n; ++j) {
    const double p = std::exp(std::lgamma(n + 1.0) - std::lgamma(j + 1.0) - std::lgamma(n - j + 1.0) -
                              static_cast<double>(n) * std::log(2.0));
    if (below + p > 0.025) break;
    below += p;
    k = j + 1;
  }
  Paired out{at(0.5), at(0.25), at(0.75), v.front(), v.back(), 1, 0};
  if (k >= 1) {
    out.ci_low = v[k - 1];
    out.ci_high = v[n - k];
  }
  return out;
}

// The first page of the server on port, read whole (the server closes the
// connection after it); whether it came.
bool first_page_arrives(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const std::string ask = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
  ok = ok && ::write(fd, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size());
  std::string got;
  char buffer[16384];
  for (ssize_t n; ok && (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return ok && got.rfind("HTTP/1.1 200", 0) == 0 && got.find("<h1>bench</h1>") != std::string::npos;
}

// The same dev command by hand: npm run dev with the port, polled every 10 ms
// until it accepts a connection (the first figure), then its first page asked
// for at once and read whole, as a browser opened on it would (the second).
struct HandRun {
  double accepted, page;  // ms after start; page -1 when it never came
  Clock::time_point start;
};
HandRun by_hand(const fs::path& deck) {
  auto port = vuro::local::free_port().value_or(0);
  const std::string p = std::to_string(port);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(deck.c_str()) != 0) _exit(127);
    execlp("npm", "npm", "run", "dev", "--", "--port", p.c_str(), "--host", "127.0.0.1", "--strictPort", nullptr);
    _exit(127);
  }
  setpgid(pid, pid);
  while (!vuro::local::port_answers(port, 300ms)) std::this_thread::sleep_for(10ms);
  const double accepted = ms_since(start);
  const double page = first_page_arrives(port) ? ms_since(start) : -1;
  kill(-pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  kill(-pid, SIGKILL);
  return {accepted, page, start};
}

// Vite's moments in one run, noted by the deck's config (with --timeline); -1
// for one that did not come.
struct ViteMoments {
  double listening = -1, asked = -1, sent = -1;
};

// The moments noted since the last call; the file is emptied for the next run.
ViteMoments take_moments(const fs::path& file) {
  ViteMoments m;
  std::ifstream in(file);
  std::string what;
  double at = 0;
  while (in >> what >> at) {
    double* slot = what == "listening" ? &m.listening : what == "asked" ? &m.asked : what == "sent" ? &m.sent : nullptr;
    if (slot && *slot < 0) *slot = at;
  }
  std::ofstream(file, std::ios::trunc);
  return m;
}

// The deck's Vite config with --timeline: appends "listening", "asked" (the
// page's request reached Vite's first middleware) and "sent" (its answer handed
// to the system) with the moment to file.
std::string moments_config(const fs::path& file) {
  return "import { appendFileSync } from \"node:fs\";\n"
         "const note = (what) => appendFileSync(" + json(file.string()).dump() +
         ", what + \" \" + (Number(process.hrtime.bigint()) / 1e6).toFixed(3) + \"\\n\");\n"
         "export default { plugins: [{ name: \"bench-moments\", configureServer(server) {\n"
         "  server.httpServer?.once(\"listening\", () => note(\"listening\"));\n"
         "  server.middlewares.use((req, res, next) => {\n"
         "    if (req.url === \"/\") { note(\"asked\"); res.once(\"finish\", () => note(\"sent\")); }\n"
         "    next();\n"
         "  });\n"
         "} }] };\n";
}

// Where the deck window's load committed (its first page's answer reached the
// page), noted by a handler on each web view the deck window has.
struct Commit {
  double at = -1;
};
void watch_commit(Commit& commit) {
  WebKitWebView* view = vuro::bench::any_web_view();
  if (!view || g_object_get_data(G_OBJECT(view), "bench-commit")) return;
  g_object_set_data(G_OBJECT(view), "bench-commit", &commit);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, Commit* c) {
                     const char* uri = webkit_web_view_get_uri(v);
                     if (event == WEBKIT_LOAD_COMMITTED && uri && std::string_view(uri).starts_with("http://127.0.0.1:")) {
                       c->at = ms_of(Clock::now());
                     }
                   }),
                   &commit);
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 80;
  int log_seconds = 10;
  int cycles = 0;
  bool timeline = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--timeline") timeline = true;
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (a == "--logs-seconds" && i + 1 < argc) log_seconds = std::max(1, std::atoi(argv[++i]));
    if (a == "--cycles" && i + 1 < argc) cycles = std::max(1, std::atoi(argv[++i]));
  }
  const fs::path root = VURO_SOURCE_DIR;
  const fs::path tools = root / "tests/fixtures/local/tools/node_modules";
  if (!fs::exists(tools / ".bin/vite")) {
    std::fprintf(stderr, "folders_bench: run scripts/deps test first (Vite from npm)\n");
    return 1;
  }
  char tmpl[] = "/tmp/vuro-folders-bench-XXXXXX";
  const fs::path work = mkdtemp(tmpl);
  // A Vite deck whose page reports that it is shown.
  const fs::path vite = work / "vite-deck";
  write(vite / "package.json", R"({"name":"bench-deck","private":true,"scripts":{"dev":"vite"}})");
  write(vite / "index.html", "<!doctype html><title>bench</title><h1>bench</h1>"
                             "<script>fetch('sink://report/shown')</script>");
  const fs::path moments_file = work / "vite-moments";
  if (timeline) write(vite / "vite.config.mjs", moments_config(moments_file));
  // The deck's node_modules is a folder of its own holding links to the tools' packages, so what Vite
  // writes there (its dependency cache, node_modules/.vite) stays in this run's folder, never in the tools.
  fs::create_directories(vite / "node_modules");
  for (const auto& entry : fs::directory_iterator(tools)) {
    const std::string name = entry.path().filename().string();
    if (name == ".vite" || name == ".vite-temp" || name == ".vuro-installed") continue;
    fs::create_directory_symlink(entry.path(), vite / "node_modules" / name);
  }
  // A chatty server: 100 lines every 10 ms.
  const fs::path chatty = work / "chatty";
  write(chatty / "package.json", R"({"name":"chatty","private":true,"scripts":{"dev":"node server.js"}})");
  write(chatty / "server.js", R"(const http = require("http");
const port = Number(process.argv[process.argv.indexOf("--port") + 1]);
http.createServer((q, s) => s.end("ok")).listen(port, "127.0.0.1");
let n = 0;
setInterval(() => { let out = ""; for (let i = 0; i < 100; i++) out += "line " + (n++) + " of the chatty dev server\n"; process.stdout.write(out); }, 10);
)");
  fs::create_directories(chatty / "node_modules");
  // A quiet server that serves the page at once, for --cycles.
  const fs::path quiet = work / "quiet";
  write(quiet / "package.json", R"({"name":"quiet","private":true,"scripts":{"dev":"node server.js"}})");
  write(quiet / "server.js", R"(const http = require("http");
const port = Number(process.argv[process.argv.indexOf("--port") + 1]);
const page = "<!doctype html><title>quiet</title><h1>quiet</h1><script>fetch('sink://report/shown')</script>";
http.createServer((q, s) => { s.setHeader("Content-Type", "text/html"); s.end(page); }).listen(port, "127.0.0.1");
)");
  fs::create_directories(quiet / "node_modules");

  gtk_init(&argc, &argv);
  auto desktop = std::make_unique<vuro::desktop::GtkDesktop>(vuro::bench::bench_desktop_options());
  auto dialogs = std::make_shared<vuro::desktop::FakeDialogs>();
  vuro::app::AppOptions options;
  options.hosts = {*vuro::url::Url::parse("http://127.0.0.1:9/"), *vuro::url::Url::parse("http://127.0.0.1:9/")};
  options.data_dir = work / "data";
  fs::create_directories(options.data_dir);
  options.opener = [](const std::string&) -> vuro::Result<void> { return {}; };
  options.autostart = std::make_shared<NoAutostart>();
  options.dialogs = dialogs;
  options.offline.preferred_port = 0;
  auto app = std::make_unique<vuro::app::App>(*desktop, std::move(options));
  app->register_builtin_schemes();
  std::atomic<bool> shown{false};
  desktop->register_scheme("sink", [&](vuro::desktop::SchemeRequest req, std::shared_ptr<vuro::desktop::SchemeResponder> r) {
    if (req.url.rfind("sink://report/shown", 0) == 0) shown = true;
    r->respond({200, "text/plain", {{"Access-Control-Allow-Origin", "*"}}, "ok"});
  });
  auto& folders = app->deck_folders();
  for (const auto& deck : {vite, chatty, quiet}) {
    if (auto saved = folders.folders().remember(deck.string(), deck.filename().string(), 1); !saved) {
      std::fprintf(stderr, "folders_bench: %s\n", saved.message().c_str());
      return 1;
    }
  }

  if (cycles > 0) {
    const auto count_in = [](const char* folder) {
      std::error_code ec;
      long n = 0;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
      return n;
    };
    std::printf("present and stop of a deck folder (a small Node.js server), %d cycles\n", cycles);
    std::printf("  %8s %10s %12s %5s %8s\n", "cycles", "PSS KiB", "malloc KiB", "fds", "threads");
    const int step = std::max(1, cycles / 10);
    // The growth is read over the second half: the first presents warm up (the
    // first window, its web process) and the engine lets go of caches now and then.
    const int half = cycles / 2 / step * step;
    size_t malloc_half = 0;
    const auto report = [&](int done) {
      const size_t in_use = mallinfo2().uordblks;
      if (done == half) malloc_half = in_use;
      std::printf("  %8d %10ld %12zu %5ld %8ld\n", done, vuro::bench::pss_kib(::getpid()), in_use / 1024,
                  count_in("/proc/self/fd"), count_in("/proc/self/task"));
      std::fflush(stdout);
    };
    for (int i = 0; i < cycles; ++i) {
      if (i % step == 0) report(i);
      shown = false;
      std::string failure;
      std::atomic<bool> done{false};
      std::thread task([&] {
        if (auto r = folders.present(quiet.string(), "vuro", folders.registry().stops(quiet.string())); !r)
          failure = r.message();
        done = true;
      });
      pump_until([&] { return (shown.load() && window_mapped()) || (done.load() && !failure.empty()); }, 60s);
      task.join();
      if (!failure.empty() || !shown) {
        std::fprintf(stderr, "folders_bench: present %d failed: %s\n", i, failure.c_str());
        return 1;
      }
      folders.stop(quiet.string());
      pump_until([&] { return !desktop->has_window("vuro"); }, 10s);
    }
    pump_until([] { return false; }, 1s);
    report(cycles);
    if (half > 0 && cycles > half) {
      std::printf("  malloc in use grew %.1f KiB a cycle from cycle %d on\n",
                  (static_cast<double>(mallinfo2().uordblks) - static_cast<double>(malloc_half)) / 1024.0 /
                      (cycles - half),
                  half);
    }
    app.reset();
    desktop.reset();
    fs::remove_all(work);
    return 0;
  }

  std::vector<double> answered;  // when the program saw the server answer (phase running)
  std::vector<double> after_answer;  // from then until the deck window showed the page, per run
  // With --timeline: each run split at Vite's moments, in ms after Vite listened (listens: after the start).
  struct Split {
    std::vector<double> listens, answered, asked, sent, arrived, shown;
  };
  Split hand_split, program_split;
  const auto split_run = [&](Split& split, Clock::time_point start, double answered_ms, double arrived_at,
                             double shown_at) {
    if (!timeline) return;
    const ViteMoments m = take_moments(moments_file);
    if (m.listening < 0 || m.asked < 0 || m.sent < 0 || arrived_at < 0) return;
    const double from = ms_of(start);
    split.listens.push_back(m.listening - from);
    split.answered.push_back(from + answered_ms - m.listening);
    split.asked.push_back(m.asked - m.listening);
    split.sent.push_back(m.sent - m.listening);
    split.arrived.push_back(arrived_at - m.listening);
    if (shown_at >= 0) split.shown.push_back(shown_at - m.listening);
  };
  Commit commit;
  auto by_program = [&]() -> double {
    shown = false;
    commit.at = -1;
    auto start = Clock::now();
    double running_at = -1;
    std::atomic<bool> done{false};
    std::string failure;
    std::thread task([&] {
      auto r = folders.present(vite.string(), "vuro", folders.registry().stops(vite.string()));
      if (!r) failure = r.message();
      done = true;
    });
    pump_until([&] {
      if (running_at < 0 && folders.registry().state(vite.string()).phase == vuro::local::Phase::Running) {
        running_at = ms_since(start);
      }
      if (timeline) watch_commit(commit);
      return (shown.load() && window_mapped()) || (done.load() && !failure.empty());
    }, 60s);
    double took = ms_since(start);
    answered.push_back(running_at);
    if (running_at >= 0) after_answer.push_back(took - running_at);
    split_run(program_split, start, running_at, running_at < 0 ? -1 : commit.at, ms_of(start) + took);
    task.join();
    if (!failure.empty() || !shown) {
      std::fprintf(stderr, "present failed: %s\n", failure.c_str());
      return -1;
    }
    folders.stop(vite.string());
    pump_until([&] { return !desktop->has_window("vuro"); }, 10s);
    return took;
  };

  // Warm-up: the first Vite start builds its dependency cache; a window's first web process.
  (void)by_hand(vite);
  if (timeline) (void)take_moments(moments_file);
  // The first present builds the deck window's web process while its server starts; every later
  // one takes the window its predecessor left, whose process is running already.
  const double first_present = by_program();
  const double first_answered = answered.empty() ? -1 : answered.front();
  answered.clear();
  after_answer.clear();
  program_split = {};
  std::vector<double> program, hand, hand_page;
  // Per round, the program's time less the hand-started one's, over its first page and until it answered.
  std::vector<double> over_page, over_answer;
  // Per round, how far the program's time over the first page lies past what the goal allows that round
  // (the larger of 100 ms and 10% of that round's first page by hand): the limit is then 0 whatever the load.
  std::vector<double> past_allowed;
  auto hand_run = [&] {
    auto run = by_hand(vite);
    hand.push_back(run.accepted);
    if (run.page >= 0) hand_page.push_back(run.page);
    split_run(hand_split, run.start, run.accepted, run.page < 0 ? -1 : ms_of(run.start) + run.page, -1);
    return run;
  };
  for (int i = 0; i < runs; ++i) {
    double by_program_ms = -1;
    HandRun run{};
    if (i % 2 == 0) {
      by_program_ms = by_program();
      run = hand_run();
    } else {
      run = hand_run();
      by_program_ms = by_program();
    }
    program.push_back(by_program_ms);
    if (by_program_ms >= 0 && run.page >= 0) {
      over_page.push_back(by_program_ms - run.page);
      past_allowed.push_back(over_page.back() - std::max(kAddedFloorMs, kAddedShare * run.page));
    }
    if (by_program_ms >= 0) over_answer.push_back(by_program_ms - run.accepted);
    std::printf(
        "round %3d (%s first): program %7.1f, by hand answered %7.1f, first page %7.1f; "
        "program - first page %+7.1f ms\n",
        i + 1, i % 2 == 0 ? "program" : "by hand", by_program_ms, run.accepted, run.page,
        by_program_ms >= 0 && run.page >= 0 ? by_program_ms - run.page : NAN);
    std::fflush(stdout);
  }
  if (hand_page.empty() || over_page.empty()) {
    std::fprintf(stderr, "folders_bench: the hand-started server never sent its first page\n");
    return 1;
  }
  auto p = summarise(program);
  auto h = summarise(hand);
  auto hp = summarise(hand_page);
  std::printf("present (Vite, Node.js/npm), %d runs, ms: median [min..max]\n", runs);
  std::printf("  by hand, polled every 10 ms until it answers   %7.1f [%.1f..%.1f]\n", h.median, h.low, h.high);
  std::printf("  by hand, until its first page has arrived      %7.1f [%.1f..%.1f]\n", hp.median, hp.low, hp.high);
  std::printf("  local_present until the deck window shows it   %7.1f [%.1f..%.1f]\n", p.median, p.low, p.high);
  auto a = summarise(answered);
  std::printf("  local_present until the server answered        %7.1f [%.1f..%.1f]\n", a.median, a.low, a.high);
  auto g = summarise(after_answer);
  std::printf("  from the server's answer until shown, per run  %7.1f [%.1f..%.1f]\n", g.median, g.low, g.high);
  std::printf("  added by the program (medians' difference)     %7.1f ms (%+.1f%%)\n", p.median - h.median,
              100.0 * (p.median - h.median) / h.median);
  std::printf("  added over the first page (medians' diff.)     %7.1f ms (%+.1f%%)\n", p.median - hp.median,
              100.0 * (p.median - hp.median) / hp.median);
  std::printf("  first present (warm-up, no deck window kept)   %7.1f (server answered at %.1f)\n", first_present,
              first_answered);
  // The figure that tells two builds apart: the difference taken within each round, so a slow stretch
  // of the machine weighs on both of its sides.
  const auto show_paired = [](const char* what, const std::vector<double>& v) {
    const Paired d = paired(v);
    std::printf("  %s, paired per round (%zu rounds):\n", what, v.size());
    std::printf("    median %+.1f ms, IQR %+.1f to %+.1f, min-max %+.1f to %+.1f", d.median, d.q1, d.q3, d.low, d.high);
    if (d.ci_low <= d.ci_high) {
      std::printf(", 95%% interval of the median %+.1f to %+.1f (%.1f ms wide)\n", d.ci_low, d.ci_high,
                  d.ci_high - d.ci_low);
    } else {
      std::printf(" (too few rounds for an interval of the median)\n");
    }
  };
  show_paired("the program's time over the first page by hand", over_page);
  show_paired("the program's time over the hand-started server's answer", over_answer);
  // Two builds 50 ms apart give intervals that do not overlap when each is under 50 ms wide. The width of
  // the interval of a median shrinks about as one over the square root of the rounds, so the rounds
  // that would bring it under 50 follow from this run's width at this run's rounds, once there are
  // enough rounds for the width to scale so.
  const Paired d = paired(over_page);
  const size_t n = over_page.size();
  if (d.ci_low > d.ci_high) {
    std::printf("  too few rounds to tell: %zu rounds of the first figure give no 95%% interval of the median "
                "(it takes at least %zu)\n",
                n, kRoundsForAnInterval);
  } else if (const double width = d.ci_high - d.ci_low; width < kResolveMs) {
    std::printf("  resolves %.0f ms: the interval of the first figure is %.1f ms wide, under %.0f\n", kResolveMs, width,
                kResolveMs);
  } else if (n < kRoundsToEstimate) {
    std::printf("  does not resolve %.0f ms: the interval of the first figure is %.1f ms wide over %zu rounds; too few "
                "rounds to tell how many would narrow it (it takes at least %zu)\n",
                kResolveMs, width, n, kRoundsToEstimate);
  } else {
    std::printf("  does not resolve %.0f ms: the interval of the first figure is %.1f ms wide over %zu rounds; about "
                "%.0f rounds would narrow it under %.0f on a machine as busy as this one was (%zu x (%.1f / %.0f)^2, "
                "rounded up; see the load)\n",
                kResolveMs, width, n, std::ceil(static_cast<double>(n) * (width / kResolveMs) * (width / kResolveMs)),
                kResolveMs, n, width, kResolveMs);
  }
  // The goal, judged by bench/verdict.py on its interval: each round's time over the first page less
  // what that round allows, against a fixed 0, so a slower machine widens the interval, never the limit.
  judge("goal: the program adds under 10% or 100 ms, whichever is larger, to the first page by hand "
        "(per round: its time less the first page's, less the larger of 100 ms and 10% of that first page)",
        past_allowed, 0.0, "a fixed 0: each round's allowance is taken off its own figure");
  if (timeline) {
    std::printf("where the time goes, ms after Vite listened (Vite's moments from its config): median [min..max]\n");
    std::printf("  %-44s %-22s %s\n", "", "by hand", "program");
    const auto row = [](const char* what, const std::vector<double>& hand_v, const std::vector<double>& program_v) {
      const auto cell = [](const std::vector<double>& v) {
        if (v.empty()) return std::string("-");
        auto x = summarise(v);
        char text[64];
        std::snprintf(text, sizeof text, "%.1f [%.1f..%.1f]", x.median, x.low, x.high);
        return std::string(text);
      };
      std::printf("  %-44s %-22s %s\n", what, cell(hand_v).c_str(), cell(program_v).c_str());
    };
    row("Vite listens (ms after the start)", hand_split.listens, program_split.listens);
    row("seen to answer", hand_split.answered, program_split.answered);
    row("Vite takes the page's request", hand_split.asked, program_split.asked);
    row("Vite has sent the page", hand_split.sent, program_split.sent);
    row("page read whole / deck window's load commits", hand_split.arrived, program_split.arrived);
    row("page's script ran, deck window mapped", hand_split.shown, program_split.shown);
  }

  // Logs: present the chatty server, then poll as a page would.
  std::thread present_chatty([&] { (void)folders.present(chatty.string(), "vuro", folders.registry().stops(chatty.string())); });
  present_chatty.join();
  pump_until([] { return false; }, 500ms);
  uint64_t since = 0, received = 0, missed = 0;
  {
    auto first = json::parse(folders.registry().logs_json(chatty.string(), 0));
    since = first["next"];
  }
  const uint64_t start_lines = since;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  // The poll runs from the main loop, which otherwise sleeps, as in the program.
  struct Poll {
    vuro::local::Registry* registry;
    std::string key;
    uint64_t *since, *received, *missed;
  } poll{&folders.registry(), chatty.string(), &since, &received, &missed};
  guint source = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Poll*>(data);
        auto answer = json::parse(p->registry->logs_json(p->key, *p->since));
        const uint64_t next = answer["next"];
        *p->received += answer["lines"].size();
        *p->missed += (next - *p->since) - answer["lines"].size();
        *p->since = next;
        return G_SOURCE_CONTINUE;
      },
      &poll);
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
  };
  // The CPU share of every second apart, so the goal is judged on rounds like every other one.
  std::vector<double> cpu_per_second;
  rusage second_began = before;
  auto second_start = start;
  while (Clock::now() - start < std::chrono::seconds(log_seconds)) {
    g_main_context_iteration(nullptr, TRUE);
    if (Clock::now() - second_start >= 1s) {
      rusage now{};
      getrusage(RUSAGE_SELF, &now);
      cpu_per_second.push_back(100.0 * (cpu(now) - cpu(second_began)) / (ms_since(second_start) / 1000.0));
      second_began = now;
      second_start = Clock::now();
    }
  }
  g_source_remove(source);
  // The last, shorter second counts when it is at least half of one.
  if (const double part = ms_since(second_start) / 1000.0; part >= 0.5) {
    rusage now{};
    getrusage(RUSAGE_SELF, &now);
    cpu_per_second.push_back(100.0 * (cpu(now) - cpu(second_began)) / part);
  }
  const double wall = ms_since(start) / 1000.0;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::printf("logs (a dev server writing 10,000 lines/s, local_logs every 100 ms, %d s)\n", log_seconds);
  std::printf("  lines appended %.0f/s, received %llu, missed %llu\n", (since - start_lines) / wall,
              static_cast<unsigned long long>(received), static_cast<unsigned long long>(missed));
  const double cpu_share = 100.0 * (cpu(after) - cpu(before)) / wall;
  std::printf("  program CPU %.1f%% of one core\n", cpu_share);
  // The chatty server's keeper, a child of this process: what it holds after the
  // logs poured in (a keeper that was a fork of this program would hold every
  // page the program has rewritten since).
  const fs::path self_exe = fs::read_symlink("/proc/self/exe");
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || std::atol(line.c_str() + close + 4) != ::getpid()) continue;
    std::error_code ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
    if (ec || (exe.filename() != "ombri-vuro-keeper" && exe != self_exe)) continue;
    long dirty = 0;
    std::ifstream rollup(entry.path() / "smaps_rollup");
    for (std::string l; std::getline(rollup, l);) {
      if (l.rfind("Private_Dirty:", 0) == 0) dirty = std::strtol(l.c_str() + 14, nullptr, 10);
    }
    std::printf("  its keeper (%s): PSS %ld KiB, private dirty %ld KiB\n", exe.filename().c_str(),
                vuro::bench::pss_kib(std::stol(name)), dirty);
  }

  judge("goal: the program's CPU while the logs pour in, % of one core each second", cpu_per_second, kLogsCpuShare,
        "a fixed limit", {.unit = "%", .rounds = "seconds"});

  folders.stop(chatty.string());
  app.reset();
  desktop.reset();
  fs::remove_all(work);
  return 0;
}
