#include "local/bun_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "local/runtime.hpp"
#include "os/fd.hpp"
#include "os/sha256.hpp"
#include "os/strings.hpp"
#include "os/system_error.hpp"
#include "os/zip.hpp"

#ifndef VURO_BUN_RELEASE_BASE
#define VURO_BUN_RELEASE_BASE "https://github.com/oven-sh/bun/releases/download/"
#endif
#ifndef VURO_BUN_SHA256_X64
#define VURO_BUN_SHA256_X64 ""
#endif
#ifndef VURO_BUN_SHA256_AARCH64
#define VURO_BUN_SHA256_AARCH64 ""
#endif

namespace vuro::local {
namespace fs = std::filesystem;
namespace {

// Bun's release files are a few tens of MB; anything far larger is not one.
constexpr uint64_t kMaxDownloadBytes = uint64_t{200} << 20;
// The executable unpacked from the archive is about twice the archive.
constexpr uint64_t kMaxExecutableBytes = uint64_t{1} << 30;
// A download on a slow link may take long, but one that stops moving ends.
constexpr std::chrono::seconds kStallLimit{60};

constexpr std::string_view kNoChecksum =
    "This build of Ombri Vuro has no published checksum for this machine's Bun, so it cannot install it.";
constexpr std::string_view kNoExecutable = "The archive has no bun executable.";

std::string size_text(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 20) && bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " bytes";
}

std::string too_large(uint64_t max_bytes) {
  return "The Bun download is larger than " + size_text(max_bytes) + "; not installing it.";
}

// The reader's description of damaged data, in a sentence.
Error damaged(std::string_view why) {
  return fail("The bun executable in the archive is damaged (" + std::string(why) + ").");
}

// A disk failure: the system's reason for the page, the path for the log.
Error disk_error(std::string_view doing, const fs::path& path, int err) {
  return os::path_error(os::errno_sentence("Couldn't install Bun: ", err), "Couldn't " + std::string(doing), path, err);
}

// Removes the half-written file on every way out but the final rename, so a
// failed install (a full disk above all) leaves no tens of MB behind.
struct PartialFile {
  const fs::path& path;
  bool kept = false;
  ~PartialFile() {
    if (!kept) ::unlink(path.c_str());
  }
};

Result<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return disk_error("write", path, errno);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// What the download's callbacks learn.
struct Download {
  uint64_t max_bytes = 0;
  std::string body;
  bool answered = false;  // the final answer's status and headers arrived
  long failing_status = 0;
  bool too_large = false;
};

Result<std::string> download(const net::HttpClient& http, const BunSource& source) {
  Download state;
  state.max_bytes = source.max_bytes == 0 ? kMaxDownloadBytes : source.max_bytes;

  net::Request request;
  request.url = source.url;
  // No limit on the whole transfer: the client's connect limit, the stall limit
  // and the rate floor end a dead or trickling download, while a slow link still finishes.
  request.timeout = std::chrono::milliseconds(0);
  request.stall_timeout = kStallLimit;
  request.min_rate = source.min_rate;
  request.on_response = [&state](long status, const os::Headers& headers) {
    state.answered = true;
    if (status >= 400 && status <= 599) {
      state.failing_status = status;
      return false;
    }
    const auto length = os::content_length(headers);
    if (length && *length > state.max_bytes) {
      state.too_large = true;
      return false;
    }
    if (length) state.body.reserve(static_cast<size_t>(*length));
    return true;
  };
  request.on_body = [&state](std::string_view chunk) {
    if (chunk.size() > state.max_bytes - state.body.size()) {
      state.too_large = true;
      return false;
    }
    state.body.append(chunk);
    return true;
  };

  auto response = http.send(request);
  const long status = response ? response->status : state.failing_status;
  if (status >= 400 && status <= 599) {
    return fail("Couldn't download Bun: the server answered with HTTP status " + std::to_string(status) + ".");
  }
  if (state.too_large) return fail(too_large(state.max_bytes));
  if (!response) {
    if (state.answered) return fail("The Bun download broke off: " + response.message());
    return fail("Couldn't download Bun: " + response.message());
  }
  return std::move(state.body);
}

}  // namespace

BunSource default_bun_source() {
  BunSource source;
#if defined(__x86_64__)
  source.asset = "bun-linux-x64-baseline";
  source.sha256 = VURO_BUN_SHA256_X64;
#elif defined(__aarch64__)
  source.asset = "bun-linux-aarch64";
  source.sha256 = VURO_BUN_SHA256_AARCH64;
#endif
  if (!source.asset.empty()) {
    source.url = std::string(VURO_BUN_RELEASE_BASE) + "bun-v" + std::string(kBunVersion) + "/" + source.asset + ".zip";
  }
  source.max_bytes = kMaxDownloadBytes;
  return source;
}

bool can_install(const BunSource& source) {
  return !source.asset.empty() && !source.url.empty() && os::is_lower_hex(source.sha256, 64);
}

Result<void> install_bun(const net::HttpClient& http, const BunSource& source, const fs::path& managed_dir,
                         const LogLine& log) {
  if (!can_install(source)) return fail(std::string(kNoChecksum));
  log("Downloading Bun " + std::string(kBunVersion) + " …");
  auto body = download(http, source);
  if (!body) return body.error();

  const std::string digest = os::sha256_hex(*body);
  if (digest != source.sha256) {
    return fail("The Bun download doesn't match its published SHA-256 (" + digest + "); not installing it.");
  }
  log("✓ SHA-256 matches Bun's published checksum.");

  return unpack_bun(*body, source.asset, managed_dir);
}

Result<void> unpack_bun(std::string_view zip_bytes, std::string_view asset, const fs::path& folder) {
  auto bad = [](const os::ZipError& e) { return fail("Bad archive: " + (e.why.empty() ? std::string(e.phrase()) : e.why)); };
  auto opened = os::ZipArchive::open(zip_bytes);
  if (auto* error = std::get_if<os::ZipError>(&opened)) return bad(*error);
  const auto& zip = std::get<os::ZipArchive>(opened);
  auto listed = zip.entries({.max_entries = 10000, .max_unpacked_bytes = kMaxExecutableBytes});
  if (auto* error = std::get_if<os::ZipError>(&listed)) {
    if (error->fault == os::ZipFault::TooLarge) return fail("The bun executable in the archive is too large.");
    return bad(*error);
  }
  // A link or a folder in the executable's place is no executable.
  const os::ZipEntry* entry = os::find_entry(std::get<std::vector<os::ZipEntry>>(listed), std::string(asset) + "/bun");
  if (!entry || entry->folder) return fail(std::string(kNoExecutable));

  std::string data;
  data.reserve(static_cast<size_t>(entry->size));
  if (auto read = zip.read(*entry, [&](std::string_view chunk) {
        data.append(chunk);
        return true;
      })) {
    return damaged(read->why.empty() ? read->phrase() : read->why);
  }

  // Only now, with the whole executable in hand, does anything reach the disk.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return disk_error("create the folder", folder, ec.value());

  const fs::path partial = folder / "bun.download";
  const fs::path final_path = folder / "bun";
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) return disk_error("remove", partial, errno);
  os::Fd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (out.get() < 0) return disk_error("create", partial, errno);
  PartialFile cleanup{partial};
  if (auto written = write_all(out.get(), data, partial); !written) return written;
  // The creation mode passes through the umask; the executable needs its bits.
  if (::fchmod(out.get(), 0755) != 0) return disk_error("make executable", partial, errno);
  if (::fsync(out.get()) != 0) return disk_error("write", partial, errno);
  if (out.close() != 0) return disk_error("write", partial, errno);
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return disk_error("rename", partial, errno);
  cleanup.kept = true;
  return {};
}

}  // namespace vuro::local
