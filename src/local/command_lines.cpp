/*
 * Builds the commands a deck folder runs (package install, scaffolding, the development server) as
 * RuntimeCommand values holding a program, its argument vector, a PATH value and an optional port.
 * Every builder ends in runtime_command, which puts the runtime's extra folders ahead of the
 * process's PATH. dev_command prefers the engine's command file from the installed package and
 * falls back to the folder's own dev script. npm is used when the runtime is Node and names one;
 * otherwise the runtime's program takes the subcommand.
 */
#include "local/command_lines.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "os/files.hpp"
#include "os/json.hpp"

namespace vuro::local {
namespace fs = std::filesystem;
namespace {

// The key looked up when the package's "bin" is an object; a "bin" that is a string is taken as
// the command itself.
constexpr std::string_view kEngineBinKey = "ombri-deck";
constexpr std::string_view kLoopbackHost = "127.0.0.1";
// A package.json larger than this is no package description.
constexpr size_t kPackageJsonLimit = size_t{4} << 20;

// nullopt when the file can't be read within the limit, doesn't parse, or is valid JSON but not an
// object (a top-level array, say).
std::optional<nlohmann::json> read_package_json(const fs::path& path) {
  auto text = os::read_file(path, kPackageJsonLimit);
  if (!text) return std::nullopt;
  auto json = os::parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  return std::move(json.value());
}

// The engine's command file inside its package, canonical; nullopt when the
// package names none that exists inside it.
std::optional<fs::path> engine_command(const fs::path& folder) {
  const fs::path package = folder / "node_modules" / "@ombri" / "vuro";
  const auto json = read_package_json(package / "package.json");
  if (!json) return std::nullopt;
  const auto bin = json->find("bin");
  if (bin == json->end()) return std::nullopt;
  const nlohmann::json* command = nullptr;
  if (bin->is_string()) {
    command = &*bin;
  } else if (bin->is_object()) {
    const auto entry = bin->find(std::string(kEngineBinKey));
    if (entry != bin->end() && entry->is_string()) command = &*entry;
  }
  if (!command) return std::nullopt;
  std::error_code ec;
  // canonical fails on a missing file, so a "bin" naming nothing returns nullopt here.
  const fs::path file = fs::canonical(package / command->get<std::string>(), ec);
  if (ec) return std::nullopt;
  const fs::path root = fs::canonical(package, ec);
  if (ec) return std::nullopt;
  // Links are resolved, so a command that leads out of the package by "..", an
  // absolute path or a link is refused here; so is one naming a folder.
  struct stat st;
  if (!path_within(file, root) || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file;
}

// Only the presence of scripts.dev counts; its value is never checked.
bool has_dev_script(const fs::path& folder) {
  const auto json = read_package_json(folder / "package.json");
  if (!json) return false;
  const auto scripts = json->find("scripts");
  return scripts != json->end() && scripts->is_object() && scripts->contains("dev");
}

std::vector<std::string> server_args(std::vector<std::string> args, uint16_t port) {
  args.emplace_back("--port");
  args.push_back(std::to_string(port));
  args.emplace_back("--host");
  args.emplace_back(kLoopbackHost);
  args.emplace_back("--strictPort");
  return args;
}

bool runs_npm(const Runtime& runtime) { return runtime.kind == RuntimeKind::Node && runtime.npm.has_value(); }

}  // namespace

RuntimeCommand runtime_command(const std::vector<fs::path>& first, fs::path program, std::vector<std::string> args,
                               std::optional<uint16_t> port, const std::optional<std::string>& path_of_process) {
  // The given folders come first, so their programs are found before those on the process's PATH.
  std::vector<fs::path> dirs = first;
  if (path_of_process) {
    for (auto& dir : split_path_var(*path_of_process)) dirs.push_back(std::move(dir));
  }
  // Deduplication runs over the merged list, so a folder in both sources keeps only one place.
  dirs = dedupe_dirs(std::move(dirs));
  std::string path_var;
  for (const auto& dir : dirs) {
    const std::string& text = dir.native();
    // PATH has no quoting: a folder whose name holds ':' cannot be listed.
    if (text.empty() || text.find(':') != std::string::npos) continue;
    if (!path_var.empty()) path_var += ':';
    path_var += text;
  }
  return RuntimeCommand{std::move(program), std::move(args), std::move(path_var), port};
}

RuntimeCommand install_command(const Runtime& runtime, const std::optional<std::string>& path_of_process) {
  if (runs_npm(runtime)) {
    return runtime_command(runtime.extra_dirs, *runtime.npm, {"install", "--no-audit", "--no-fund"}, std::nullopt,
                           path_of_process);
  }
  return runtime_command(runtime.extra_dirs, runtime.program, {"install"}, std::nullopt, path_of_process);
}

RuntimeCommand scaffold_command(const Runtime& runtime, std::string_view name,
                                const std::optional<std::string>& path_of_process) {
  if (runs_npm(runtime)) {
    // npx ships beside npm; a missing one fails when it is started.
    return runtime_command(runtime.extra_dirs, runtime.npm->parent_path() / "npx",
                           {"--yes", std::string(kScaffolderPackage), std::string(name)}, std::nullopt,
                           path_of_process);
  }
  return runtime_command(runtime.extra_dirs, runtime.program, {"x", std::string(kScaffolderPackage), std::string(name)},
                         std::nullopt, path_of_process);
}

Result<RuntimeCommand> dev_command(const Runtime& runtime, const fs::path& folder, uint16_t port,
                                   const std::optional<std::string>& path_of_process) {
  // The engine's file runs under the runtime's program directly, with no script or package manager
  // in between.
  if (auto command = engine_command(folder)) {
    return runtime_command(runtime.extra_dirs, runtime.program, server_args({command->string(), "dev"}, port), port,
                           path_of_process);
  }
  // Reached only when no engine command exists inside the folder's packages.
  if (!has_dev_script(folder)) return fail(std::string(kNoDevScript));
  if (runs_npm(runtime)) {
    return runtime_command(runtime.extra_dirs, *runtime.npm, server_args({"run", "dev", "--"}, port), port,
                           path_of_process);
  }
  return runtime_command(runtime.extra_dirs, runtime.program, server_args({"run", "dev"}, port), port,
                         path_of_process);
}

// Only the program's file name, joined to the arguments by single spaces and unquoted, for
// messages: /usr/bin/npm with install gives "npm install".
std::string command_line(const RuntimeCommand& command) {
  std::string line = command.program.filename().string();
  for (const auto& arg : command.args) {
    line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace vuro::local
