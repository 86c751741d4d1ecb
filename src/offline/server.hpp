#pragma once
// The loopback HTTP/1.1 server that presents saved decks to the deck window:
// /@<handle>/<slug>/<file> from the deck's saved files, index.html with the
// offline configuration script, and the live-room API answered as "offline".
//
// It serves only the program's own windows: every request must carry the
// per-run secret in the kKeyHeader header, which the page extension adds to
// requests for this server's origin made by pages on that origin (and to no
// other request); a request without it is refused (403). The secret never
// travels in an address or a cookie, and the server never redirects. No
// service worker is served: its fetch events would show the pages' requests,
// the key among their headers, to the deck's own scripts.
//
// One listening socket on 127.0.0.1; a few threads, each an epoll loop over the
// keep-alive connections handed to it: a thread takes a few before the next one
// starts (one loop serves a few sooner than threads waking each other), then
// the least loaded takes each new one. A request head must arrive whole within
// a deadline, a connection that makes no progress is closed after an idle
// timeout, and at the connection cap the least recently useful connection makes
// room for a new one. Every answer is decided by answer_request; what the
// answers read from the disk is kept in a FileCache.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "offline/meta.hpp"
#include "os/fd.hpp"
#include "os/result.hpp"

namespace vuro::offline {

// Finds a saved deck by the handle and slug of a request path.
using DeckFinder = std::function<std::shared_ptr<const StoredVuro>(std::string_view handle, std::string_view slug)>;

// The request header that carries the per-run secret, and the secret: 32 bytes
// from the system's random source, as 64 hex digits, the same for the whole run.
inline constexpr std::string_view kKeyHeader = "Vuro-Offline-Key";
[[nodiscard]] const std::string& run_secret();

// A deck file opened for an answer; its bytes go from the disk cache to the
// socket without a copy in between. Closed with the last answer or cache entry
// that holds it.
class OpenFile {
 public:
  OpenFile(os::Fd fd, uint64_t size) : fd_(std::move(fd)), size_(size) {}
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] uint64_t size() const { return size_; }

 private:
  os::Fd fd_;
  uint64_t size_;
};

// What the server answers; the writer adds length, Cache-Control "no-cache",
// X-Content-Type-Options "nosniff" and Cross-Origin-Resource-Policy "same-origin".
struct HttpAnswer {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::string body;
  std::shared_ptr<const OpenFile> file;        // when set, the body is this file's bytes
  std::shared_ptr<const std::string> shared;   // when set, the body is this text, shared between answers

  [[nodiscard]] uint64_t length() const {
    return file ? file->size() : shared ? shared->size() : body.size();
  }
};

// "<script>window.__OMBRI_VURO__={"api":"/__offline/api","badge":false,"room":ID};window.__OMBRI_VURO_OFFLINE__=true</script>"
// with every "<" inside the JSON written as \u003c.
[[nodiscard]] std::string vuro_script(std::string_view deck_id);

// index.html's bytes (decoded leniently as UTF-8) with the script placed before
// the first "<script", else before the first "</head>", else at the start.
[[nodiscard]] std::string inject_script(std::string_view html, std::string_view script);

// What the server keeps of the saved decks between answers. Saved files never
// change (a new version is a new folder and a new index entry), so each is
// read or opened once per index entry and shared by every answer:
// - each deck's index.html with the configuration script, prepared once per
//   deck version, so clients that do not read never hold a copy each; threads
//   asking for a page being prepared wait for it;
// - small listed files' bytes, and larger ones open for sendfile.
// Memory stays within byte budgets and open files within a count; what belongs
// to a deck no longer in the index goes at the next sweep.
class FileCache {
 public:
  struct Kept {
    std::string type;                           // Content-Type, "" for none
    std::shared_ptr<const std::string> bytes;   // a small file's bytes
    std::shared_ptr<const OpenFile> file;       // or a larger file, open
  };

  explicit FileCache(size_t page_budget = 64u * 1024 * 1024, size_t file_budget = 32u * 1024 * 1024,
                     size_t max_open = 64)
      : page_budget_(page_budget), file_budget_(file_budget), max_open_(max_open) {}
  // The index.html at path with the deck's configuration script; null when unreadable.
  [[nodiscard]] std::shared_ptr<const std::string> page(const std::shared_ptr<const StoredVuro>& deck,
                                                        const std::filesystem::path& path);
  // The file kept for the deck under a request's path (as sent, after the slug); null when none is.
  [[nodiscard]] std::shared_ptr<const Kept> file(const std::shared_ptr<const StoredVuro>& deck,
                                                 std::string_view request_path) const;
  void keep(const std::shared_ptr<const StoredVuro>& deck, std::string_view request_path,
            std::shared_ptr<const Kept> kept);
  // Lets go of what belongs to decks no longer in the index.
  void sweep();
  // Pages prepared so far (each is read and injected once while it stays kept).
  [[nodiscard]] size_t pages_built() const { return pages_built_.load(); }
  // Nothing kept.
  [[nodiscard]] bool empty() const;
  // Files open for answers that the cache holds.
  [[nodiscard]] size_t open_files() const;

 private:
  struct Entry {
    std::weak_ptr<const StoredVuro> deck;  // the index entry it was read for
    std::shared_future<std::shared_ptr<const std::string>> page;
    size_t size = 0;   // counted once ready
    uint64_t id = 0;   // which preparation made it
    uint64_t used = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct DeckFiles {
    std::weak_ptr<const StoredVuro> deck;
    std::unordered_map<std::string, std::shared_ptr<const Kept>, Hash, std::equal_to<>> files;
  };

  size_t page_budget_, file_budget_, max_open_;
  mutable std::mutex mutex_;  // pages
  std::unordered_map<std::string, Entry> entries_;
  size_t bytes_ = 0;
  uint64_t clock_ = 0;
  std::atomic<size_t> pages_built_{0};

  mutable std::shared_mutex files_mutex_;
  std::unordered_map<const StoredVuro*, DeckFiles> decks_;
  size_t file_bytes_ = 0;
  size_t open_ = 0;
};

// One request as answer_request sees it. host is the Host header and key the
// kKeyHeader header (each none when it is missing or given more than once);
// service_worker: a Service-Worker header came (the fetch of a worker script).
struct HttpRequest {
  std::string_view method, target;
  std::optional<std::string_view> host;
  std::optional<std::string_view> key;
  bool service_worker = false;
};

// Decides the answer to one request; port is the server's own.
[[nodiscard]] HttpAnswer answer_request(const HttpRequest& request, uint16_t port, const DeckFinder& find,
                                        FileCache& cache);

struct ServerOptions {
  // A request head must arrive whole within this, counted from its first byte.
  std::chrono::milliseconds header_timeout{10'000};
  // A connection that neither sends nor takes a byte for this long is closed
  // (waiting for the next request, or a reader that stopped reading).
  std::chrono::milliseconds idle_timeout{60'000};
  // Open connections at most; a new one then closes the least recently useful.
  size_t max_connections = 1024;
};

class OfflineServer {
 public:
  // Binds 127.0.0.1:preferred (0 skips it), else a free port, and starts `threads`
  // serving threads, no more than the CPUs the process may run on. Raises the
  // process's soft limit of open files to hold max_connections when it can.
  // The error is the system's reason for the last bind.
  [[nodiscard]] static Result<std::unique_ptr<OfflineServer>> start(uint16_t preferred, unsigned threads,
                                                                    DeckFinder find, ServerOptions options = {});
  // Stops the threads and closes every connection.
  ~OfflineServer();
  OfflineServer(const OfflineServer&) = delete;
  OfflineServer& operator=(const OfflineServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] const FileCache& cache() const { return cache_; }  // for tests

  struct Worker;

 private:
  OfflineServer() = default;
  void run(size_t index);
  void accept_ready(Worker& self);
  Worker& pick_worker();

  os::Fd listen_fd_;
  uint16_t port_ = 0;
  DeckFinder find_;
  ServerOptions options_;
  size_t cap_per_worker_ = 0;
  FileCache cache_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace vuro::offline
