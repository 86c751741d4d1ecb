// The download steps: begin (manifest and staging folder), put (one file),
// commit (the staging folder becomes the saved version).

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

#include "offline/paths.hpp"
#include "os/sha256.hpp"
#include "offline/store.hpp"
#include "os/bytes.hpp"
#include "os/fd.hpp"
#include "os/files.hpp"
#include "os/log.hpp"
#include "os/strings.hpp"
#include "os/system_error.hpp"
#include "os/tasks.hpp"
#include "os/utf8.hpp"
#include "url/url.hpp"

namespace vuro::offline {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr size_t kMaxTitleChars = 200;
constexpr size_t kMaxTypeChars = 100;
constexpr size_t kWriteChunk = size_t{1} << 20;

// A failure on the disk while saving a deck: the page reads the system's reason,
// the local log also names the path.
Error saving_failed(const std::string& reason, const std::string& detail) {
  log::deck(detail);
  return fail("Couldn't save the deck: " + reason, detail);
}

Error io_error(std::string_view verb, const fs::path& path, int err) {
  const std::string reason = os::errno_sentence("", err);
  return saving_failed(reason, "Couldn't " + std::string(verb) + " " + path.string() + ": " + reason);
}

Error io_error(std::string_view verb, const fs::path& path, const std::error_code& ec) {
  const std::string reason = ec.message() + ".";
  return saving_failed(reason, "Couldn't " + std::string(verb) + " " + path.string() + ": " + reason);
}

// An error of os::files (the reason as message, the path in detail) while saving a deck.
Error io_error(const Error& error) { return saving_failed(error.message, error.log_text()); }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

fs::path staging_dir(const fs::path& deck_dir, uint32_t version) {
  return deck_dir / ('v' + std::to_string(version) + ".partial");
}

std::optional<Meta> read_meta_file(const fs::path& path) {
  auto meta = read_meta(path);
  if (!meta) return std::nullopt;
  return std::move(*meta);
}

// A regular file of exactly that size.
bool has_size(const fs::path& path, uint64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
}

// The listed paths whose staged file is complete, in path order.
std::vector<std::string> staged_paths(const Meta& meta, const fs::path& staging) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : meta.files) {
    auto rel = safe_relative_path(path);
    if (rel && has_size(staging / "files" / *rel, entry.size)) out.push_back(path);
  }
  return out;
}

Result<void> sync_path(const fs::path& path, int flags) {
  os::Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return io_error("open", path, errno);
  if (::fsync(fd.get()) != 0) return io_error("flush", path, errno);
  return {};
}

// Hashes bytes on the task pool while the caller writes them. Whoever comes
// first hashes: a small file, or one whose task has not started by the time the
// caller wants the digest (a busy or quitting pool), is hashed by the caller.
class Hashing {
 public:
  Hashing(std::string_view bytes, const os::TaskPool::Spawn& spawn) : job_(std::make_shared<Job>(bytes)) {
    if (bytes.size() >= kOverlapBytes && spawn) (void)spawn([job = job_] { job->run(); });
  }
  // The task, if it ever starts, finds the work taken and no longer reads the bytes.
  ~Hashing() {
    if (job_->claimed.exchange(true)) job_->wait();
  }
  Hashing(const Hashing&) = delete;
  Hashing& operator=(const Hashing&) = delete;

  // The digest, hashing here or waiting for the task.
  const std::string& hex() {
    job_->run();
    job_->wait();
    return job_->hex;
  }

 private:
  static constexpr size_t kOverlapBytes = size_t{1} << 20;
  struct Job {
    explicit Job(std::string_view b) : bytes(b) {}
    void run() {
      if (claimed.exchange(true)) return;
      std::string digest = os::sha256_hex(bytes);
      {
        std::lock_guard lock(mutex);
        hex = std::move(digest);
        done = true;
      }
      finished.notify_all();
    }
    void wait() {
      std::unique_lock lock(mutex);
      finished.wait(lock, [this] { return done; });
    }
    std::string_view bytes;
    std::atomic<bool> claimed{false};
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::string hex;
  };
  std::shared_ptr<Job> job_;
};

// Removes the folders under stop that a refused put made, as far as they are empty.
void remove_empty_folders(fs::path dir, const fs::path& stop) {
  while (dir != stop && dir.native().size() > stop.native().size() && ::rmdir(dir.c_str()) == 0) {
    dir = dir.parent_path();
  }
}

// Copies the first `size` bytes of the file open as `source` to `out` inside the
// kernel; answers how many it copied. A source the kernel cannot copy from
// leaves err 0 and the rest to the caller.
size_t copy_in_kernel(int out, int source, size_t size, int& err) {
  off_t at = 0;
  while (static_cast<size_t>(at) < size) {
    ssize_t n = ::sendfile(out, source, &at, std::min(size - static_cast<size_t>(at), kWriteChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;  // the file is shorter than said: the rest comes from the bytes
  }
  return static_cast<size_t>(at);
}

// Stores bytes at target only when their SHA-256 is sha: they go to a fresh
// temporary file beside target while they are hashed, and that file is renamed
// over target once the digest matches; otherwise it and the folders made for it
// are removed again. The file is not flushed here: its writing to the disk is
// only started, and the commit flushes the deck's files once, before it
// publishes them. `source` is -1 or an unchanging file that starts with the
// bytes (a sealed memfd), copied from in the kernel.
Result<void> store_verified(const fs::path& files_dir, const fs::path& target, std::string_view bytes, int source,
                            std::string_view sha, const std::string& damaged,
                            const std::function<void(std::string_view)>& step, const os::TaskPool::Spawn& spawn) {
  Hashing hashing(bytes, spawn);
  // A small file is refused before anything is made for it.
  if (bytes.size() < size_t{1} << 20 && hashing.hex() != sha) return fail(damaged);

  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    (void)hashing.hex();
    return io_error("create", target.parent_path(), ec);
  }
  const fs::path part = target.parent_path() / ("." + target.filename().string() + ".part");
  os::Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  const bool opened = fd.valid();
  int err = opened ? 0 : errno;
  // Reserving the blocks first makes the writes below several times faster on
  // ext4 and finds a full disk before any byte is copied. A file system that
  // cannot reserve just skips it.
  if (opened && !bytes.empty() && ::fallocate(fd.get(), 0, 0, static_cast<off_t>(bytes.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    err = errno;
  }
  size_t copied = 0;
  if (opened && err == 0 && source >= 0) copied = copy_in_kernel(fd.get(), source, bytes.size(), err);
  // Moderate pieces: one giant write() is several times slower on ext4 than
  // the same bytes in 1 MiB writes.
  for (std::string_view rest = bytes.substr(copied); opened && err == 0 && !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), std::min(rest.size(), kWriteChunk));
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
  }
  const bool matches = hashing.hex() == sha;
  step("put-hashed");
  if (!matches || err != 0) {
    if (opened) {
      fd.reset();
      ::unlink(part.c_str());
    }
    remove_empty_folders(target.parent_path(), files_dir);
    if (!matches) return fail(damaged);
    return io_error(opened ? "write" : "create", part, err);
  }
  step("put-written");
  // The disk starts on the bytes now, so the commit's flush mostly finds them written.
  (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (fd.close() != 0) {
    err = errno;
    ::unlink(part.c_str());
    return io_error("write", part, err);
  }
  if (::rename(part.c_str(), target.c_str()) != 0) return io_error("rename", part, errno);
  return {};
}

// Temporary files of puts that never finished (".<name>.part", not listed)
// stay out of a committed version.
Result<void> drop_unfinished_puts(const fs::path& files_dir, const FileMap& files) {
  std::error_code ec;
  std::vector<fs::path> stray;
  fs::recursive_directory_iterator it(files_dir, fs::directory_options::none, ec);
  if (ec) return io_error("list", files_dir, ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return io_error("list", files_dir, ec);
    const std::string name = it->path().filename().string();
    if (name.size() < 7 || name.front() != '.' || !name.ends_with(".part")) continue;
    if (it->is_directory(ec)) continue;
    const std::string rel = it->path().lexically_relative(files_dir).generic_string();
    if (files.count(rel) == 0) stray.push_back(it->path());
  }
  for (const fs::path& p : stray) {
    fs::remove(p, ec);
    if (ec) return io_error("remove", p, ec);
  }
  return {};
}

// Flushes every listed file's bytes to the disk (the puts only started that).
Result<void> sync_files(const fs::path& files_dir, const FileMap& files) {
  for (const auto& [path, entry] : files) {
    auto rel = safe_relative_path(path);
    if (!rel) return fail("Bad path.");
    const fs::path file = files_dir / *rel;
    os::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return io_error("open", file, errno);
    if (::fdatasync(fd.get()) != 0) return io_error("flush", file, errno);
  }
  return {};
}

// Whether the file holds bytes of that SHA-256, read through a mapping.
bool file_has_sha(const fs::path& file, uint64_t size, std::string_view sha) {
  os::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  auto mapped = os::map_read_only(std::move(fd), static_cast<size_t>(size));
  return mapped && os::sha256_hex(mapped->view()) == sha;
}

// Staged files that an earlier run of the program left may not have reached the
// disk before a power cut or a system crash (the puts leave the flush to the
// commit): each is hashed, and removed unless its bytes are the listed ones.
void drop_damaged_files(const fs::path& files_dir, const FileMap& files) {
  for (const auto& [path, entry] : files) {
    auto rel = safe_relative_path(path);
    if (!rel) continue;
    const fs::path file = files_dir / *rel;
    if (!has_size(file, entry.size) || file_has_sha(file, entry.size, entry.sha256)) continue;
    log::deck("Staged file " + file.string() + " is damaged; it is saved again.");
    std::error_code ec;
    fs::remove(file, ec);
  }
}

// Flushes every folder of the staged tree, so the renames of the puts are on
// the disk before meta.json names the version.
Result<void> sync_tree(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> dirs{dir};
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return io_error("list", dir, ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return io_error("list", dir, ec);
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  for (const fs::path& d : dirs) {
    if (auto synced = sync_path(d, O_RDONLY | O_DIRECTORY); !synced) return synced;
  }
  return {};
}

// A name no loader looks at, for a folder about to be deleted.
fs::path trash_name(const fs::path& deck_dir, std::string_view what) {
  static std::atomic<uint64_t> counter{0};
  return deck_dir / (".trash-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" +
                     std::to_string(os::now_ms()) + "-" + std::to_string(counter++));
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

Result<std::vector<std::string>> OfflineStore::begin(const Manifest& m) {
  const Limits& limits = options_.limits;
  if (!is_vuro_id(m.id) || !is_handle(m.handle) || !is_slug(m.slug) || m.version == 0) {
    return fail("That deck's details don't look right.");
  }
  if (m.files.empty() || m.files.size() > limits.max_files) {
    return fail("A deck has 1\u2013" + std::to_string(limits.max_files) + " files.");
  }
  FileMap files;
  uint64_t total = 0;
  for (const ManifestFile& f : m.files) {
    if (!safe_relative_path(f.path) || !os::is_lower_hex(f.sha256, 64) || f.size > limits.max_file_bytes) {
      // The path is the host's: echoed as one line that reads as it is written.
      return fail("Refusing a file the host should never have listed: " + os::escape_controls(f.path));
    }
    std::string type = f.type.empty() ? std::string(kOctetStream) : first_chars(f.type, kMaxTypeChars);
    files[f.path] = FileEntry{f.sha256, f.size, std::move(type)};
    total = saturating_add(total, f.size);
  }
  if (total > limits.max_vuro_bytes) return fail("This deck is too large to keep offline.");
  uint64_t others = 0;
  size_t other_count = 0;
  for (const Meta& saved : saved_metas()) {
    if (saved.id == m.id) continue;
    others = saturating_add(others, saved.bytes);
    ++other_count;
  }
  if (saturating_add(total, others) > limits.max_offline_bytes) {
    return fail("Your offline decks would take more than 5 GB. Remove one first.");
  }
  if (other_count >= limits.max_decks) {
    return fail("Up to " + std::to_string(limits.max_decks) + " decks can be kept offline. Remove one first.");
  }
  if (index_entry(files) == nullptr) return fail("The deck has no index.html.");

  Meta meta;
  meta.id = m.id;
  meta.handle = m.handle;
  meta.slug = m.slug;
  meta.title = first_chars(m.title, kMaxTitleChars);
  meta.version = m.version;
  meta.bytes = total;
  meta.savedAt = 0;
  meta.publishedAt = m.publishedAt;
  meta.files = std::move(files);

  auto deck_dir = vuro_dir(m.id);
  if (!deck_dir) return deck_dir.error();
  auto lock = deck_lock(m.id);
  std::lock_guard held(*lock);

  const fs::path staging = staging_dir(*deck_dir, m.version);
  const fs::path files_dir = staging / "files";
  std::error_code ec;
  fs::create_directories(files_dir, ec);
  if (ec) return io_error("create", files_dir, ec);
  auto earlier = read_meta_file(staging / "manifest.json");
  if (!earlier || !same_file_lists(*earlier, meta)) {
    fs::remove_all(files_dir, ec);  // a failure here shows up when the folder is made again
    fs::create_directories(files_dir, ec);
    if (ec) return io_error("create", files_dir, ec);
  } else if (!staged_this_run(staging)) {
    drop_damaged_files(files_dir, meta.files);
  }
  if (auto written = write_meta(staging / "manifest.json", meta); !written) return io_error(written.error());
  mark_staged_this_run(staging);
  return staged_paths(meta, staging);
}

Result<void> OfflineStore::put(const PutRequest& r, std::string_view body) { return put_from(r, body, -1); }

Result<void> OfflineStore::put(const PutRequest& r, const os::Bytes& body) {
  return put_from(r, body.view(), body.file());
}

Result<void> OfflineStore::put_from(const PutRequest& r, std::string_view body, int source) {
  auto deck_dir = vuro_dir(r.deck);
  if (!deck_dir) return deck_dir.error();
  auto lock = deck_lock(r.deck);
  std::lock_guard held(*lock);

  const fs::path staging = staging_dir(*deck_dir, r.version);
  auto staged = read_meta_file(staging / "manifest.json");
  if (!staged) return fail("That download wasn't started.");
  auto it = staged->files.find(r.path);
  if (it == staged->files.end()) return fail("That file isn't in the deck.");
  const FileEntry& entry = it->second;
  if (r.sha256 != entry.sha256 || body.size() != entry.size) return fail(r.path + " doesn't match the manifest.");
  auto rel = safe_relative_path(r.path);
  if (!rel) return fail("Bad path.");
  const fs::path files_dir = staging / "files";
  return store_verified(files_dir, files_dir / *rel, body, source, entry.sha256,
                        r.path + " arrived damaged (its hash doesn't match). Try again.",
                        [this](std::string_view name) { step(name); }, hash_on_);
}

Result<Meta> OfflineStore::commit(std::string_view id, uint32_t version) {
  auto deck_dir_r = vuro_dir(id);
  if (!deck_dir_r) return deck_dir_r.error();
  const fs::path deck_dir = *deck_dir_r;
  auto lock = deck_lock(std::string(id));
  std::lock_guard held(*lock);

  const fs::path staging = staging_dir(deck_dir, version);
  auto staged = read_meta_file(staging / "manifest.json");
  if (!staged) return fail("That download wasn't started.");
  Meta meta = std::move(*staged);
  if (!staged_this_run(staging)) {
    drop_damaged_files(staging / "files", meta.files);
    mark_staged_this_run(staging);
  }
  for (const auto& [path, entry] : meta.files) {
    auto rel = safe_relative_path(path);
    if (!rel || !has_size(staging / "files" / *rel, entry.size)) return fail(path + " is still missing.");
  }
  if (auto dropped = drop_unfinished_puts(staging / "files", meta.files); !dropped) return dropped.error();
  // The files' bytes, then the folders naming them, are on the disk before the rename that publishes them.
  if (auto synced = sync_files(staging / "files", meta.files); !synced) return synced.error();
  step("files-flushed");
  if (auto synced = sync_tree(staging); !synced) return synced.error();

  // The version folder that is saved now must survive until meta.json names
  // the new one: it is set aside, never deleted first, and put back on failure.
  const std::string name = 'v' + std::to_string(version);
  const fs::path final_dir = deck_dir / name;
  const fs::path aside = deck_dir / (name + ".replaced");
  std::optional<fs::path> served;
  if (auto current = read_meta_file(deck_dir / "meta.json")) served = served_version_dir(deck_dir, *current);

  bool set_aside = false;
  if (exists_no_follow(final_dir)) {
    if (served == final_dir) {
      if (exists_no_follow(aside)) {
        const fs::path trash = trash_name(deck_dir, name + ".replaced");
        if (int err = rename_dir(aside, trash); err != 0) return io_error("move", aside, err);
      }
      if (int err = rename_dir(final_dir, aside); err != 0) return io_error("move", final_dir, err);
      set_aside = true;
      step("set-aside");
    } else {
      // Not what meta.json serves (an earlier version's leftover): out of the way.
      const fs::path trash = trash_name(deck_dir, name);
      if (int err = rename_dir(final_dir, trash); err != 0) return io_error("move", final_dir, err);
    }
  }
  if (int err = rename_dir(staging, final_dir); err != 0) {
    if (set_aside) (void)rename_dir(aside, final_dir);
    return io_error("move", staging, err);
  }
  step("moved");
  (void)sync_path(deck_dir, O_RDONLY | O_DIRECTORY);

  meta.savedAt = os::now_ms();
  if (auto written = write_meta(deck_dir / "meta.json", meta); !written) {
    if (set_aside) {
      // Back to where the commit started: the saved version in place, the download staged.
      if (rename_dir(final_dir, staging) == 0) (void)rename_dir(aside, final_dir);
    }
    return io_error(written.error());
  }
  step("meta-written");

  // Every other folder goes: earlier versions, the set-aside copy, other downloads.
  std::error_code ec;
  std::vector<fs::path> others;
  for (fs::directory_iterator it(deck_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (url::utf8_lossy(it->path().filename().string()) != name) others.push_back(it->path());
  }
  for (const fs::path& p : others) fs::remove_all(p, ec);

  load_decks();
  return meta;
}

}  // namespace vuro::offline
