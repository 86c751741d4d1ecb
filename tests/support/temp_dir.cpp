#include "support/temp_dir.hpp"

#include <stdlib.h>

namespace vuro::test {

namespace fs = std::filesystem;

fs::path make_temp_dir(const std::string& stem) {
  std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void remove_temp_dir(const fs::path& dir) {
  std::error_code ec;
  if (!dir.empty()) fs::remove_all(dir, ec);
}

}  // namespace vuro::test
