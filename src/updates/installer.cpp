#include "updates/installer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/log.hpp"
#include "os/strings.hpp"
#include "os/system_error.hpp"
#include "os/zip.hpp"

namespace vuro::updates {
namespace fs = std::filesystem;
using os::Fd;
namespace {

// A disk failure: the system's reason for the user, the path for the log.
Error disk_error(std::string_view doing, const fs::path& path, int err) {
  std::string words = os::errno_words(err);
  if (!words.empty()) words[0] = os::ascii_lower(words[0]);
  return os::path_error("couldn't " + std::string(doing) + " (" + words + ").", "couldn't " + std::string(doing), path,
                        err);
}

Error unsafe(std::string_view why) { return fail("the update package " + std::string(why)); }

// The archive's fault in the update's words.
Error unsafe(const os::ZipError& error) { return unsafe(std::string(error.phrase()) + "."); }

Result<void> make_folders(const fs::path& root, std::string_view name) {
  fs::path at = root;
  for (const auto& part : fs::path(name)) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return disk_error("make a folder", at, errno);
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return unsafe("is damaged.");
  }
  return {};
}

Result<void> write_entry(const os::ZipArchive& zip, const os::ZipEntry& e, const fs::path& path) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.executable ? 0755 : 0644));
  if (out.get() < 0) return disk_error("write the new program", path, errno);
  int err = 0;
  auto read = zip.read(e, [&](std::string_view chunk) { return os::write_all(out.get(), chunk, err); });
  if (read && read->fault == os::ZipFault::Stopped) return disk_error("write the new program", path, err);
  if (read) return unsafe(*read);
  // umask may have narrowed the mode; the package decides it.
  if (::fchmod(out.get(), e.executable ? 0755 : 0644) != 0 || ::fsync(out.get()) != 0) {
    return disk_error("write the new program", path, errno);
  }
  if (out.close() != 0) return disk_error("write the new program", path, errno);
  return {};
}

void sync_folder(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

// The names an install gives its folders beside the program: mkdtemp's six
// letters and digits after ".<program folder>.new-" (the new program, and after
// the swap the old one) or ".old-" (the old program, without an atomic swap).
std::string staging_name(const fs::path& program_dir, std::string_view kind) {
  return "." + program_dir.filename().string() + "." + std::string(kind) + "-XXXXXX";
}

bool is_staging_name(std::string_view name, const fs::path& program_dir) {
  const std::string prefix = "." + program_dir.filename().string() + ".";
  if (name.size() != prefix.size() + 10 || !name.starts_with(prefix)) return false;
  const std::string_view kind = name.substr(prefix.size(), 4);
  if (kind != "new-" && kind != "old-") return false;
  for (char c : name.substr(prefix.size() + 4)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Locks the folder that holds the program (flock, released when the descriptor
// closes): held by an install from start to end, and taken by the clean-up before
// it removes anything, so it never removes a folder an install is filling, in this
// process or another. -1 when it could not be taken (without wait: it is held).
int lock_folder(const fs::path& folder, bool wait) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = 0;
  do {
    rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool plain_file_holding(const fs::path& path, std::string_view expected) {
  auto text = os::read_file(path, 4096, os::Links::refuse);
  if (!text) return false;
  return os::trim_end(*text, "\n\r ") == expected;
}

}  // namespace

FolderInstaller::FolderInstaller(fs::path program_dir, PackageLimits limits, bool system_package)
    : dir_(std::move(program_dir)), limits_(limits), system_package_(system_package) {}

FolderInstaller FolderInstaller::for_running_program(bool system_package) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return FolderInstaller(ec ? fs::path() : exe.parent_path(), {}, system_package);
}

std::optional<std::string> FolderInstaller::unavailable() const {
  if (system_package_) return std::string(kSystemPackageSentence);
  if (dir_.empty() || !dir_.is_absolute()) return "Ombri Vuro couldn't find its own folder, so it can't update itself.";
  if (!plain_file_holding(dir_ / kMarkerFile, kBundleType)) {
    return "This copy of Ombri Vuro doesn't update itself; update it the way it was installed.";
  }
  if (::access(dir_.c_str(), W_OK) != 0 || ::access(dir_.parent_path().c_str(), W_OK) != 0) {
    return "Ombri Vuro can't replace itself where it is installed; update it the way it was installed.";
  }
  return std::nullopt;
}

Result<void> FolderInstaller::unpack(std::string_view zip_bytes, const fs::path& into, const PackageLimits& limits) {
  auto opened = os::ZipArchive::open(zip_bytes);
  if (auto* error = std::get_if<os::ZipError>(&opened)) return unsafe(*error);
  const auto& zip = std::get<os::ZipArchive>(opened);
  auto listed = zip.entries({limits.max_entries, limits.max_unpacked_bytes});
  if (auto* error = std::get_if<os::ZipError>(&listed)) return unsafe(*error);
  for (const os::ZipEntry& e : std::get<std::vector<os::ZipEntry>>(listed)) {
    if (e.folder) {
      if (auto made = make_folders(into, e.name); !made) return made;
      continue;
    }
    const fs::path path = into / e.name;
    if (auto parent = fs::path(e.name).parent_path(); !parent.empty()) {
      if (auto made = make_folders(into, parent.string()); !made) return made;
    }
    if (auto written = write_entry(zip, e, path); !written) return written;
  }
  return {};
}

void FolderInstaller::clear_leftovers() {
  if (unavailable()) return;
  const fs::path parent = dir_.parent_path();
  Fd lock(lock_folder(parent, /*wait=*/false));
  if (lock.get() < 0) return;  // an install is running (or the folder can't be read)
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_staging_name(path.filename().string(), dir_)) continue;
    struct stat st;
    // Only a real folder of this user: a link is never followed, nor removed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code removed;
    fs::remove_all(path, removed);  // removes links inside as links
    log::deck("removed " + path.string() + ", left by an update that was cut short" +
              (removed ? " (not all of it: " + removed.message() + ")" : ""));
  }
}

Result<void> FolderInstaller::install(const VerifiedBundle& bundle) {
  if (auto why = unavailable()) return fail(*why);
  const fs::path parent = dir_.parent_path();
  // Held to the end, so no clean-up at another start removes what this install makes.
  Fd lock(lock_folder(parent, /*wait=*/true));
  std::string pattern = (parent / staging_name(dir_, "new")).string();
  if (!::mkdtemp(pattern.data())) return disk_error("make room for the new program", parent, errno);
  const fs::path fresh = pattern;
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(fresh, ec);
  };

  auto unpacked = unpack(bundle.bytes(), fresh, limits_);
  if (unpacked) {
    struct stat st;
    if (::access((fresh / kProgramFile).c_str(), X_OK) != 0 || ::lstat((fresh / kProgramFile).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      unpacked = unsafe("has no program in it.");
    } else if (!plain_file_holding(fresh / kMarkerFile, kBundleType)) {
      // Without the marker the new copy could never update itself again.
      unpacked = unsafe("doesn't say how it updates.");
    }
  }
  if (!unpacked) {
    discard();
    return unpacked;
  }
  struct stat old_dir;
  const mode_t mode = ::stat(dir_.c_str(), &old_dir) == 0 ? (old_dir.st_mode & 07777) : 0755;
  if (::chmod(fresh.c_str(), mode) != 0) {
    const int err = errno;
    discard();
    return disk_error("make room for the new program", fresh, err);
  }
  sync_folder(fresh);

  // One atomic exchange: the folder's path names the old program or the new, never neither.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir_.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      const int err = errno;
      discard();
      return disk_error("put the new program in place", dir_, err);
    }
    // A file system without the exchange: two renames, put back on failure.
    std::string aside = (parent / staging_name(dir_, "old")).string();
    if (!::mkdtemp(aside.data()) || ::rename(dir_.c_str(), aside.c_str()) != 0) {
      const int err = errno;
      std::error_code ec;
      fs::remove(aside, ec);
      discard();
      return disk_error("put the new program in place", dir_, err);
    }
    if (::rename(fresh.c_str(), dir_.c_str()) != 0) {
      const int err = errno;
      (void)::rename(aside.c_str(), dir_.c_str());
      discard();
      return disk_error("put the new program in place", dir_, err);
    }
    sync_folder(parent);
    std::error_code ec;
    fs::remove_all(aside, ec);
    return {};
  }
  sync_folder(parent);
  discard();  // now the old program's files
  return {};
}

}  // namespace vuro::updates
