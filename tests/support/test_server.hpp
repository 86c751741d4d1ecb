#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: a route table of handlers,
// one thread per connection, one request per connection ("Connection: close").
// Stands in for the deck host, model servers and the update server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "os/headers.hpp"

namespace vuro::test {

using HeaderList = os::Headers;

struct TestRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // without the '?'; empty when absent
  HeaderList headers;
  std::string body;

  // First header named `name` (case-insensitive); nullopt when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return os::find_header(headers, name);
  }
};

struct TestResponse {
  int status = 200;
  HeaderList headers;  // Content-Length and Connection are added unless given
  std::string body;
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Accept the request and never answer (until the server stops or the client closes).
  bool hang = false;
  // When not empty, the body is sent chunked, each chunk after its own pause
  // (for streamed answers); `body` is then ignored.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
  // With chunks: the connection closes after them, without the body's last chunk.
  bool cut_short = false;

  static TestResponse text(int status, std::string body, std::string content_type = "text/plain");
  static TestResponse json(int status, std::string body);
  static TestResponse hanging();
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

class TestServer {
 public:
  // Binds 127.0.0.1:port (0: any free port; one of host_ports() is shared with
  // the socket holding it) and starts serving. Throws std::runtime_error when the
  // port cannot be bound (the test then fails).
  explicit TestServer(uint16_t port = 0);
  // Stops accepting, releases hanging requests and joins every thread.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Answers method + path (query ignored) with handler; a later route replaces an earlier one.
  void route(std::string method, std::string path, TestHandler handler);
  // Shorthand: always the same response.
  void route(std::string method, std::string path, TestResponse response);
  // For requests no route matches (default: 404 "not found").
  void fallback(TestHandler handler);
  // Accept connections but never read or answer any (a host that has gone silent).
  void set_silent(bool silent);

  [[nodiscard]] uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base_url() const;
  // Every request received so far, in arrival order.
  [[nodiscard]] std::vector<TestRequest> requests() const;
  // Waits until at least n requests arrived; false after the timeout.
  bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted and not yet closed (a client's close ends a hanging one).
  [[nodiscard]] size_t open_connections() const;

 private:
  void accept_loop();
  void serve(int fd);
  // Sleeps until the pause is over or the server stops; false when stopped.
  bool pause(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool silent_ = false;
  std::map<std::pair<std::string, std::string>, TestHandler> routes_;
  TestHandler fallback_;
  std::vector<TestRequest> requests_;
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// The loopback ports of the test build's deck host and published-decks host in
// this test process, chosen when first asked and held until it ends: a socket
// bound to each (never listening) keeps every other program from binding it and
// the kernel from handing it to an outgoing connection, so runs side by side
// never collide. A TestServer on one of them shares its socket's port; with no
// server there, connections to it are refused, as to a host that is down.
struct HostPorts {
  uint16_t deck = 0;
  uint16_t decks = 0;
  [[nodiscard]] std::string deck_origin() const;   // "http://127.0.0.1:<deck>"
  [[nodiscard]] std::string decks_origin() const;  // "http://127.0.0.1:<decks>"
};
[[nodiscard]] const HostPorts& host_ports();

// True when a connection to 127.0.0.1:port is refused: no server listens there.
[[nodiscard]] bool nothing_listens(uint16_t port);
// A port on 127.0.0.1 where nothing listens (bound, read and released).
[[nodiscard]] uint16_t unused_port();

}  // namespace vuro::test
