#pragma once
// The program's own options, decided from its arguments before anything starts:
// --help and --version answer and end the program, any other argument that
// starts with "-" is refused, "--" ends the options, and everything else (an
// ombri-deck: link) goes on to the program.

#include <optional>
#include <string>
#include <vector>

namespace vuro::app {

// How a start ends before the program runs.
struct EarlyExit {
  int status = 0;          // 0 after --help and --version, 2 for a refused option
  std::string text;        // what to print, without the final line break
  bool to_stderr = false;  // a refusal goes to standard error
};

// args[0] is the program. The first of --help, --version and an unknown option
// before any "--" decides; nullopt: none is there and the program starts. An
// unknown option is named up to its "=": what follows may be a secret.
[[nodiscard]] std::optional<EarlyExit> early_exit(const std::vector<std::string>& args);

// The arguments the program goes on with (args[0] the program): the first "--"
// left out, so that "ombri-vuro -- LINK" takes the link and what follows it is
// never an option.
[[nodiscard]] std::vector<std::string> program_arguments(std::vector<std::string> args);

// The log line for a start's arguments (args[0] the program) when none of them is
// taken as its link, so that a start given something else says it was ignored;
// none without arguments. Each is named by its kind and length only (the scheme of
// one that reads as an address), never by its text: a sign-in link carries a code.
[[nodiscard]] std::optional<std::string> ignored_arguments(const std::vector<std::string>& args);

}  // namespace vuro::app
