#pragma once
// The loopback HTTP/1.1 server that presents saved decks to the deck window:
// /@<handle>/<slug>/<file> from the deck's saved files, index.html with the
// offline configuration script, and the live-room API answered as "offline".
//
// One listening socket on 127.0.0.1; a few threads, each an epoll loop over the
// keep-alive connections handed to it, so a browser's parallel connections are
// all served at once. Every answer is decided by answer_request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "offline/meta.hpp"
#include "os/result.hpp"

namespace vuro::offline {

// Finds a saved deck by the handle and slug of a request path.
using DeckFinder = std::function<std::shared_ptr<const StoredVuro>(std::string_view handle, std::string_view slug)>;

// A deck file opened for an answer; its bytes go from the disk cache to the
// socket without a copy in between. Closed with the last answer that holds it.
class OpenFile {
 public:
  OpenFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] uint64_t size() const { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

// What the server answers; the writer adds length, Cache-Control "no-cache" and
// X-Content-Type-Options "nosniff".
struct HttpAnswer {
  int status = 200;
  std::string content_type;  // empty: no Content-Type
  std::string body;
  std::shared_ptr<const OpenFile> file;  // when set, the body is this file's bytes

  [[nodiscard]] uint64_t length() const { return file ? file->size() : body.size(); }
};

// "<script>window.__OMBRI_VURO__={"api":"/__offline/api","badge":false,"room":ID};window.__OMBRI_VURO_OFFLINE__=true</script>"
// with every "<" inside the JSON written as \u003c.
[[nodiscard]] std::string vuro_script(std::string_view deck_id);

// index.html's bytes (decoded leniently as UTF-8) with the script placed before
// the first "<script", else before the first "</head>", else at the start.
[[nodiscard]] std::string inject_script(std::string_view html, std::string_view script);

// Decides the answer to one request. host is the Host header (none when it is
// missing or given more than once); port is the server's own.
[[nodiscard]] HttpAnswer answer_request(std::string_view method, std::string_view target,
                                        std::optional<std::string_view> host, uint16_t port,
                                        const DeckFinder& find);

class OfflineServer {
 public:
  // Binds 127.0.0.1:preferred (0 skips it), else a free port, and starts `threads`
  // serving threads. The error is the system's reason for the last bind.
  [[nodiscard]] static Result<std::unique_ptr<OfflineServer>> start(uint16_t preferred, unsigned threads,
                                                                    DeckFinder find);
  // Stops the threads and closes every connection.
  ~OfflineServer();
  OfflineServer(const OfflineServer&) = delete;
  OfflineServer& operator=(const OfflineServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }

  struct Worker;

 private:
  OfflineServer() = default;
  void run(size_t index);
  void accept_ready();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  DeckFinder find_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_worker_{0};
};

}  // namespace vuro::offline
