/*
 * Serves HTTP/1.1 on loopback for tests. The constructor binds and listens, then an acceptor
 * thread polls the listening socket and a wake pipe. Each accepted socket is noted in open_fds_
 * and, unless the server is silent, gets a thread that reads one request, picks a handler by
 * method and path, answers once and closes. One mutex guards routes, recorded requests, open
 * sockets and the stopping flag, and changed_ wakes waiters both on new requests and on stop. The
 * destructor raises stopping, shuts sockets down and writes the pipe before joining any thread.
 */
#include "support/test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "os/strings.hpp"

namespace vuro::test {
namespace {

// One request line or header line may buffer up to 1 MiB, all headers together also 1 MiB, and the
// body 256 MiB.
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kMaxBodyBytes = 256u << 20;

// A header line's name or value without the white space around it.
std::string header_part(std::string_view s) { return std::string(os::trim_end(os::trim_start(s), " \t\r")); }

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unknown code still gets a phrase, so the status line keeps its three parts.
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE. A
    // short send loops on the remainder, and a return of 0 counts as failure.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Buffered reading from a blocking socket; the server's stop shuts the socket down.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // One line ending in CRLF (or LF), without the line break.
  bool line(std::string& out, size_t limit) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        out = buf_.substr(0, nl);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        buf_.erase(0, nl + 1);
        return true;
      }
      // The limit is checked before each read, so a line without a newline can grow to the limit
      // plus one 16 KiB read before it is refused.
      if (buf_.size() > limit || !fill()) return false;
    }
  }

  // Blocks until n bytes are buffered and appends them to out, so chunk after chunk accumulates in
  // one body.
  bool exact(std::string& out, size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      // EOF or an error, including a recv ended by the destructor's shutdown, ends reading.
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
};

bool read_request(int fd, TestRequest& req) {
  Reader in(fd);
  std::string line;
  if (!in.line(line, kMaxHeaderBytes)) return false;
  // The first and last spaces bound the target. "GET /a?b=1 HTTP/1.1" gives method GET, target
  // /a?b=1, path /a and query b=1. With only one space, sp2 equals sp1 and the line is refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);

  size_t header_bytes = 0;
  for (;;) {
    if (!in.line(line, kMaxHeaderBytes)) return false;
    if (line.empty()) break;
    header_bytes += line.size();
    if (header_bytes > kMaxHeaderBytes) return false;
    auto colon = line.find(':');
    // A header line without a colon is ignored.
    if (colon == std::string::npos) continue;
    req.headers.emplace_back(header_part(std::string_view(line).substr(0, colon)),
                             header_part(std::string_view(line).substr(colon + 1)));
  }

  auto te = req.header("Transfer-Encoding");
  // Chunked framing is checked first, so any Content-Length beside it is ignored.
  if (te && os::iequals(*te, "chunked")) {
    for (;;) {
      if (!in.line(line, kMaxHeaderBytes)) return false;
      size_t size = 0;
      try {
        // Hex size. stoul stops at a ';' extension, so "1a;x" gives 26.
        size = std::stoul(line, nullptr, 16);
      } catch (const std::exception&) {
        return false;
      }
      if (size == 0) break;
      if (req.body.size() + size > kMaxBodyBytes || !in.exact(req.body, size)) return false;
      // Reads the CRLF after the chunk data. The limit of 2 refuses data that overruns the stated
      // size.
      if (!in.line(line, 2)) return false;
    }
    // Trailers are read and dropped. A failure here still returns true, because the body is
    // complete.
    while (in.line(line, kMaxHeaderBytes) && !line.empty()) {
    }  // trailers
    return true;
  }
  if (auto cl = req.header("Content-Length")) {
    size_t size = 0;
    try {
      size = std::stoul(*cl);
    } catch (const std::exception&) {
      return false;
    }
    if (size > kMaxBodyBytes) return false;
    return in.exact(req.body, size);
  }
  // Without either header the request has no body.
  return true;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return os::find_header(headers, name).has_value();
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

TestResponse TestResponse::text(int status, std::string body, std::string content_type) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

TestResponse TestResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

TestResponse TestResponse::hanging() {
  TestResponse r;
  r.hang = true;
  return r;
}

TestServer::TestServer(uint16_t port) {
  // SOCK_CLOEXEC keeps the socket from passing to programs the tests start.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("test server: socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A chosen port may be one host_ports() holds, which is shared this way. A free
  // port (0) is never asked for with it: the kernel could hand out a shared one.
  if (port != 0) ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    int err = errno;
    ::close(listen_fd_);
    throw std::runtime_error("test server: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             std::strerror(err));
  }
  // Reads back the port the kernel chose when port was 0.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The pipe lets the destructor wake accept_loop's poll, which otherwise waits without a timeout.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("test server: pipe failed");
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Shutting the sockets down under the lock ends reads blocked in recv. notify_all ends pause
// waits, and the hang loop sees stopping on its next check. The pipe byte then ends the acceptor.
// The acceptor is joined first, so connections_ stops growing before it is joined.
TestServer::~TestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  char byte = 1;
  (void)!::write(wake_write_, &byte, 1);
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  // Finished threads closed and removed their own sockets, so only silent connections remain here.
  for (int fd : open_fds_) ::close(fd);  // silent connections
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

size_t TestServer::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_fds_.size();
}

void TestServer::route(std::string method, std::string path, TestHandler handler) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestServer::route(std::string method, std::string path, TestResponse response) {
  // The response is copied into the handler and returned on every matching request.
  route(std::move(method), std::move(path), [response](const TestRequest&) { return response; });
}

void TestServer::fallback(TestHandler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

void TestServer::set_silent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<TestRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TestServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate makes spurious wakeups harmless. At the timeout, the result is the predicate's
  // value.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool TestServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // False as soon as stopping is set; true after the full duration.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void TestServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte is checked first, so a stop wins over a waiting connection.
    if (fds[1].revents & POLLIN) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is simply retried.
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    // Stopping is checked under the lock: once the destructor's shutdown pass has run, a late
    // connection is closed instead of noted.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    if (silent_) continue;  // held open, never read, closed at stop
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  TestRequest req;
  // A failed read (EOF, a malformed line or a limit) skips straight to the closing steps with no
  // answer.
  bool got = read_request(fd, req);
  TestResponse res;
  if (got) {
    TestHandler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      auto it = routes_.find({req.method, req.path});
      if (it != routes_.end()) {
        handler = it->second;
      } else {
        handler = fallback_;
      }
    }
    // The request is recorded and notified before the handler runs, so wait_for_requests returns
    // even while a handler hangs or delays.
    changed_.notify_all();
    try {
      // No route and no fallback gives 404. A handler that throws gives 500 with the exception's
      // message.
      res = handler ? handler(req) : TestResponse::text(404, "not found");
    } catch (const std::exception& e) {
      res = TestResponse::text(500, e.what());
    }
    bool go_on = true;
    if (res.hang) {
      // Until the server stops or the client goes, as a server that never answers would.
      char sink[4096];
      for (;;) {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        pollfd p = {fd, POLLIN, 0};
        // Wakes every 50 ms to check stopping. A recv of 0 or less means the client closed. Any
        // data received is dropped.
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) break;
      }
      go_on = false;
    } else if (res.delay.count() > 0) {
      // A stop during the delay cancels the answer.
      go_on = pause(res.delay);
    }
    if (go_on) {
      std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
      for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
      const bool chunked = !res.chunks.empty();
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!has_header(res.headers, "Content-Length")) {
        head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
      }
      if (!has_header(res.headers, "Connection")) head += "Connection: close\r\n";
      head += "\r\n";
      // HEAD, 204 and 304 get headers only. The added Content-Length still states the body's size.
      const bool head_only = req.method == "HEAD" || res.status == 204 || res.status == 304;
      if (!chunked) {
        if (!head_only) head += res.body;
        send_all(fd, head);
      } else if (send_all(fd, head) && !head_only) {
        bool ok = true;
        for (const auto& [wait, data] : res.chunks) {
          if (!(ok = pause(wait))) break;
          // A zero-size chunk marks the end of the body, so empty data is skipped.
          if (data.empty()) continue;  // an empty chunk would end the body
          char size[32];
          // Chunk sizes are hex: a 300-byte chunk starts "12c\r\n".
          std::snprintf(size, sizeof size, "%zx\r\n", data.size());
          if (!(ok = send_all(fd, std::string(size) + data + "\r\n"))) break;
        }
        // With cut_short the final "0" chunk is never sent, so the client sees the stream end
        // early.
        if (ok && !res.cut_short) send_all(fd, "0\r\n\r\n");
      }
    }
  }
  // Let the client read everything before the socket goes away: half-close, then
  // drain briefly so unread input does not turn the close into a reset.
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  pollfd p = {fd, POLLIN, 0};
  // Each wait lasts up to 500 ms and stops at EOF or when no data arrives in that time.
  while (::poll(&p, 1, 500) > 0 && ::recv(fd, sink, sizeof sink, 0) > 0) {
  }
  // The socket is removed from open_fds_ and closed under the lock. The destructor's shutdown pass
  // therefore never sees a number that is already closed and possibly reused.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

namespace {

// A port bound for the rest of the process and never listened on; 0 when none could be.
uint16_t hold_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // SO_REUSEPORT is set before bind, so a TestServer that asks for the same port with the same
  // option can bind beside this socket.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  // The socket never listens, so connections to this port are refused until a TestServer takes it.
  return ntohs(addr.sin_port);  // the socket stays open until the process ends
}

}  // namespace

std::string HostPorts::deck_origin() const { return "http://127.0.0.1:" + std::to_string(deck); }
std::string HostPorts::decks_origin() const { return "http://127.0.0.1:" + std::to_string(decks); }

const HostPorts& host_ports() {
  // Initialised once, on the first call. If hold_port fails, the throw leaves it uninitialised, so
  // a later call tries again.
  static const HostPorts ports = [] {
    HostPorts p{hold_port(), hold_port()};
    if (p.deck == 0 || p.decks == 0) throw std::runtime_error("test hosts: no loopback port could be held");
    return p;
  }();
  return ports;
}

bool nothing_listens(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  // Only ECONNREFUSED counts. A successful connect or any other error gives false.
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace vuro::test
