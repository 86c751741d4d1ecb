#pragma once
// The outside programs deck folders run (package install, starter scaffolder,
// development server), described as plain values before anything starts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/runtime.hpp"
#include "os/result.hpp"

namespace vuro::local {

inline constexpr std::string_view kScaffolderPackage = "@ombri/create-deck@latest";
inline constexpr std::string_view kNoDevScript = "This deck has no dev script to run.";

struct RuntimeCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string path_var;         // PATH in the child: the runtime's folders first, then ours, deduplicated
  std::optional<uint16_t> port;  // development servers only; becomes the child's PORT

  friend bool operator==(const RuntimeCommand&, const RuntimeCommand&) = default;
};

// path_of_process is this process's PATH (nullopt when unset); tests pass their own.
[[nodiscard]] RuntimeCommand runtime_command(const std::vector<std::filesystem::path>& first,
                                             std::filesystem::path program, std::vector<std::string> args,
                                             std::optional<uint16_t> port,
                                             const std::optional<std::string>& path_of_process);
[[nodiscard]] RuntimeCommand install_command(const Runtime& runtime, const std::optional<std::string>& path_of_process);
[[nodiscard]] RuntimeCommand scaffold_command(const Runtime& runtime, std::string_view name,
                                              const std::optional<std::string>& path_of_process);
// The deck engine's own command when its package names one inside itself, else the
// folder's "dev" script; fails with kNoDevScript.
[[nodiscard]] Result<RuntimeCommand> dev_command(const Runtime& runtime, const std::filesystem::path& folder,
                                                 uint16_t port, const std::optional<std::string>& path_of_process);
// "bun install": the program's file name, then the arguments, unquoted.
[[nodiscard]] std::string command_line(const RuntimeCommand& command);

}  // namespace vuro::local
