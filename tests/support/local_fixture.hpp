#pragma once
// Deck folder fixtures: copies of the fixture decks, the npm test tools (Vite,
// Bun), executables written for a test, and an environment of the test's own.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "local/runtime.hpp"

namespace vuro::test {

inline std::filesystem::path fixtures_dir() { return VURO_TEST_FIXTURES; }
// The folder of the test tools' commands (vite, bun), installed by scripts/deps test.
inline std::filesystem::path tools_bin() { return fixtures_dir() / "local/tools/node_modules/.bin"; }
inline bool have_tools() { return std::filesystem::exists(tools_bin() / "vite") && std::filesystem::exists(tools_bin() / "bun"); }

// Copies tests/fixtures/local/<name> to dir/<name> and answers the copy's path.
inline std::filesystem::path copy_fixture(const std::string& name, const std::filesystem::path& dir) {
  auto to = dir / name;
  std::filesystem::copy(fixtures_dir() / "local" / name, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  return to;
}

// Writes an executable file.
inline void write_executable(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
  ::chmod(file.c_str(), 0755);
}

// An environment of the test's own: the given variables, nothing inherited.
inline local::EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace vuro::test
