#pragma once
// Installing the program's own Bun: one pinned release, downloaded, checked
// against Bun's published SHA-256, unpacked and renamed into the managed folder.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "os/result.hpp"

namespace vuro::local {

// What the install needs; the values come from build settings in the program
// and from loopback servers in tests.
struct BunSource {
  std::string url;         // the release file's address
  std::string asset;       // archive folder holding the executable, e.g. "bun-linux-x64-baseline"
  std::string sha256;      // lower-case hex; empty = this build has no checksum for this machine
  uint64_t max_bytes = 0;  // a larger download is refused before hashing
  // The slowest download that goes on: a link this slow still finishes (63 MB in
  // under a day), a server that trickles a byte now and then does not hold the
  // one install for good.
  net::RateFloor min_rate{1024, std::chrono::minutes(2)};
};

// This machine's source from the build settings (x64 baseline or aarch64).
[[nodiscard]] BunSource default_bun_source();
// Whether the source can ever install: it names a release file and carries its
// checksum (a build without one for this machine cannot).
[[nodiscard]] bool can_install(const BunSource& source);

// Where the install reports progress: the "runtime" record's log lines.
using LogLine = std::function<void(std::string_view line)>;

// The last line of a successful install, logged by the caller once its phase is idle.
inline constexpr std::string_view kBunReady = "✓ Bun is ready.";

// Downloads, checks and unpacks into managed_dir; answers the failure sentence.
// Logs the download's and the checksum's lines. Blocking: runs on the task pool.
// Nothing is written before the checksum matches.
[[nodiscard]] Result<void> install_bun(const net::HttpClient& http, const BunSource& source,
                                       const std::filesystem::path& managed_dir, const LogLine& log);

// Unpacks <asset>/bun from the ZIP bytes into folder as "bun" (via "bun.download"
// and a rename), executable. A failure leaves no "bun.download" behind; disk
// failures read "Couldn't install Bun: {reason}." with the path in the detail.
[[nodiscard]] Result<void> unpack_bun(std::string_view zip_bytes, std::string_view asset,
                                      const std::filesystem::path& folder);

// One install at a time: the second caller is refused while the first runs.
class InstallGuard {
 public:
  // False when an install already runs.
  [[nodiscard]] bool try_begin() { return !running_.exchange(true); }
  void end() { running_.store(false); }

 private:
  std::atomic<bool> running_{false};
};

}  // namespace vuro::local
