#pragma once
// Child processes: started by argument vector (never a shell), in a process group
// of their own, reaped by the program.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "os/result.hpp"

namespace vuro::os {

// Starts argv[0] (looked up on PATH when it has no '/') with the given arguments,
// does not wait for it, and reaps it in the background. Error when it cannot start.
[[nodiscard]] Result<void> spawn_detached(const std::vector<std::string>& argv);

// Starts argv like spawn_detached and waits for it: its exit status (128 plus
// the signal when a signal ended it). Error when it cannot start.
[[nodiscard]] Result<int> run_and_wait(const std::vector<std::string>& argv);

// Starts argv like spawn_detached and waits at most `bound` for it: its exit
// status (as run_and_wait), or nullopt when it still runs then (it is reaped in the
// background). Error when it cannot start.
[[nodiscard]] Result<std::optional<int>> run_and_wait_for(const std::vector<std::string>& argv,
                                                          std::chrono::milliseconds bound);

// Hands a URL or folder to the desktop's handler: `xdg-open <target>` as one argument.
[[nodiscard]] Result<void> open_with_system(const std::string& target);

}  // namespace vuro::os
