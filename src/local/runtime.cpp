/*
 * Finds the JavaScript runtime for deck folders by building an ordered list of candidate folders
 * from PATH, HOME and the nvm, Volta and fnm variables, ending with the managed Bun folder.
 * Repeats are dropped by comparing normalized path components, so the first occurrence wins. The
 * first executable bun, node and npm are then looked up in that list. choose_runtime picks among
 * them, and read_runtime_status and runtime_status_json turn that choice into the JSON that pages
 * receive.
 */
#include "local/runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "os/json.hpp"

namespace vuro::local {
namespace fs = std::filesystem;
namespace {

// A folder's parts for comparing: lexically normal, without the empty part a
// trailing "/" leaves and without "." parts; a leading "//" counts as "/".
std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> parts;
  // Trailing slashes and "." parts vanish, and the root becomes "/": "//usr/./bin/" gives "/",
  // "usr", "bin".
  for (const auto& part : path.lexically_normal()) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text.find_first_not_of('/') == std::string::npos) {
      parts.emplace_back("/");
      continue;
    }
    parts.push_back(text);
  }
  return parts;
}

// A value of the environment that names an absolute folder; nullopt otherwise.
std::optional<fs::path> absolute_var(const EnvReader& env, const char* name) {
  auto value = env(name);
  // A relative or empty HOME yields nothing, so the ~/.bun/bin and ~/.volta/bin candidates are
  // skipped rather than resolved against the working folder.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(*value);
}

bool regular_file_at(const fs::path& path) {
  struct stat st;
  // stat follows symbolic links, so a link to an executable counts; a dangling link or a folder
  // does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string_view json_name(RuntimeKind kind) { return kind == RuntimeKind::Bun ? "bun" : "node"; }

std::string_view display_name(RuntimeKind kind) { return kind == RuntimeKind::Bun ? "Bun" : "Node.js"; }

EnvReader process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

fs::path managed_bun_dir(const fs::path& data_dir) {
  return data_dir / "runtime" / ("bun-v" + std::string(kBunVersion));
}

std::vector<fs::path> split_path_var(std::string_view value) {
  std::vector<fs::path> dirs;
  while (true) {
    const size_t colon = value.find(':');
    const std::string_view entry = value.substr(0, colon);
    // A relative entry would name a different folder in every working folder.
    if (!entry.empty() && entry.front() == '/') dirs.emplace_back(std::string(entry));
    // The last entry is handled before this break: "a::/b:" gives the entries "a", "", "/b" and
    // "", and only "/b" is kept.
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return dirs;
}

std::vector<fs::path> dedupe_dirs(std::vector<fs::path> dirs) {
  std::vector<fs::path> kept;
  std::vector<std::vector<std::string>> seen;
  kept.reserve(dirs.size());
  for (auto& dir : dirs) {
    auto parts = parts_of(dir);
    bool repeat = false;
    // The first occurrence survives, so a folder already listed in PATH keeps its earlier place
    // ahead of the fixed folders appended later.
    for (const auto& earlier : seen) {
      if (earlier == parts) {
        repeat = true;
        break;
      }
    }
    if (repeat) continue;
    seen.push_back(std::move(parts));
    kept.push_back(std::move(dir));
  }
  return kept;
}

bool path_within(const fs::path& path, const fs::path& dir) {
  const auto inner = parts_of(path);
  const auto outer = parts_of(dir);
  // The comparison is by whole components, so "/optx/bun" is not within "/opt", while "/opt" is
  // within "/opt".
  if (outer.size() > inner.size()) return false;
  for (size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

std::vector<fs::path> candidate_dirs(const EnvReader& env, const fs::path& data_dir) {
  std::vector<fs::path> dirs;
  // Order is priority: PATH comes first so the user's own choice wins, and the managed Bun folder
  // comes last.
  if (auto path = env("PATH")) dirs = split_path_var(*path);
  const auto home = absolute_var(env, "HOME");
  if (home) dirs.push_back(*home / ".bun" / "bin");
  dirs.emplace_back("/usr/local/bin");
  dirs.emplace_back("/usr/bin");
  if (auto nvm = absolute_var(env, "NVM_BIN")) dirs.push_back(*nvm);
  if (home) dirs.push_back(*home / ".volta" / "bin");
  // fnm points this at the Node.js of the current shell; its programs lie in bin.
  if (auto fnm = absolute_var(env, "FNM_MULTISHELL_PATH")) {
    dirs.push_back(*fnm);
    dirs.push_back(*fnm / "bin");
  }
  dirs.push_back(managed_bun_dir(data_dir));
  return dedupe_dirs(std::move(dirs));
}

std::optional<fs::path> find_program(const std::vector<fs::path>& dirs, std::string_view name) {
  for (const auto& dir : dirs) {
    fs::path candidate = dir / std::string(name);
    // access checks execute permission for the real user, and the first folder that passes wins.
    if (regular_file_at(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Runtime node_runtime(const fs::path& node, const fs::path& npm) {
  Runtime runtime;
  runtime.program = node;
  runtime.extra_dirs = {node.parent_path()};
  runtime.npm = npm;
  runtime.kind = RuntimeKind::Node;
  runtime.managed = false;
  return runtime;
}

std::optional<Runtime> detect_runtime(const EnvReader& env, const fs::path& data_dir,
                                      const std::optional<fs::path>& folder) {
  return choose_runtime(candidate_dirs(env, data_dir), managed_bun_dir(data_dir), folder);
}

std::optional<Runtime> choose_runtime(const std::vector<fs::path>& dirs, const fs::path& managed_dir,
                                      const std::optional<fs::path>& folder) {
  const auto bun = find_program(dirs, "bun");
  const auto node = find_program(dirs, "node");
  std::optional<fs::path> npm;
  if (node) {
    // npm is sought first beside the chosen node so the two come from the same install; only then
    // is any candidate folder used.
    npm = find_program({node->parent_path()}, "npm");
    if (!npm) npm = find_program(dirs, "npm");
  }
  // A package-lock.json rule comes before the preference for Bun, but only when both node and npm
  // were found.
  if (folder && node && npm && regular_file_at(*folder / "package-lock.json")) return node_runtime(*node, *npm);
  if (bun) {
    Runtime runtime;
    runtime.program = *bun;
    runtime.extra_dirs = {bun->parent_path()};
    // node's folder is added too, so programs started under Bun can still find node on PATH.
    if (node) runtime.extra_dirs.push_back(node->parent_path());
    runtime.kind = RuntimeKind::Bun;
    // managed depends only on where bun was found, so a bun on PATH inside the managed folder also
    // counts as managed.
    runtime.managed = path_within(*bun, managed_dir);
    return runtime;
  }
  if (node && npm) return node_runtime(*node, *npm);
  return std::nullopt;
}

RuntimeStatus read_runtime_status(const EnvReader& env, const fs::path& data_dir) {
  RuntimeStatus status;
  // Without a folder the lockfile rule never applies, so the status shows the choice made for
  // folders without a package-lock.json.
  if (auto runtime = detect_runtime(env, data_dir, std::nullopt)) {
    status.kind = runtime->kind;
    status.path = runtime->program.string();
    status.managed = runtime->managed;
  }
  return status;
}

std::string runtime_status_json(const RuntimeStatus& status, bool can_install) {
  nlohmann::ordered_json json;
  // When no runtime was found, kind and path are written as JSON null.
  json["kind"] = status.kind ? nlohmann::ordered_json(std::string(json_name(*status.kind))) : nullptr;
  json["path"] = status.path ? nlohmann::ordered_json(*status.path) : nullptr;
  json["managed"] = status.managed;
  json["bunVersion"] = std::string(kBunVersion);
  json["canInstall"] = can_install;
  // A path that is not UTF-8 shows U+FFFD where it cannot be written.
  return os::dump_compact(json);
}

}  // namespace vuro::local
