#pragma once
// Making this program the desktop's handler of "ombri-deck:" links: a desktop
// entry in the user's applications folder that names the scheme, set as the
// scheme's default with xdg-mime. Both the folder and the command runner are
// given, so tests never touch the real user's desktop.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "os/result.hpp"

namespace vuro::signin {

// The entry's file name in the applications folder.
inline constexpr std::string_view kHandlerEntry = "io.ombri.vuro-url-handler.desktop";
// The type under which desktops look the scheme's handler up.
inline constexpr std::string_view kSchemeType = "x-scheme-handler/ombri-deck";

// Runs a command by argument vector (never a shell) and answers its exit status.
using CommandRunner = std::function<Result<int>(const std::vector<std::string>& argv)>;

struct Registration {
  std::filesystem::path applications;  // $XDG_DATA_HOME/applications
  std::filesystem::path executable;    // what the entry starts, with the link as its one argument
  CommandRunner run;
};

// The real registration: the user's applications folder, this program, os::run_and_wait.
// Error when the user has no data folder.
[[nodiscard]] Result<Registration> user_registration();

// The entry's text: hidden from menus, "Exec=<executable> %u".
// Error when the path cannot stand in an entry (a line break in it).
[[nodiscard]] Result<std::string> handler_entry(const std::filesystem::path& executable);

// Writes the entry and makes it the scheme's default. The error's message is the
// reason, for the line "[deck] could not register ombri-deck:// (...)".
[[nodiscard]] Result<void> register_scheme(const Registration& registration);

}  // namespace vuro::signin
