// local_logs beside many chatty deck folders, on the registry alone: --folders
// writer threads each append lines as fast as a dev server's reader thread can
// (a 2,000-line ring stays full), --folders more threads poll every folder's
// log from the start as other pages' answers would, and the measuring thread
// asks one folder's whole log every 10 ms, as the main thread answers
// local_logs. Prints the time of that answer: median, p99 and max.
//
// Usage: logs_bench [--folders N] [--seconds S]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "local/registry.hpp"

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int folders = 32, seconds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--folders") folders = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  vuro::local::Registry registry(nullptr);
  auto key = [](int i) { return "/home/presenter/decks/folder-" + std::to_string(i); };
  const std::string line(100, 'x');
  for (int f = 0; f < folders; ++f) {
    for (std::size_t n = 0; n < vuro::local::kLogLinesMax; ++n) registry.append_log(key(f), line);
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int f = 0; f < folders; ++f) {
    threads.emplace_back([&, f] {
      for (uint64_t n = 0; !done; ++n) {
        registry.append_log(key(f), "\x1b[32mready\x1b[0m line " + std::to_string(n) + " " + line);
        if (n % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    threads.emplace_back([&, f] {
      while (!done) {
        (void)registry.logs_json(key(f), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  std::vector<double> ms;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto t = Clock::now();
    const std::string answer = registry.logs_json(key(0), 0);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    if (answer.size() < 2) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  done = true;
  for (auto& t : threads) t.join();
  std::sort(ms.begin(), ms.end());
  std::printf("local_logs of a full 2,000-line log, %d folders writing and polled, %zu answers: "
              "median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              folders, ms.size(), ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
  return 0;
}
