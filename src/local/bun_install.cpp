#include "local/bun_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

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

struct ZipCloser {
  void operator()(zip_t* zip) const { zip_discard(zip); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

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
  std::string reason = std::strerror(err);
  return fail("Couldn't install Bun: " + reason + ".",
              "Couldn't " + std::string(doing) + " " + path.string() + ": " + reason);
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
  return !source.asset.empty() && !source.url.empty() && is_sha256_hex(source.sha256);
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
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &error);
  if (!source) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("Bad archive: " + why);
  }
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!zip) {
    zip_source_free(source);
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail("Bad archive: " + why);
  }
  zip_error_fini(&error);

  const std::string name = std::string(asset) + "/bun";
  const zip_int64_t index = zip_name_locate(zip.get(), name.c_str(), 0);
  if (index < 0) return fail(std::string(kNoExecutable));
  const auto at = static_cast<zip_uint64_t>(index);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip.get(), at, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return fail(std::string(kNoExecutable));
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip.get(), at, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // A link or a folder in the executable's place is no executable.
    const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
    if (type != 0 && type != S_IFREG) return fail(std::string(kNoExecutable));
  }
  if (st.size > kMaxExecutableBytes) return fail("The bun executable in the archive is too large.");
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(zip.get(), at, 0));
  if (!entry) return fail(std::string(kNoExecutable));

  std::string data;
  data.resize(static_cast<size_t>(st.size));
  size_t filled = 0;
  for (;;) {
    const size_t room = filled < data.size() ? data.size() - filled : 0;
    char spare;
    // Reading on past the stated size makes the reader check the CRC and catch extra data.
    const zip_int64_t n = room ? zip_fread(entry.get(), data.data() + filled, room) : zip_fread(entry.get(), &spare, 1);
    if (n < 0) return damaged(zip_file_strerror(entry.get()));
    if (n == 0) break;
    if (room == 0) return damaged("longer than its stated size");
    filled += static_cast<size_t>(n);
  }
  if (filled != data.size()) return damaged("shorter than its stated size");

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
