#include "os/files.hpp"

#include "os/fd.hpp"
#include "os/system_error.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace vuro::os {
namespace fs = std::filesystem;
namespace {

std::string reason(int err) { return errno_words(err); }

// The system's reason as a sentence: "No space left on device."
std::string sentence(int err) { return reason(err) + "."; }

// The temporary files write_file_atomic is writing in this process, so that
// removing stale ones never takes one of them, known by device and inode
// whatever path names them. An inode freed by a rename over the file may be
// reused before its write has ended, hence a multiset. Never freed: writes may
// still run on other threads as the process ends.
using FileId = std::pair<dev_t, ino_t>;
struct Writing {
  std::mutex mutex;
  std::multiset<FileId> files;
};
Writing& writing() {
  static auto* const writes = new Writing;
  return *writes;
}

// Takes a temporary file out of writing() when its write ends.
struct WriteInFlight {
  std::optional<FileId> file;
  ~WriteInFlight() {
    if (!file) return;
    std::lock_guard lock(writing().mutex);
    writing().files.erase(writing().files.find(*file));
  }
};

bool mkstemp_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// An environment variable that names an absolute path, or nothing.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') return fs::path(found->pw_dir);
  return std::nullopt;
}

// Creates dir and its missing parents (mode 0700 for each folder made here), then
// insists that dir is a folder owned by this user and closed to everyone else.
// The error is the reason only ("<path> belongs to another user.").
Result<void> ensure_private_dir(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    struct stat existing {};
    if (::stat(partial.c_str(), &existing) == 0) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("couldn't create " + partial.string() + " (" + reason(errno) + ").");
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(dir.string() + ": " + reason(errno) + ".");
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a folder.");
  if (st.st_uid != ::geteuid()) return fail(dir.string() + " belongs to another user.");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail("couldn't make " + dir.string() + " private (" + reason(errno) + ").");
  }
  return {};
}

}  // namespace

Result<std::string> read_file(const fs::path& path, size_t max_bytes, Links links) {
  auto failed = [&](const std::string& why) { return fail(why, "Couldn't read " + path.string() + ": " + why); };
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It changes nothing for
  // the regular files that are all this reads.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) {
    if (errno == ELOOP && links == Links::refuse) return failed("It is a symbolic link.");
    return failed(sentence(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(sentence(errno));
  if (!S_ISREG(st.st_mode)) return failed("It isn't a regular file.");
  const std::string too_large = "It is larger than " + std::to_string(max_bytes) + " bytes.";
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return failed(too_large);

  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(sentence(errno));
    }
    if (n == 0) break;
    // The file can grow while it is read.
    if (static_cast<size_t>(n) > max_bytes - text.size()) return failed(too_large);
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  // A name of its own for every write: another writer of the same file (another
  // thread, another process) never unlinks or renames this one's bytes.
  std::string name = path.string() + ".tmp-XXXXXX";
  Fd fd;
  int made_err = 0;
  WriteInFlight in_flight;  // goes after the temporary file is renamed or unlinked
  {
    // Made and listed at once: a file of this name on disk that is not listed is stale.
    std::lock_guard lock(writing().mutex);
    fd.reset(::mkostemp(name.data(), O_CLOEXEC));
    made_err = errno;
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0) {
      in_flight.file = FileId{st.st_dev, st.st_ino};
      writing().files.insert(*in_flight.file);
    } else if (fd.get() >= 0) {
      made_err = errno;
    }
  }
  const fs::path tmp = fd.get() >= 0 ? fs::path(name) : fs::path();
  auto failed = [&](std::string_view verb, int err) {
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return fail(sentence(err), "Couldn't " + std::string(verb) + " " + path.string() + ": " + sentence(err));
  };
  // mkostemp makes a fresh file of mode 0600 (O_EXCL), so the bytes never go through a link.
  if (!in_flight.file) return failed("write", made_err);
  int err = 0;
  if (!write_all(fd.get(), bytes, err)) return failed("write", err);
  if (::fsync(fd.get()) != 0) return failed("write", errno);
  if (fd.close() != 0) return failed("write", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("replace", errno);

  // Make the rename itself durable. The new text is in place whatever this answers.
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

bool is_atomic_temporary(std::string_view name, std::initializer_list<std::string_view> files) {
  constexpr std::string_view kInfix = ".tmp-";
  constexpr size_t kRandom = 6;  // mkostemp's XXXXXX
  if (name.size() < kInfix.size() + kRandom) return false;
  const std::string_view random = name.substr(name.size() - kRandom);
  const std::string_view file = name.substr(0, name.size() - kRandom - kInfix.size());
  if (name.substr(file.size(), kInfix.size()) != kInfix) return false;
  if (!std::all_of(random.begin(), random.end(), mkstemp_letter)) return false;
  return std::find(files.begin(), files.end(), file) != files.end();
}

std::vector<fs::path> remove_stale_temporaries(const fs::path& folder, std::initializer_list<std::string_view> files) {
  std::vector<fs::path> removed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_atomic_temporary(path.filename().native(), files)) continue;
    std::lock_guard lock(writing().mutex);
    struct stat st {};
    // Only what the writer makes: a regular file of this user, never through a link.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (writing().files.count(FileId{st.st_dev, st.st_ino}) > 0) continue;  // a write under way
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

std::optional<fs::path> xdg_home(XdgHome which) {
  struct Rule {
    const char* variable;
    const char* under_home;
  };
  static constexpr Rule kRules[] = {
      {"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"}, {"XDG_CACHE_HOME", ".cache"}};
  const Rule& rule = kRules[static_cast<int>(which)];
  if (auto base = absolute_env(rule.variable)) return base;
  if (auto home = home_dir()) return *home / rule.under_home;
  return std::nullopt;
}

namespace {

// identifier's private folder under base; what names its contents in the sentence ("data").
Result<fs::path> private_app_dir(const std::optional<fs::path>& base, std::string_view identifier,
                                 std::string_view what) {
  const std::string lead = "Couldn't find a private folder for Ombri Vuro's " + std::string(what) + ": ";
  if (!base) return fail(lead + "no home folder is set for this user.");
  fs::path dir = *base / std::string(identifier);
  if (auto made = ensure_private_dir(dir); !made) return fail(lead + made.message());
  return dir;
}

}  // namespace

Result<fs::path> app_data_dir(std::string_view identifier) { return private_app_dir(data_home(), identifier, "data"); }

Result<fs::path> app_cache_dir(std::string_view identifier) {
  return private_app_dir(xdg_home(XdgHome::Cache), identifier, "cache");
}

Result<fs::path> runtime_dir(std::string_view identifier) {
  if (auto base = absolute_env("XDG_RUNTIME_DIR")) {
    struct stat st {};
    if (::stat(base->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0777) == 0700) {
      fs::path dir = *base / std::string(identifier);
      if (ensure_private_dir(dir)) return dir;
    }
  }
  auto data = app_data_dir(identifier);
  if (!data) return data.error();
  fs::path dir = *data / "run";
  if (auto made = ensure_private_dir(dir); !made) {
    return fail("Couldn't find a private folder for Ombri Vuro's runtime files: " + made.message());
  }
  return dir;
}

}  // namespace vuro::os
