#include "offline/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>

#include "net/http.hpp"
#include "offline/paths.hpp"
#include "os/fd.hpp"
#include "os/json.hpp"
#include "os/strings.hpp"
#include "os/system_error.hpp"
#include "url/url.hpp"

namespace vuro::offline {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kApiPrefix = "/__offline/api/";
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kInlineBody = 16 * 1024;        // smaller bodies travel in the header's buffer
constexpr size_t kMaxQueuedBytes = 256 * 1024;   // copied answer bytes waiting for a slow reader
constexpr size_t kMaxQueuedChunks = 32;          // pipelined answers waiting (each may hold a file open)
constexpr size_t kMaxBuffered = 256 * 1024;      // request bytes read ahead
constexpr size_t kPack = 4;                      // connections a thread takes before the next one starts
constexpr uint64_t kLargeAnswer = 512 * 1024;    // a file this large keeps a thread busy on its own
constexpr int kLoneHeads = 2;                    // a connection's first large answers whose head leaves alone
constexpr std::string_view kFixedHeaders =
    "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n";

// Where needle first stands in haystack, ASCII case ignored; npos when nowhere.
size_t ifind(std::string_view haystack, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (os::iequals(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

HttpAnswer json_answer(int status, std::string body) {
  HttpAnswer a;
  a.status = status;
  a.content_type = "application/json";
  a.body = std::move(body);
  return a;
}
HttpAnswer error_json(int status, std::string_view error) {
  return json_answer(status, "{\"error\":\"" + std::string(error) + "\"}");
}
HttpAnswer plain(int status, std::string body = {}) {
  HttpAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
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
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd.get(), data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

// A regular file, open for sending; none when it cannot be opened.
std::shared_ptr<const OpenFile> open_regular(const std::filesystem::path& path) {
  os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return std::make_shared<const OpenFile>(std::move(fd), static_cast<uint64_t>(st.st_size));
}

// The secret compared in time that does not depend on where it differs.
bool is_run_secret(std::string_view text) {
  const std::string& secret = run_secret();
  return text.size() == secret.size() && CRYPTO_memcmp(text.data(), secret.data(), secret.size()) == 0;
}

bool own_host(std::string_view host, uint16_t port) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (!host.starts_with(kLoopback)) return false;
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  return ec == std::errc() && host.substr(kLoopback.size()) == std::string_view(digits, end - digits);
}

bool same_deck(const std::weak_ptr<const StoredVuro>& kept, const std::shared_ptr<const StoredVuro>& deck) {
  return !kept.owner_before(deck) && !deck.owner_before(kept);
}

}  // namespace

// ---------------------------------------------------------------- the run's secret

const std::string& run_secret() {
  static const std::string secret = [] {
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
      ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got += static_cast<size_t>(n);
    }
    // Without a random source there is no secret worth the name: stop here.
    if (got < sizeof bytes && RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
    return os::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }();
  return secret;
}

// ---------------------------------------------------------------- answers

std::string vuro_script(std::string_view deck_id) {
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["api"] = "/__offline/api";
  config["badge"] = false;
  config["room"] = std::string(deck_id);
  std::string json = os::dump_compact(config);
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

std::shared_ptr<const std::string> FileCache::page(const std::shared_ptr<const StoredVuro>& deck,
                                                   const std::filesystem::path& path) {
  const std::string& key = path.native();
  std::promise<std::shared_ptr<const std::string>> promise;
  std::shared_future<std::shared_ptr<const std::string>> ready;
  uint64_t mine = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // Kept (or being prepared) for the same index entry: the deck was not saved again since.
    if (it != entries_.end() && same_deck(it->second.deck, deck)) {
      it->second.used = ++clock_;
      ready = it->second.page;
    } else {
      if (it != entries_.end()) {
        bytes_ -= it->second.size;
        entries_.erase(it);
      }
      mine = ++clock_;
      entries_.emplace(key, Entry{deck, promise.get_future().share(), 0, mine, mine});
    }
  }
  // Another thread is preparing it, or has: one copy, whoever asks.
  if (ready.valid()) return ready.get();

  std::shared_ptr<const std::string> made;
  if (auto html = read_whole(path)) {
    made = std::make_shared<const std::string>(inject_script(*html, vuro_script(deck->meta.id)));
    ++pages_built_;
  }
  promise.set_value(made);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.id != mine) return made;  // dropped meanwhile
  if (!made) {
    entries_.erase(it);  // unreadable now; the next request tries again
    return made;
  }
  it->second.size = made->size();
  bytes_ += made->size();
  // The newest page stays even when it alone is over the budget.
  while (bytes_ > page_budget_ && entries_.size() > 1) {
    auto oldest = entries_.end();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      if (e->second.id != mine && (oldest == entries_.end() || e->second.used < oldest->second.used)) oldest = e;
    }
    bytes_ -= oldest->second.size;
    entries_.erase(oldest);
  }
  return made;
}

std::shared_ptr<const FileCache::Kept> FileCache::file(const std::shared_ptr<const StoredVuro>& deck,
                                                       std::string_view request_path) const {
  std::shared_lock lock(files_mutex_);
  auto it = decks_.find(deck.get());
  if (it == decks_.end() || !same_deck(it->second.deck, deck)) return nullptr;
  auto found = it->second.files.find(request_path);
  return found == it->second.files.end() ? nullptr : found->second;
}

void FileCache::keep(const std::shared_ptr<const StoredVuro>& deck, std::string_view request_path,
                     std::shared_ptr<const Kept> kept) {
  auto weight = [](const Kept& k) { return std::pair<size_t, size_t>{k.bytes ? k.bytes->size() : 0, k.file ? 1 : 0}; };
  auto forget = [&](DeckFiles& d) {
    for (const auto& [path, k] : d.files) {
      auto [bytes, open] = weight(*k);
      file_bytes_ -= bytes;
      open_ -= open;
    }
    d.files.clear();
  };
  const auto [bytes, open] = weight(*kept);
  if (bytes > file_budget_ || open > max_open_) return;
  std::unique_lock lock(files_mutex_);
  DeckFiles& mine = decks_[deck.get()];
  if (!same_deck(mine.deck, deck)) {
    forget(mine);  // kept for an index entry that is gone (and was at the same address)
    mine.deck = deck;
  }
  // Over a budget: others go first, decks no longer in the index before all.
  for (int pass = 0; pass < 2 && (file_bytes_ + bytes > file_budget_ || open_ + open > max_open_); ++pass) {
    for (auto it = decks_.begin(); it != decks_.end();) {
      if (file_bytes_ + bytes <= file_budget_ && open_ + open <= max_open_) break;
      DeckFiles& d = it->second;
      if (pass == 0 && !d.deck.expired()) {
        ++it;
        continue;
      }
      while (!d.files.empty() && (file_bytes_ + bytes > file_budget_ || open_ + open > max_open_)) {
        auto [b, o] = weight(*d.files.begin()->second);
        file_bytes_ -= b;
        open_ -= o;
        d.files.erase(d.files.begin());
      }
      if (d.files.empty() && &d != &mine) {
        it = decks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (mine.files.try_emplace(std::string(request_path), std::move(kept)).second) {
    file_bytes_ += bytes;
    open_ += open;
  }
}

void FileCache::sweep() {
  bool stale = false;
  {
    std::shared_lock lock(files_mutex_);
    for (const auto& [key, d] : decks_) stale = stale || d.deck.expired();
  }
  if (stale) {
    std::unique_lock lock(files_mutex_);
    for (auto it = decks_.begin(); it != decks_.end();) {
      if (!it->second.deck.expired()) {
        ++it;
        continue;
      }
      for (const auto& [path, k] : it->second.files) {
        file_bytes_ -= k->bytes ? k->bytes->size() : 0;
        open_ -= k->file ? 1 : 0;
      }
      it = decks_.erase(it);
    }
  }
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.deck.expired() && it->second.size > 0) {
      bytes_ -= it->second.size;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool FileCache::empty() const {
  {
    std::shared_lock lock(files_mutex_);
    if (!decks_.empty()) return false;
  }
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

size_t FileCache::open_files() const {
  std::shared_lock lock(files_mutex_);
  return open_;
}

HttpAnswer answer_request(const HttpRequest& request, uint16_t port, const DeckFinder& find, FileCache& cache) {
  // DNS rebinding: a page of another name resolving to 127.0.0.1 gets nothing.
  if (!request.host || !own_host(*request.host, port)) return error_json(421, "wrong host");

  // Only the program's own windows: their pages' requests carry the run's secret.
  if (!request.key || !is_run_secret(*request.key)) return error_json(403, "forbidden");
  // A service worker would see that secret in the requests it intercepts.
  if (request.service_worker) return error_json(403, "forbidden");

  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find_first_of("?#"));

  const std::string_view method = request.method;
  if (path.size() >= kApiPrefix.size() && path.starts_with(kApiPrefix)) {
    if (os::iequals(method, "POST")) return plain(204);
    std::string_view api = path.substr(kApiPrefix.size());
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
      size_t slash = api.find('/', start);
      parts.push_back(api.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() == 3 && parts[0] == "decks" && parts[2] == "presenter") {
      return json_answer(200, R"({"required":false,"ok":true})");
    }
    return error_json(503, "offline");
  }

  if (method != "GET" && method != "HEAD") return plain(405);

  if (!path.starts_with("/@")) return error_json(404, "not found");
  std::string_view after = path.substr(2);
  size_t slash = after.find('/');
  if (slash == std::string_view::npos) return error_json(404, "not found");
  std::string_view handle = after.substr(0, slash);
  std::string_view deck_rest = after.substr(slash + 1);
  size_t slug_end = deck_rest.find('/');
  std::string_view slug = deck_rest.substr(0, slug_end);
  std::string_view file_part =
      slug_end == std::string_view::npos ? std::string_view() : deck_rest.substr(slug_end + 1);

  auto deck = find(handle, slug);
  if (deck) {
    if (auto kept = cache.file(deck, file_part)) {
      HttpAnswer a;
      a.content_type = kept->type;
      a.shared = kept->bytes;
      a.file = kept->file;
      return a;
    }
  }

  std::string file = url::percent_decode(file_part);
  if (!is_utf8(file)) return error_json(400, "bad path");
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
  HttpAnswer a;
  a.content_type = std::move(type);
  if (serve == "index.html") {
    a.shared = cache.page(deck, file_path);
    if (!a.shared) return plain(404, "missing");
    return a;
  }
  auto opened = open_regular(file_path);
  if (!opened) return plain(404, "missing");
  auto kept = std::make_shared<FileCache::Kept>();
  kept->type = a.content_type;
  if (opened->size() <= kInlineBody) {
    // Small files are kept as bytes: they travel in the same write as the header.
    std::string small(static_cast<size_t>(opened->size()), '\0');
    size_t got = 0;
    while (got < small.size()) {
      ssize_t n = ::pread(opened->fd(), small.data() + got, small.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    small.resize(got);
    kept->bytes = std::make_shared<const std::string>(std::move(small));
  } else {
    kept->file = std::move(opened);
  }
  a.shared = kept->bytes;
  a.file = kept->file;
  cache.keep(deck, file_part, std::move(kept));
  return a;
}

// ---------------------------------------------------------------- connections

namespace {

// Answer bytes waiting for the socket: owned text, shared text, or a file sent
// straight from the disk cache.
struct Chunk {
  std::string bytes;
  std::shared_ptr<const std::string> shared;
  std::shared_ptr<const OpenFile> file;
  uint64_t sent = 0;
  [[nodiscard]] std::string_view text() const { return shared ? std::string_view(*shared) : bytes; }
  [[nodiscard]] uint64_t size() const { return file ? file->size() : text().size(); }
};

struct Conn {
  os::Fd fd;
  size_t slot = 0;          // index in the worker's list
  bool dead = false;        // closed; freed once the current batch of events is done
  std::string in;
  size_t scanned = 0;       // bytes of the pending head already searched for its end
  uint64_t skip = 0;        // request body bytes still to drop
  std::deque<Chunk> out;    // answers waiting for the socket
  size_t owned_queued = 0;  // bytes of out held as copies
  bool closing = false;     // close once out is sent
  uint32_t interest = 0;
  Clock::time_point progress;    // the last byte read or sent
  Clock::time_point useful;      // accepted, a request taken or answer bytes sent: who goes first at the cap
  Clock::time_point head_since;  // the first byte of the pending head; epoch when none is pending
  bool large = false;            // answered with a large file since this worker last looked
  bool leaving = false;          // to be handed to a less loaded thread after this batch of events
  int lone_heads = 0;            // large answers whose head left in a segment of its own
};

struct Head {
  std::string_view method, target;
  std::optional<std::string_view> host;
  int host_count = 0;
  std::optional<std::string_view> key;
  int key_count = 0;
  bool service_worker = false;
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

// Just past the blank line that ends the head in text, searching from `from`;
// npos while it has not come. Lines end in CRLF or a bare LF.
size_t head_end(std::string_view text, size_t from) {
  while (from < text.size()) {
    const void* found = std::memchr(text.data() + from, '\n', text.size() - from);
    if (found == nullptr) return std::string_view::npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
    from = at + 1;
  }
  return std::string_view::npos;
}

// Parses a head (through its blank line). 0 when it is sound, else the status
// to answer before closing.
int parse_head(std::string_view text, Head& head) {
  bool first = true;
  bool have_length = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos) return 400;  // a bare CR
    if (first) {
      first = false;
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
      continue;
    }
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return 400;  // folded lines are not taken
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return 400;
    std::string_view value = os::trim(line.substr(colon + 1));
    if (os::iequals(name, "host")) {
      ++head.host_count;
      head.host = value;
    } else if (os::iequals(name, kKeyHeader)) {
      ++head.key_count;
      head.key = value;
    } else if (os::iequals(name, "service-worker")) {
      head.service_worker = true;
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
  if (head.key_count != 1) head.key.reset();
  return 0;
}

void push_owned(Conn& c, std::string bytes) {
  c.owned_queued += bytes.size();
  c.out.push_back({std::move(bytes), nullptr, nullptr, 0});
}

void queue_answer(Conn& c, HttpAnswer&& a, bool head_only, bool close) {
  const uint64_t length = a.length();
  const bool with_body = !head_only && a.status != 204 && length > 0;
  const bool inline_body = with_body && !a.file && !a.shared && length <= kInlineBody;
  std::string out;
  out.reserve(256 + (inline_body ? length : 0));
  out += "HTTP/1.1 ";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, a.status);
  out.append(digits, end);
  out += ' ';
  const std::string_view phrase = net::reason_phrase(a.status);
  out += phrase.empty() ? std::string_view("Unknown") : phrase;
  out += "\r\n";
  if (!a.content_type.empty()) {
    out += "Content-Type: ";
    out += a.content_type;
    out += "\r\n";
  }
  if (a.status != 204) {
    out += "Content-Length: ";
    auto [len_end, len_ec] = std::to_chars(digits, digits + sizeof digits, length);
    out.append(digits, len_end);
    out += "\r\n";
  }
  if (a.status == 405) out += "Allow: GET, HEAD\r\n";
  out += kFixedHeaders;
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (inline_body) {
    out += a.body;
    push_owned(c, std::move(out));
    return;
  }
  push_owned(c, std::move(out));
  if (!with_body) return;
  if (a.file) {
    c.large = c.large || a.file->size() >= kLargeAnswer;
    c.out.push_back({std::string(), nullptr, std::move(a.file), 0});
  } else if (a.shared) {
    c.out.push_back({std::string(), std::move(a.shared), nullptr, 0});
  } else {
    push_owned(c, std::move(a.body));
  }
}

// Sends what is queued; false when the connection broke. progress is set when bytes left.
bool flush(Conn& c, bool& progress) {
  while (!c.out.empty()) {
    Chunk& front = c.out.front();
    if (front.file) {
      off_t offset = static_cast<off_t>(front.sent);
      const uint64_t left = front.file->size() - front.sent;
      ssize_t n = ::sendfile(c.fd.get(), front.file->fd(), &offset, static_cast<size_t>(std::min<uint64_t>(left, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      // The file shrank after its length was announced: the answer cannot be finished.
      if (n == 0) return false;
      progress = true;
      front.sent += static_cast<uint64_t>(n);
      if (front.sent == front.file->size()) c.out.pop_front();
      continue;
    }
    iovec iov[16];
    int count = 0;
    const Chunk* file = nullptr;
    for (auto it = c.out.begin(); it != c.out.end() && count < 16; ++it) {
      if (it->file) {
        file = &*it;
        break;
      }
      std::string_view text = it->text();
      iov[count].iov_base = const_cast<char*>(text.data()) + it->sent;
      iov[count].iov_len = text.size() - it->sent;
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // A header followed by file bytes leaves in the same segments, except on a
    // connection's first large answers. A reader's TCP window steps up when a
    // small segment reaches its emptied queue, and a head riding in a full segment
    // never is one: a reader of many large files at once kept its first, small
    // window for seconds. Later heads ride again: a head alone on every answer
    // held the window at that step (bench/offline --windows shows both).
    const bool lone_head = file != nullptr && file->file->size() >= kLargeAnswer && c.lone_heads < kLoneHeads;
    ssize_t sent = ::sendmsg(c.fd.get(), &msg, MSG_NOSIGNAL | (file != nullptr && !lone_head ? MSG_MORE : 0));
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    progress = progress || sent > 0;
    auto left = static_cast<uint64_t>(sent);
    while (left > 0 && !c.out.empty() && !c.out.front().file) {
      Chunk& chunk = c.out.front();
      const uint64_t rest = chunk.size() - chunk.sent;
      if (left >= rest) {
        left -= rest;
        c.owned_queued -= chunk.bytes.size();
        c.out.pop_front();
      } else {
        chunk.sent += left;
        left = 0;
      }
    }
    // Counted once the whole head has left, however many sends it took.
    if (lone_head && !c.out.empty() && &c.out.front() == file) ++c.lone_heads;
  }
  return true;
}

struct Serving {
  uint16_t port;
  const DeckFinder& find;
  FileCache& cache;
};

void handle_input(Conn& c, const Serving& s, Clock::time_point now) {
  size_t pos = 0;
  // Pipelined requests wait while earlier answers are still unsent.
  while (!c.closing && c.owned_queued < kMaxQueuedBytes && c.out.size() < kMaxQueuedChunks) {
    if (c.skip > 0) {
      size_t drop = static_cast<size_t>(std::min<uint64_t>(c.skip, c.in.size() - pos));
      pos += drop;
      c.skip -= drop;
      if (c.skip > 0) break;
    }
    if (c.scanned == 0) {
      // Empty lines before a request line are ignored.
      while (pos < c.in.size() && (c.in[pos] == '\r' || c.in[pos] == '\n')) ++pos;
    }
    if (pos == c.in.size()) break;
    if (c.head_since == Clock::time_point()) c.head_since = now;
    std::string_view pending(c.in.data() + pos, c.in.size() - pos);
    size_t end = head_end(pending, c.scanned);
    if (end == std::string_view::npos) {
      c.scanned = pending.size() >= 2 ? pending.size() - 2 : 0;
      if (pending.size() > kMaxHead) {
        queue_answer(c, plain(431), false, true);
        c.closing = true;
      }
      break;
    }
    if (end > kMaxHead) {
      queue_answer(c, plain(431), false, true);
      c.closing = true;
      break;
    }
    Head head;
    if (int status = parse_head(pending.substr(0, end), head); status != 0) {
      queue_answer(c, plain(status), false, true);
      c.closing = true;
      break;
    }
    pos += end;
    c.scanned = 0;
    c.head_since = Clock::time_point();
    c.useful = now;
    // A chunked body cannot be skipped safely here: answer, then close.
    bool close = !head.keep_alive || head.chunked;
    if (head.expect_continue && head.content_length > 0 && !head.chunked) {
      push_owned(c, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    HttpAnswer answer =
        answer_request({head.method, head.target, head.host, head.key, head.service_worker}, s.port, s.find, s.cache);
    queue_answer(c, std::move(answer), head.method == "HEAD", close);
    c.skip = head.content_length;
    if (close) c.closing = true;
  }
  c.in.erase(0, pos);
}

char kListenTag;
char kWakeTag;

}  // namespace

struct OfflineServer::Worker {
  os::Fd epoll_fd;
  os::Fd wake_fd;
  std::atomic<bool> stop{false};
  std::mutex mutex;          // guards incoming and handed: other threads add, this worker takes
  std::vector<os::Fd> incoming;
  std::vector<Conn*> handed;  // connections other workers gave up, with their state (guarded by mutex)
  std::vector<Conn*> conns;  // this worker's thread only
  std::vector<Conn*> dead;   // closed in this batch of events, freed after it
  std::vector<Conn*> leaving;  // sending large files: handed over after this batch, when another is less loaded
  std::atomic<size_t> load{0};  // connections open or handed over: where the next one goes
};

namespace {

void set_interest(int epoll_fd, Conn& c, uint32_t interest) {
  if (c.interest == interest) return;
  epoll_event ev{};
  ev.events = interest;
  ev.data.ptr = &c;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd.get(), &ev);
  c.interest = interest;
}

// Takes the connection out of this worker's watch and list.
void detach(OfflineServer::Worker& w, Conn* c) {
  ::epoll_ctl(w.epoll_fd.get(), EPOLL_CTL_DEL, c->fd.get(), nullptr);
  w.load.fetch_sub(1, std::memory_order_relaxed);
  Conn* last = w.conns.back();
  w.conns[c->slot] = last;
  last->slot = c->slot;
  w.conns.pop_back();
}

void drop(OfflineServer::Worker& w, Conn* c) {
  if (c->dead) return;
  detach(w, c);
  c->fd.reset();
  c->dead = true;
  w.dead.push_back(c);
}

// Watches a connection this worker now owns; false (and the connection closed) when epoll refuses it.
bool watch(OfflineServer::Worker& w, Conn* c) {
  epoll_event ev{};
  ev.events = c->interest;
  ev.data.ptr = c;
  if (::epoll_ctl(w.epoll_fd.get(), EPOLL_CTL_ADD, c->fd.get(), &ev) != 0) {
    delete c;
    w.load.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  c->slot = w.conns.size();
  w.conns.push_back(c);
  return true;
}

// Closes the connection whose last useful moment is the oldest; false when there is none.
bool evict_one(OfflineServer::Worker& w) {
  if (w.conns.empty()) return false;
  Conn* victim = w.conns.front();
  for (Conn* c : w.conns) {
    if (c->useful < victim->useful) victim = c;
  }
  drop(w, victim);
  return true;
}

void add_conn(OfflineServer::Worker& w, os::Fd fd, size_t cap, Clock::time_point now) {
  // At the cap a new client still gets in: the least recently useful connection makes room.
  while (w.conns.size() >= cap && evict_one(w)) {
  }
  auto* c = new Conn;
  c->fd = std::move(fd);
  c->interest = EPOLLIN;
  c->progress = c->useful = now;
  c->head_since = now;  // the first request's head is due within the deadline from now
  (void)watch(w, c);
}

// Closes the connections past their deadline.
void expire(OfflineServer::Worker& w, const ServerOptions& options, Clock::time_point now) {
  for (size_t i = w.conns.size(); i-- > 0;) {
    Conn* c = w.conns[i];
    bool late;
    if (!c->out.empty() || c->skip > 0 || c->head_since == Clock::time_point()) {
      late = now - c->progress > options.idle_timeout;
    } else {
      late = now - c->head_since > options.header_timeout;
    }
    if (late) drop(w, c);
  }
}

// One connection's events: read, answer, send; closes it when it is done or broken.
void serve(OfflineServer::Worker& w, Conn* c, uint32_t ev, const Serving& s, Clock::time_point now) {
  if (ev & (EPOLLERR | EPOLLHUP)) return drop(w, c);
  static thread_local char buffer[64 * 1024];
  bool peer_done = false;
  if ((ev & EPOLLIN) && c->out.empty()) {
    for (;;) {
      ssize_t got = ::recv(c->fd.get(), buffer, sizeof buffer, 0);
      if (got > 0) {
        c->progress = now;
        c->in.append(buffer, static_cast<size_t>(got));
        // The rest waits for the next event once a fair share is buffered.
        if (static_cast<size_t>(got) < sizeof buffer || c->in.size() >= kMaxBuffered) break;
        continue;
      }
      if (got == 0) {
        peer_done = true;  // the peer is done sending: answer what came, then close
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return drop(w, c);
      }
      break;
    }
    handle_input(*c, s, now);
    if (peer_done) c->closing = true;
  }
  // Answer, and keep answering pipelined requests while the socket takes the bytes.
  for (;;) {
    bool sent = false;
    if (!flush(*c, sent)) return drop(w, c);
    if (sent) c->progress = c->useful = now;
    if (!c->out.empty()) break;
    if (c->closing) return drop(w, c);
    const size_t before = c->in.size();
    if (before == 0) break;
    handle_input(*c, s, now);
    if (c->out.empty() && c->in.size() == before) break;
  }
  // While answers wait only the socket's room matters: a peer that shut its
  // side and stopped reading must not wake this thread again and again.
  set_interest(w.epoll_fd.get(), *c, c->out.empty() ? EPOLLIN : EPOLLOUT);
}

void hand_off(std::vector<std::unique_ptr<OfflineServer::Worker>>& workers, OfflineServer::Worker& from, Conn* c) {
  // Packed connections that turn out to send large files each keep a thread
  // busy: one moves to a thread with at least two fewer, so loads only even out.
  const size_t mine = from.load.load(std::memory_order_relaxed);
  OfflineServer::Worker* to = nullptr;
  size_t least = mine;
  for (auto& w : workers) {
    const size_t load = w->load.load(std::memory_order_relaxed);
    if (w.get() != &from && load + 2 <= mine && load < least) {
      to = w.get();
      least = load;
    }
  }
  if (to == nullptr) return;
  detach(from, c);
  to->load.fetch_add(1, std::memory_order_relaxed);
  bool wake;
  {
    std::lock_guard lock(to->mutex);
    wake = to->incoming.empty() && to->handed.empty();
    to->handed.push_back(c);
  }
  if (wake) {
    uint64_t one = 1;
    (void)!::write(to->wake_fd.get(), &one, sizeof one);
  }
}

// Lets the process hold the connections it may keep, with room for its other files.
size_t descriptor_room(size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  const rlim_t need = static_cast<rlim_t>(wanted) + 256;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? need : std::min(need, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need) return wanted;
  return limit.rlim_cur > 320 ? static_cast<size_t>(limit.rlim_cur) - 256 : 64;
}

}  // namespace

Result<std::unique_ptr<OfflineServer>> OfflineServer::start(uint16_t preferred, unsigned threads, DeckFinder find,
                                                           ServerOptions options) {
  auto bind_to = [](uint16_t port) -> Result<os::Fd> {
    os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(os::errno_words(errno));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      return fail(os::errno_words(errno));
    }
    return fd;
  };
  Result<os::Fd> bound = fail("not bound");
  if (preferred != 0) bound = bind_to(preferred);
  if (!bound) bound = bind_to(0);
  if (!bound) return bound.error();

  std::unique_ptr<OfflineServer> server(new OfflineServer());
  server->listen_fd_ = std::move(bound.value());
  server->find_ = std::move(find);
  server->options_ = options;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(server->listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(os::errno_words(errno));
  }
  server->port_ = ntohs(addr.sin_port);
  (void)run_secret();  // drawn now, not on a serving thread's first request

  // No more threads than CPUs this process may run on: more would only take turns.
  unsigned count = threads == 0 ? 1 : threads;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    count = std::min(count, static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus))));
  }
  const size_t total = descriptor_room(std::max<size_t>(options.max_connections, 1));
  server->cap_per_worker_ = std::max<size_t>(1, total / count);
  for (unsigned i = 0; i < count; ++i) {
    auto w = std::make_unique<Worker>();
    w->epoll_fd.reset(::epoll_create1(EPOLL_CLOEXEC));
    w->wake_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!w->epoll_fd.valid() || !w->wake_fd.valid()) return fail(os::errno_words(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &kWakeTag;
    ::epoll_ctl(w->epoll_fd.get(), EPOLL_CTL_ADD, w->wake_fd.get(), &ev);
    if (i == 0) {
      ev.data.ptr = &kListenTag;
      ::epoll_ctl(w->epoll_fd.get(), EPOLL_CTL_ADD, server->listen_fd_.get(), &ev);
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
    w->stop = true;
    uint64_t one = 1;
    if (w->wake_fd.valid()) (void)!::write(w->wake_fd.get(), &one, sizeof one);
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& w : workers_) {
    for (Conn* c : w->conns) delete c;
    for (Conn* c : w->dead) delete c;
    w->incoming.clear();
    for (Conn* c : w->handed) delete c;
  }
}

OfflineServer::Worker& OfflineServer::pick_worker() {
  // A few keep-alive connections are served sooner by one loop than by threads
  // waking each other: a thread takes up to kPack before the next one starts,
  // then the least loaded takes each new connection.
  Worker* filling = nullptr;
  Worker* least = workers_.front().get();
  size_t filling_load = 0, least_load = least->load.load(std::memory_order_relaxed);
  for (auto& w : workers_) {
    const size_t load = w->load.load(std::memory_order_relaxed);
    if (load < kPack && (filling == nullptr || load > filling_load)) {
      filling = w.get();
      filling_load = load;
    }
    if (load < least_load) {
      least = w.get();
      least_load = load;
    }
  }
  return filling != nullptr ? *filling : *least;
}

void OfflineServer::accept_ready(Worker& self) {
  const Clock::time_point now = Clock::now();
  // A bounded batch, so this thread's own connections are served between batches.
  for (int taken = 0; taken < 256;) {
    os::Fd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: make room, else pause rather than spin on the ready socket.
        if (evict_one(self)) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    ++taken;
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Worker& w = pick_worker();
    w.load.fetch_add(1, std::memory_order_relaxed);
    if (&w == &self) {
      add_conn(self, std::move(fd), cap_per_worker_, now);
      continue;
    }
    bool wake;
    {
      std::lock_guard lock(w.mutex);
      wake = w.incoming.empty() && w.handed.empty();
      w.incoming.push_back(std::move(fd));
    }
    if (wake) {
      uint64_t one_more = 1;
      (void)!::write(w.wake_fd.get(), &one_more, sizeof one_more);
    }
  }
}

void OfflineServer::run(size_t index) {
  // sendfile has no MSG_NOSIGNAL: a peer that went away must not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  Worker& w = *workers_[index];
  const Serving serving{port_, find_, cache_};
  // Deadlines are looked at a few times per the shorter of the two durations.
  const auto shortest = std::min(options_.header_timeout, options_.idle_timeout);
  const auto every = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                           std::chrono::milliseconds(1000));
  Clock::time_point now = Clock::now();
  Clock::time_point next_check = now + every;
  epoll_event events[64];
  std::vector<os::Fd> taken;
  std::vector<Conn*> moved;
  for (;;) {
    // With nothing to watch the thread sleeps until a connection comes: an idle
    // program wakes nobody (the first thread wakes to sweep while it keeps files).
    const bool idle = w.conns.empty() && (index != 0 || cache_.empty());
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_check - now).count();
    int n = ::epoll_wait(w.epoll_fd.get(), events, 64, idle ? -1 : static_cast<int>(std::max<int64_t>(wait, 0)));
    now = Clock::now();
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &kWakeTag) {
        uint64_t value;
        (void)!::read(w.wake_fd.get(), &value, sizeof value);
        if (w.stop) return;
        {
          std::lock_guard lock(w.mutex);
          taken.swap(w.incoming);
          moved.swap(w.handed);
        }
        for (os::Fd& fd : taken) add_conn(w, std::move(fd), cap_per_worker_, now);
        taken.clear();
        for (Conn* c : moved) {
          c->leaving = false;
          (void)watch(w, c);
        }
        moved.clear();
        continue;
      }
      if (tag == &kListenTag) {
        accept_ready(w);
        continue;
      }
      Conn* c = static_cast<Conn*>(tag);
      if (c->dead) continue;
      serve(w, c, events[i].events, serving, now);
      // Sending large files is worth a thread of its own.
      if (!c->dead && c->large && !c->leaving && w.conns.size() > 1) {
        c->large = false;
        c->leaving = true;
        w.leaving.push_back(c);
      }
    }
    // Handed over only now: later events of this batch may still name them.
    for (Conn* c : w.leaving) {
      if (c->dead) continue;
      c->leaving = false;
      hand_off(workers_, w, c);
    }
    w.leaving.clear();
    if (now >= next_check) {
      expire(w, options_, now);
      if (index == 0) cache_.sweep();  // closes files of decks removed meanwhile
      next_check = now + every;
    }
    for (Conn* c : w.dead) delete c;
    w.dead.clear();
  }
}

}  // namespace vuro::offline
