#pragma once
// A test run in a program of its own, for what only a process that dies shows
// (what it leaves behind after SIGKILL).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace vuro::test {

// A test of this test program running in a process of its own.
struct OwnProgram {
  pid_t pid = -1;
  std::string text;  // its standard output up to the end of the first line starting with the marker
};

// Runs the DISABLED_ test `filter` (it skips unless `env` is set, which this
// sets for it) and reads its output until a line starts with `marker`, at most
// `limit`; the caller ends and collects the process.
[[nodiscard]] OwnProgram start_own_test(const char* filter, const char* env, std::string_view marker,
                                        std::chrono::seconds limit);

// The own test's side: prints the line (starting with the marker) for the test
// that started it, then waits to be killed.
void tell_and_wait(const std::string& line);

}  // namespace vuro::test
