#pragma once
// Private temporary folders for tests.

#include <filesystem>
#include <string>

namespace vuro::test {

// A fresh folder (mode 0700) under the system's temporary folder, named stem-XXXXXX, removed with
// everything in it when the value goes, so a failed assertion leaves nothing behind. The path is
// empty when the folder could not be made; a default value holds no folder.
class TempDir {
 public:
  TempDir() = default;
  explicit TempDir(const std::string& stem);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace vuro::test
