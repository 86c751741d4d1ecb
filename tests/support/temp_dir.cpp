/*
 * Makes a unique folder with mkdtemp and removes its whole tree when the value dies or is
 * overwritten.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <utility>

namespace vuro::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the made path.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() { remove(); }

// Moves leave the source path empty, so only one value removes the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempDir::remove() noexcept {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
  path_.clear();
}

}  // namespace vuro::test
