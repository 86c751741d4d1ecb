#include "web/vuro_url.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "os/log.hpp"

namespace vuro::web {
namespace {

// If a compiled-in host does not parse, this logs why and exits with status 1, since no Hosts
// value can be formed without it. `what` is used only to name the host in that message.
url::Url parse_builtin(std::string_view text, std::string_view what) {
  auto parsed = url::Url::parse(text);
  if (!parsed) {
    log::err_line("the built-in " + std::string(what) + " URL parses: " + parsed.message());
    std::exit(1);
  }
  return std::move(parsed).value();
}

// 1 to 64 of a-z, 0-9 and '-', not beginning with '-'.
bool valid_name(std::string_view s) {
  // The 64 limit counts bytes. For example, "a-b" passes, while "-ab", "Ab" and "" fail.
  if (s.empty() || s.size() > 64 || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// First words of the deck host's own pages, never a deck slug.
constexpr std::array<std::string_view, 13> kReserved = {
    "s", "og", "app", "api", "docs", "blog", "terms", "assets", "pricing", "privacy", "refunds", "sponsor", "download",
};

// The non-empty pieces of a path between its '/'s.
std::vector<std::string_view> path_pieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // The loop runs while start <= size so that a last piece with no trailing '/' is still taken.
  // Empty pieces from a leading '/' or from "//" are skipped, so "/@ann//deck/" gives "@ann" and
  // "deck". The pieces are views into `path`, so `path` must outlive them.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// Only A–Z change. Every other byte is kept as is, so a name with non-ASCII letters still fails
// valid_name afterwards.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool is_test_build() {
  auto host = url::Url::parse(VURO_DECK_HOST);
  // A deck host that does not parse counts as no test build.
  return host && host->scheme() == "http" && host->host() == "127.0.0.1";
}

Result<url::Url> test_host(std::string_view variable, std::string_view value) {
  auto parsed = url::Url::parse(value);
  const bool origin_only = parsed && parsed->username().empty() && parsed->password().empty() &&
                           (parsed->path().empty() || parsed->path() == "/") && !parsed->query() && !parsed->fragment();
  if (!origin_only || parsed->scheme() != "http" || parsed->host() != "127.0.0.1" || !parsed->port())
    return fail(std::string(variable) + " must be a loopback address such as http://127.0.0.1:47811.");
  return std::move(parsed).value();
}

Hosts builtin_hosts() {
  Hosts hosts{parse_builtin(VURO_DECK_HOST, "deck"), parse_builtin(VURO_DECKS_HOST, "decks")};
  if (!is_test_build()) return hosts;
  // Each pair names a variable and the Hosts field it may replace. An unset or empty variable
  // keeps the built-in host, while a set value that fails test_host ends the process.
  for (auto [variable, host] : {std::pair{"VURO_DECK_HOST", &hosts.vuro_host}, std::pair{"VURO_DECKS_HOST", &hosts.decks_host}}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    auto chosen = test_host(variable, value);
    if (!chosen) {
      log::err_line(chosen.message());
      std::exit(1);
    }
    *host = std::move(*chosen);
  }
  return hosts;
}

std::string vuro_host_origin(const Hosts& hosts) {
  std::string text = hosts.vuro_host.href();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

void LocalPorts::allow(uint16_t port) {
  std::lock_guard lock(mutex_);
  ports_.insert(port);
}

void LocalPorts::remove(uint16_t port) {
  std::lock_guard lock(mutex_);
  ports_.erase(port);
}

bool LocalPorts::contains(uint16_t port) const {
  std::lock_guard lock(mutex_);
  return ports_.count(port) != 0;
}

std::optional<url::Url> canonical_vuro_url(const url::Url& url) {
  std::string_view path = url.path();
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> pieces = path_pieces(path);
  if (pieces.empty()) return std::nullopt;

  std::string canonical;
  // pieces[0] is never empty, because path_pieces drops empty pieces, so front() is always safe.
  // Pieces after the deck's name are dropped: "/@ann/deck/page/3?x=1#y" becomes "/@ann/deck/".
  if (pieces[0].front() == '@') {
    std::string_view handle = pieces[0].substr(1);
    if (pieces.size() < 2 || !valid_name(handle) || !valid_name(pieces[1])) return std::nullopt;
    canonical = "/@" + std::string(handle) + "/" + std::string(pieces[1]) + "/";
  } else {
    std::string_view slug = pieces[0];
    // Reserved first words are checked only in the slug form; "/@docs/x/" can still be a deck.
    if (!valid_name(slug) || std::find(kReserved.begin(), kReserved.end(), slug) != kReserved.end()) {
      return std::nullopt;
    }
    canonical = '/' + std::string(slug) + '/';
  }
  // Scheme, host and port are taken unchanged from the input; only the path, query and fragment
  // are replaced.
  url::Url out = url;
  out.set_path(std::move(canonical));
  out.set_query(std::nullopt);
  out.set_fragment(std::nullopt);
  return out;
}

std::optional<NearDeck> near_deck(const url::Url& url, const Hosts& hosts) {
  // Only a deck-host URL that canonical_vuro_url rejects can be a near deck.
  if (!is_vuro_host_origin(url, hosts) || canonical_vuro_url(url)) return std::nullopt;
  // Decoded once: "%2F" splits like '/', and a twice-encoded name stays encoded (and fails).
  const std::string decoded = url::percent_decode(url.path());
  std::vector<std::string_view> pieces = path_pieces(decoded);
  // A lone "/@handle" has a single piece and gets none.
  if (pieces.size() < 2 || pieces[0].front() != '@') return std::nullopt;
  const std::string handle = ascii_lower(pieces[0].substr(1)), slug = ascii_lower(pieces[1]);
  // Here the path has the deck shape, but even the decoded, lower-cased names fail.
  // "/@Ann/My%20Deck" gives "my deck", which holds a space, so the result is a NearDeck with no
  // deck. "/@Ann/Deck" instead gives "/@ann/deck/".
  if (!valid_name(handle) || !valid_name(slug)) return NearDeck{};
  url::Url deck = url;
  deck.set_path("/@" + handle + "/" + slug + "/");
  deck.set_query(std::nullopt);
  deck.set_fragment(std::nullopt);
  return NearDeck{std::move(deck)};
}

bool is_vuro_host_origin(const url::Url& url, const Hosts& hosts) { return url::same_origin(url, hosts.vuro_host); }

namespace {
// "/application" does not match, because only exactly "/app" or the "/app/" prefix counts.
bool under_app(std::string_view path) { return path == "/app" || path.starts_with("/app/"); }
}  // namespace

bool is_app_path(const url::Url& url) {
  const std::string path = url::percent_decode_utf8_lossy(url.path());
  // The ".." test runs on the decoded text, so "/app/%2E%2E/x" is rejected too.
  return under_app(path) && path.find("..") == std::string::npos;
}

bool is_dashboard_url(const url::Url& url, const Hosts& hosts) {
  // under_app is tested on the raw path, so "/%61pp/" fails here even though it decodes to
  // "/app/".
  return is_vuro_host_origin(url, hosts) && under_app(url.path()) && is_app_path(url);
}

bool is_local_server_url(const url::Url& url, const LocalPorts& ports) {
  // The parser drops a default port, so http://127.0.0.1:80/ has none and never matches.
  if (url.scheme() != "http" || url.host() != "127.0.0.1" || !url.port()) return false;
  return ports.contains(*url.port());
}

bool is_vuro_url(const url::Url& url, const Hosts& hosts, const LocalPorts& ports) {
  bool on_a_host = url::same_origin(url, hosts.decks_host) || is_vuro_host_origin(url, hosts);
  // On a built-in host, only a deck path counts. A loopback URL with a registered port counts
  // whatever its path.
  if (on_a_host && canonical_vuro_url(url)) return true;
  return is_local_server_url(url, ports);
}

bool is_hosted_vuro_url(const url::Url& url, const Hosts& hosts, const LocalPorts& ports) {
  return is_vuro_url(url, hosts, ports) && !is_local_server_url(url, ports);
}

}  // namespace vuro::web
