#include "offline/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "offline/paths.hpp"
#include "os/strings.hpp"
#include "url/url.hpp"

namespace vuro::offline {
namespace {

constexpr std::string_view kApiPrefix = "/__offline/api/";
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxConnections = 1024;
constexpr size_t kInlineBody = 16 * 1024;  // smaller bodies travel in the header's buffer
constexpr size_t kMaxQueued = 4 * 1024 * 1024;  // answers waiting for a slow reader
constexpr size_t kMaxBuffered = 256 * 1024;     // request bytes read ahead

// Where needle first stands in haystack, ASCII case ignored; npos when nowhere.
size_t ifind(std::string_view haystack, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (os::iequals(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

HttpAnswer json_answer(int status, std::string body) {
  return {status, "application/json", std::move(body), nullptr};
}
HttpAnswer error_json(int status, std::string_view error) {
  return json_answer(status, "{\"error\":\"" + std::string(error) + "\"}");
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// A path without an extension of up to five characters, or ending in .html,
// is a route of the deck's own page code: it gets index.html.
bool is_page_route(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string_view ext = last.substr(dot + 1);
  return ext.empty() || char_count(ext) > 5 || ext == "html";
}

// Media types come from the manifest a page sent: only visible ASCII goes into a header.
bool header_safe(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

// A regular file, open for sending; none when it cannot be opened.
std::shared_ptr<const OpenFile> open_regular(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const OpenFile>(fd, static_cast<uint64_t>(st.st_size));
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

}  // namespace

// ---------------------------------------------------------------- answers

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string vuro_script(std::string_view deck_id) {
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["api"] = "/__offline/api";
  config["badge"] = false;
  config["room"] = std::string(deck_id);
  std::string json = config.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string safe;
  safe.reserve(json.size() + 16);
  for (char c : json) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return "<script>window.__OMBRI_VURO__=" + safe + ";window.__OMBRI_VURO_OFFLINE__=true</script>";
}

std::string inject_script(std::string_view html, std::string_view script) {
  std::string text = url::utf8_lossy(html);
  size_t at = ifind(text, "<script");
  if (at == std::string::npos) at = ifind(text, "</head>");
  if (at == std::string::npos) at = 0;
  text.insert(at, script);
  return text;
}

HttpAnswer answer_request(std::string_view method, std::string_view target, std::optional<std::string_view> host,
                          uint16_t port, const DeckFinder& find) {
  // DNS rebinding: a page of another name resolving to 127.0.0.1 gets nothing.
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  if (!host || *host != own_host) return error_json(421, "wrong host");

  std::string_view path = target.substr(0, target.find_first_of("?#"));

  if (path.size() >= kApiPrefix.size() && path.starts_with(kApiPrefix)) {
    if (os::iequals(method, "POST")) return {204, "", "", nullptr};
    std::string_view rest = path.substr(kApiPrefix.size());
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t slash = rest.find('/', start);
      parts.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() == 3 && parts[0] == "decks" && parts[2] == "presenter") {
      return json_answer(200, R"({"required":false,"ok":true})");
    }
    return error_json(503, "offline");
  }

  if (method != "GET" && method != "HEAD") return {405, "", "", nullptr};

  if (!path.starts_with("/@")) return error_json(404, "not found");
  std::string_view after = path.substr(2);
  size_t slash = after.find('/');
  if (slash == std::string_view::npos) return error_json(404, "not found");
  std::string_view handle = after.substr(0, slash);
  std::string_view rest = after.substr(slash + 1);
  size_t slug_end = rest.find('/');
  std::string_view slug = rest.substr(0, slug_end);
  std::string_view file_part = slug_end == std::string_view::npos ? std::string_view() : rest.substr(slug_end + 1);

  std::string file = url::percent_decode(file_part);
  if (!is_utf8(file)) return error_json(400, "bad path");

  auto deck = find(handle, slug);
  if (!deck) return error_json(404, "not saved");

  std::string serve = file.empty() ? std::string("index.html") : std::move(file);
  auto entry = deck->meta.files.find(serve);
  if (entry == deck->meta.files.end()) {
    if (!is_page_route(serve)) return error_json(404, "not found");
    entry = deck->meta.files.find("index.html");
    if (entry == deck->meta.files.end()) return error_json(404, "not found");
    serve = "index.html";
  }

  // Only listed files are read, and only through a checked relative path.
  auto rel = safe_relative_path(serve);
  if (!rel) return error_json(400, "bad path");
  const std::string& listed_type = entry->second.type;
  std::string type = header_safe(listed_type) ? listed_type : std::string();
  const std::filesystem::path file_path = deck->files_dir / *rel;
  if (serve == "index.html") {
    auto bytes = read_whole(file_path);
    if (!bytes) return {404, "", "missing", nullptr};
    return {200, std::move(type), inject_script(*bytes, vuro_script(deck->meta.id)), nullptr};
  }
  auto opened = open_regular(file_path);
  if (!opened) return {404, "", "missing", nullptr};
  if (opened->size() <= kInlineBody) {
    // Small files travel in the same write as the header.
    std::string small(static_cast<size_t>(opened->size()), '\0');
    size_t got = 0;
    while (got < small.size()) {
      ssize_t n = ::pread(opened->fd(), small.data() + got, small.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    small.resize(got);
    return {200, std::move(type), std::move(small), nullptr};
  }
  return {200, std::move(type), std::string(), std::move(opened)};
}

// ---------------------------------------------------------------- connections

namespace {

// Answer bytes waiting for the socket: text, or a file sent straight from the disk cache.
struct Chunk {
  std::string bytes;
  std::shared_ptr<const OpenFile> file;
  uint64_t sent = 0;
  uint64_t size() const { return file ? file->size() : bytes.size(); }
};

struct Conn {
  int fd = -1;
  std::string in;
  uint64_t skip = 0;        // request body bytes still to drop
  std::deque<Chunk> out;    // answers waiting for the socket
  bool closing = false;     // close once out is sent
  uint32_t interest = 0;
};

struct Head {
  std::string_view method, target;
  std::optional<std::string_view> host;
  int host_count = 0;
  uint64_t content_length = 0;
  bool chunked = false;
  bool keep_alive = true;
  bool expect_continue = false;
};

bool has_token(std::string_view list, std::string_view token) {
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    const size_t length = comma == std::string_view::npos ? std::string_view::npos : comma - start;
    if (os::iequals(os::trim(list.substr(start, length)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Parses the head (without its final blank line). 0 when it is sound, else
// the status to answer before closing.
int parse_head(std::string_view text, Head& head) {
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) return 400;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.1") {
    head.keep_alive = true;
  } else if (version == "HTTP/1.0") {
    head.keep_alive = false;
  } else if (version.starts_with("HTTP/")) {
    return 505;
  } else {
    return 400;
  }
  bool have_length = false;
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = text.find("\r\n", start);
    std::string_view h = text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (h.empty()) continue;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string_view name = h.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return 400;
    std::string_view value = os::trim(h.substr(colon + 1));
    if (os::iequals(name, "host")) {
      ++head.host_count;
      head.host = value;
    } else if (os::iequals(name, "content-length")) {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return 400;
      }
      uint64_t n = std::stoull(std::string(value));
      if (have_length && n != head.content_length) return 400;
      head.content_length = n;
      have_length = true;
    } else if (os::iequals(name, "transfer-encoding")) {
      head.chunked = true;
    } else if (os::iequals(name, "connection")) {
      // HTTP/1.0 peers are answered once and closed; 1.1 keeps the connection unless told.
      if (has_token(value, "close")) head.keep_alive = false;
    } else if (os::iequals(name, "expect")) {
      head.expect_continue = os::iequals(value, "100-continue");
    }
  }
  if (head.host_count != 1) head.host.reset();
  return 0;
}

void queue_answer(Conn& c, HttpAnswer&& a, bool head_only, bool close) {
  const uint64_t length = a.length();
  std::string out;
  out.reserve(256 + (!a.file && length <= kInlineBody ? length : 0));
  out += "HTTP/1.1 ";
  out += std::to_string(a.status);
  out += ' ';
  out += reason_phrase(a.status);
  out += "\r\n";
  if (!a.content_type.empty()) {
    out += "Content-Type: ";
    out += a.content_type;
    out += "\r\n";
  }
  if (a.status != 204) {
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
  }
  if (a.status == 405) out += "Allow: GET, HEAD\r\n";
  out += "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  const bool with_body = !head_only && a.status != 204 && length > 0;
  if (with_body && !a.file && length <= kInlineBody) {
    out += a.body;
    c.out.push_back({std::move(out), nullptr, 0});
    return;
  }
  c.out.push_back({std::move(out), nullptr, 0});
  if (!with_body) return;
  if (a.file) {
    c.out.push_back({std::string(), std::move(a.file), 0});
  } else {
    c.out.push_back({std::move(a.body), nullptr, 0});
  }
}

}  // namespace

struct OfflineServer::Worker {
  int epoll_fd = -1;
  int wake_fd = -1;
  std::mutex mutex;  // guards conns: the acceptor adds, the worker removes
  std::unordered_set<Conn*> conns;
};

namespace {

char kListenTag;
char kWakeTag;

void set_interest(int epoll_fd, Conn& c, uint32_t interest) {
  if (c.interest == interest) return;
  epoll_event ev{};
  ev.events = interest;
  ev.data.ptr = &c;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
  c.interest = interest;
}

// Sends what is queued; false when the connection broke.
bool flush(Conn& c) {
  while (!c.out.empty()) {
    Chunk& front = c.out.front();
    if (front.file) {
      off_t offset = static_cast<off_t>(front.sent);
      const uint64_t left = front.file->size() - front.sent;
      ssize_t n = ::sendfile(c.fd, front.file->fd(), &offset, static_cast<size_t>(std::min<uint64_t>(left, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      // The file shrank after its length was announced: the answer cannot be finished.
      if (n == 0) return false;
      front.sent += static_cast<uint64_t>(n);
      if (front.sent == front.file->size()) c.out.pop_front();
      continue;
    }
    iovec iov[16];
    int count = 0;
    bool file_follows = false;
    for (auto it = c.out.begin(); it != c.out.end() && count < 16; ++it) {
      if (it->file) {
        file_follows = true;
        break;
      }
      iov[count].iov_base = const_cast<char*>(it->bytes.data()) + it->sent;
      iov[count].iov_len = it->bytes.size() - it->sent;
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // A header followed by file bytes leaves in the same segments.
    ssize_t sent = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | (file_follows ? MSG_MORE : 0));
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    auto left = static_cast<uint64_t>(sent);
    while (left > 0 && !c.out.empty() && !c.out.front().file) {
      Chunk& chunk = c.out.front();
      const uint64_t rest = chunk.bytes.size() - chunk.sent;
      if (left >= rest) {
        left -= rest;
        c.out.pop_front();
      } else {
        chunk.sent += left;
        left = 0;
      }
    }
  }
  return true;
}

uint64_t queued_bytes(const Conn& c) {
  uint64_t total = 0;
  for (const auto& chunk : c.out) total += chunk.size() - chunk.sent;
  return total;
}

void handle_input(Conn& c, uint16_t port, const DeckFinder& find) {
  size_t pos = 0;
  // Pipelined requests wait while earlier answers are still unsent.
  while (!c.closing && queued_bytes(c) < kMaxQueued) {
    if (c.skip > 0) {
      size_t drop = static_cast<size_t>(std::min<uint64_t>(c.skip, c.in.size() - pos));
      pos += drop;
      c.skip -= drop;
      if (c.skip > 0) break;
    }
    std::string_view pending(c.in.data() + pos, c.in.size() - pos);
    size_t end = pending.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (pending.size() > kMaxHead) {
        queue_answer(c, {431, "", "", nullptr}, false, true);
        c.closing = true;
      }
      break;
    }
    Head head;
    if (int status = parse_head(pending.substr(0, end), head); status != 0) {
      queue_answer(c, {status, "", "", nullptr}, false, true);
      c.closing = true;
      break;
    }
    pos += end + 4;
    // A chunked body cannot be skipped safely here: answer, then close.
    bool close = !head.keep_alive || head.chunked;
    if (head.expect_continue && head.content_length > 0 && !head.chunked) {
      c.out.push_back({"HTTP/1.1 100 Continue\r\n\r\n", nullptr, 0});
    }
    HttpAnswer answer = answer_request(head.method, head.target, head.host, port, find);
    queue_answer(c, std::move(answer), head.method == "HEAD", close);
    c.skip = head.content_length;
    if (close) c.closing = true;
  }
  c.in.erase(0, pos);
}

}  // namespace

Result<std::unique_ptr<OfflineServer>> OfflineServer::start(uint16_t preferred, unsigned threads, DeckFinder find) {
  auto bind_to = [](uint16_t port) -> Result<int> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
      std::string reason = std::strerror(errno);
      ::close(fd);
      return fail(std::move(reason));
    }
    return fd;
  };
  Result<int> bound = fail("not bound");
  if (preferred != 0) bound = bind_to(preferred);
  if (!bound) bound = bind_to(0);
  if (!bound) return bound.error();

  std::unique_ptr<OfflineServer> server(new OfflineServer());
  server->listen_fd_ = *bound;
  server->find_ = std::move(find);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(server->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(std::strerror(errno));
  }
  server->port_ = ntohs(addr.sin_port);

  const unsigned count = threads == 0 ? 1 : threads;
  for (unsigned i = 0; i < count; ++i) {
    auto w = std::make_unique<Worker>();
    w->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    w->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->epoll_fd < 0 || w->wake_fd < 0) return fail(std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &kWakeTag;
    ::epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, w->wake_fd, &ev);
    if (i == 0) {
      ev.data.ptr = &kListenTag;
      ::epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, server->listen_fd_, &ev);
    }
    server->workers_.push_back(std::move(w));
  }
  for (size_t i = 0; i < server->workers_.size(); ++i) {
    server->threads_.emplace_back([s = server.get(), i] { s->run(i); });
  }
  return server;
}

OfflineServer::~OfflineServer() {
  for (auto& w : workers_) {
    uint64_t one = 1;
    if (w->wake_fd >= 0) (void)!::write(w->wake_fd, &one, sizeof one);
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& w : workers_) {
    for (Conn* c : w->conns) {
      ::close(c->fd);
      delete c;
    }
    if (w->epoll_fd >= 0) ::close(w->epoll_fd);
    if (w->wake_fd >= 0) ::close(w->wake_fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void OfflineServer::accept_ready() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // Out of descriptors: pause briefly rather than spin on the ready socket.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Worker& w = *workers_[next_worker_++ % workers_.size()];
    auto* c = new Conn;
    c->fd = fd;
    c->interest = EPOLLIN | EPOLLRDHUP;
    {
      std::lock_guard lock(w.mutex);
      if (w.conns.size() * workers_.size() >= kMaxConnections) {
        ::close(fd);
        delete c;
        continue;
      }
      w.conns.insert(c);
    }
    epoll_event ev{};
    ev.events = c->interest;
    ev.data.ptr = c;
    if (::epoll_ctl(w.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lock(w.mutex);
      w.conns.erase(c);
      ::close(fd);
      delete c;
    }
  }
}

void OfflineServer::run(size_t index) {
  Worker& w = *workers_[index];
  auto drop = [&w](Conn* c) {
    ::epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    {
      std::lock_guard lock(w.mutex);
      w.conns.erase(c);
    }
    delete c;
  };
  epoll_event events[64];
  char buffer[64 * 1024];
  for (;;) {
    int n = ::epoll_wait(w.epoll_fd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &kWakeTag) return;
      if (tag == &kListenTag) {
        accept_ready();
        continue;
      }
      Conn* c = static_cast<Conn*>(tag);
      const uint32_t ev = events[i].events;
      bool alive = true;
      if (ev & EPOLLERR) alive = false;
      if (alive && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) && c->out.empty()) {
        for (;;) {
          ssize_t got = ::recv(c->fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            c->in.append(buffer, static_cast<size_t>(got));
            // The rest waits for the next event once a fair share is buffered.
            if (static_cast<size_t>(got) < sizeof buffer || c->in.size() >= kMaxBuffered) break;
            continue;
          }
          if (got == 0) {
            c->closing = true;  // the peer is done sending: answer what came, then close
          } else if (errno == EINTR) {
            continue;
          } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            alive = false;
          }
          break;
        }
        if (alive) {
          const bool eof = c->closing;
          c->closing = false;
          handle_input(*c, port_, find_);
          if (eof) c->closing = true;
        }
      }
      // Answer, and keep answering pipelined requests while the socket takes the bytes.
      while (alive) {
        if (!flush(*c)) {
          alive = false;
          break;
        }
        if (!c->out.empty()) break;
        if (c->closing) {
          alive = false;
          break;
        }
        size_t before = c->in.size();
        if (before == 0) break;
        handle_input(*c, port_, find_);
        if (c->out.empty() && c->in.size() == before) break;
      }
      if (!alive) {
        drop(c);
        continue;
      }
      set_interest(w.epoll_fd, *c, (c->out.empty() ? EPOLLIN : EPOLLOUT) | EPOLLRDHUP);
    }
  }
}

}  // namespace vuro::offline
