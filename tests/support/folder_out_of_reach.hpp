#pragma once
// Folders nobody can write in, root included: tests run as root, where
// permissions stop nothing.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vuro::test {

// The folder is moved aside and a regular file stands in its place: creating or
// reading anything in it fails with "Not a directory.".
class FolderOutOfReach {
 public:
  explicit FolderOutOfReach(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::rename(folder_, aside());
    std::ofstream(folder_) << "not a folder";
  }
  // Puts the folder back as it was.
  ~FolderOutOfReach() { restore(); }
  FolderOutOfReach(const FolderOutOfReach&) = delete;
  FolderOutOfReach& operator=(const FolderOutOfReach&) = delete;

  void restore() {
    if (restored_) return;
    restored_ = true;
    std::error_code ec;
    std::filesystem::remove(folder_, ec);
    std::filesystem::rename(aside(), folder_, ec);
    EXPECT_FALSE(ec) << "couldn't put " << folder_ << " back: " << ec.message();
  }

 private:
  [[nodiscard]] std::filesystem::path aside() const { return folder_.string() + ".aside"; }
  std::filesystem::path folder_;
  bool restored_ = false;
};

// The folder made immutable: what is in it still reads, but nothing new can be
// made in it ("Operation not permitted."). Not every file system can; check made().
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::filesystem::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    made_ = set(FS_IMMUTABLE_FL);
  }
  ~ImmutableFolder() {
    if (made_) {
      EXPECT_TRUE(set(0)) << "the folder stays immutable";
    }
    if (fd_ >= 0) ::close(fd_);
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;

  [[nodiscard]] bool made() const { return made_; }

 private:
  bool set(int flag) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = (flags & ~FS_IMMUTABLE_FL) | flag;
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  int fd_;
  bool made_ = false;
};

}  // namespace vuro::test
