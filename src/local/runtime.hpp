#pragma once
// Finding the JavaScript runtime that installs, scaffolds and serves deck
// folders: Bun, or Node.js with npm. Nothing is cached; every call reads the
// environment and the disk anew, and no candidate is ever started.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vuro::local {

// The managed Bun's release; names its folder and is reported to pages.
inline constexpr std::string_view kBunVersion = "1.4.3";

enum class RuntimeKind : unsigned char { Bun, Node };

// "bun" / "node" (JSON) and "Bun" / "Node.js" (people).
[[nodiscard]] std::string_view json_name(RuntimeKind kind);
[[nodiscard]] std::string_view display_name(RuntimeKind kind);

// The chosen runtime, a plain value.
struct Runtime {
  std::filesystem::path program;                 // bun or node
  std::vector<std::filesystem::path> extra_dirs;  // put in front of PATH for its children
  std::optional<std::filesystem::path> npm;      // exactly for Node
  RuntimeKind kind = RuntimeKind::Bun;
  bool managed = false;  // program lies in the managed Bun folder

  friend bool operator==(const Runtime&, const Runtime&) = default;
};

// What detection reads of the process environment; tests pass their own.
// Returns nullopt for a variable that is not set.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
// The real environment (getenv).
[[nodiscard]] EnvReader process_env();

// <data_dir>/runtime/bun-v1.4.3 (not created here).
[[nodiscard]] std::filesystem::path managed_bun_dir(const std::filesystem::path& data_dir);

// PATH split at ":"; empty and relative entries name no folder and are skipped.
[[nodiscard]] std::vector<std::filesystem::path> split_path_var(std::string_view value);
// The list without repeats (first one stays), comparing lexically normal forms
// ("a//b/./" equals "a/b"); case matters.
[[nodiscard]] std::vector<std::filesystem::path> dedupe_dirs(std::vector<std::filesystem::path> dirs);
// Whether path lies inside (or is) dir, component-wise on the normal forms.
[[nodiscard]] bool path_within(const std::filesystem::path& path, const std::filesystem::path& dir);
// The candidate folders in order: PATH, the usual install folders of Bun,
// Node.js, nvm, Volta and fnm, then the managed Bun folder last; deduplicated.
[[nodiscard]] std::vector<std::filesystem::path> candidate_dirs(const EnvReader& env,
                                                              const std::filesystem::path& data_dir);
// The first folder holding an executable regular file of that name (links followed).
[[nodiscard]] std::optional<std::filesystem::path> find_program(const std::vector<std::filesystem::path>& dirs,
                                                                std::string_view name);
[[nodiscard]] Runtime node_runtime(const std::filesystem::path& node, const std::filesystem::path& npm);
// The choice among the given candidate folders (detect_runtime's second half;
// tests pass their own folders).
[[nodiscard]] std::optional<Runtime> choose_runtime(const std::vector<std::filesystem::path>& dirs,
                                                    const std::filesystem::path& managed_dir,
                                                    const std::optional<std::filesystem::path>& folder);
// Chooses Bun or Node.js; a folder keeping package-lock.json runs with Node.js when node and npm exist.
[[nodiscard]] std::optional<Runtime> detect_runtime(const EnvReader& env, const std::filesystem::path& data_dir,
                                                    const std::optional<std::filesystem::path>& folder);

// The answer of runtime_status and runtime_install_bun.
struct RuntimeStatus {
  std::optional<RuntimeKind> kind;
  std::optional<std::string> path;
  bool managed = false;
};
[[nodiscard]] RuntimeStatus read_runtime_status(const EnvReader& env, const std::filesystem::path& data_dir);
// {"kind":…,"path":…,"managed":…,"bunVersion":"1.4.3","canInstall":…} in that key order.
[[nodiscard]] std::string runtime_status_json(const RuntimeStatus& status, bool can_install);

}  // namespace vuro::local
