#pragma once
// Private temporary folders for tests.

#include <filesystem>
#include <string>

namespace vuro::test {

// A fresh folder (mode 0700) under the system's temporary folder, named stem-XXXXXX; empty on failure.
[[nodiscard]] std::filesystem::path make_temp_dir(const std::string& stem);

// Removes the folder and everything in it; an empty path does nothing.
void remove_temp_dir(const std::filesystem::path& dir);

}  // namespace vuro::test
