#pragma once
// What the runtime tests share: a private folder holding fake programs, and
// an environment given as a table instead of the process's own.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "local/runtime.hpp"
#include "support/temp_dir.hpp"

namespace vuro::test {

// Reads the variables from the table; absent ones are not set.
inline local::EnvReader fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class RuntimeFixture : public ::testing::Test {
 protected:
  // Declared first so it goes last, after whatever the test left in it.
  test::TempDir temp_dir_{"vuro-runtime"};
  void SetUp() override {
    root_ = temp_dir_.path();
    ASSERT_FALSE(root_.empty());
  }

  // A folder below the private one, made with its parents.
  std::filesystem::path dir(const std::string& name) const {
    auto path = root_ / name;
    std::filesystem::create_directories(path);
    return path;
  }
  // A file with the given mode (0755: a program).
  static std::filesystem::path file(const std::filesystem::path& at, const std::string& text = "#!/bin/sh\n",
                                    unsigned mode = 0755) {
    std::filesystem::create_directories(at.parent_path());
    std::ofstream(at) << text;
    ::chmod(at.c_str(), mode);
    return at;
  }
  std::filesystem::path root_;
};

}  // namespace vuro::test
