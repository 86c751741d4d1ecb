/*
 * start_own_test forks and re-executes the running test binary with a gtest filter and an
 * environment variable set. It pipes the child's standard output back and reads it until a line
 * starts with the marker or the time limit passes. tell_and_wait is the child's half: it prints
 * its line and then sleeps until it is killed.
 */
#include "support/own_program.hpp"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace vuro::test {

OwnProgram start_own_test(const char* filter, const char* env, std::string_view marker, std::chrono::seconds limit) {
  OwnProgram own;
  int out[2];
  // If the pipe fails, the result has pid -1 and empty text. A failed fork likewise leaves pid at
  // -1, and the read loop is then skipped.
  if (::pipe(out) != 0) return own;
  const std::string filter_arg = std::string("--gtest_filter=") + filter;
  own.pid = ::fork();
  // In the child, stdout goes into the pipe. If execl returns, the child leaves with status 127.
  if (own.pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv(env, "1", 1);
    ::execl("/proc/self/exe", "unit_tests", "--gtest_also_run_disabled_tests", filter_arg.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Only whole lines are searched, so a marker line counts only once its '\n' has arrived.
  auto complete = [&] {
    for (size_t at = 0;;) {
      const size_t end = own.text.find('\n', at);
      if (end == std::string::npos) return false;
      if (std::string_view(own.text).substr(at, end - at).starts_with(marker)) return true;
      at = end + 1;
    }
  };
  char buffer[4096];
  while (own.pid > 0 && !complete()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // Reading stops on the deadline or a poll failure, and below on end of file or a read error.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    own.text.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  return own;
}

void tell_and_wait(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // stdout into a pipe is buffered, so without the flush the line could stay unsent while the
  // process sleeps.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(300));
}

}  // namespace vuro::test
