#pragma once
// Showing a deck folder in the desktop's file manager (xdg-open on the folder).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::local {

// How long a reveal waits for xdg-open to end. One that finds no file manager, or
// whose file manager fails, ends within it; one still running then is showing the
// folder (some desktops' xdg-open stays until the file manager closes).
inline constexpr std::chrono::milliseconds REVEAL_WAIT{2000};

// The answer of a reveal that never launched: a later hand-off from the main
// window (another reveal, the sign-in's page) took its turn at the gate.
inline constexpr std::string_view kRevealSuperseded =
    "The folder wasn't shown: something asked for just after it was opened instead.";

// What xdg-open's end means for a reveal: status 0, or still running (nullopt),
// is the folder shown; any other status is its sentence.
[[nodiscard]] Result<void> reveal_outcome(std::optional<int> exit_status);

// Shows folder with `program` (xdg-open; tests give a script) as its one argument
// and waits at most `wait` for it to end. Blocks: never on the main thread.
[[nodiscard]] Result<void> reveal_folder(const std::string& folder, const std::string& program = "xdg-open",
                                         std::chrono::milliseconds wait = REVEAL_WAIT);

}  // namespace vuro::local
