#pragma once
// Which addresses are decks: pages that belong in the deck window (and may be
// shown in the share window) rather than in the main window or the browser.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "os/result.hpp"

#include "url/url.hpp"

namespace vuro::web {

// The two built-in origins: the deck host (dashboard, API) and the published-decks host.
struct Hosts {
  url::Url vuro_host;
  url::Url decks_host;
};

// A test build: its deck host is plain http on 127.0.0.1, where its tests run
// the hosts themselves.
[[nodiscard]] bool is_test_build();

// A host the environment names for a test build: plain http on 127.0.0.1 with a
// port and nothing after the origin ("http://127.0.0.1:PORT"), else the sentence why not.
[[nodiscard]] Result<url::Url> test_host(std::string_view variable, std::string_view value);

// The deck host and published-decks host the build was made with. A test build
// takes either from VURO_DECK_HOST or VURO_DECKS_HOST when set (test_host), so
// test runs choose their own ports; every other build ignores them. A value that
// does not do ends the process with a message on standard error.
[[nodiscard]] Hosts builtin_hosts();

// The deck host's text with every trailing "/" removed ("https://ombri.io").
[[nodiscard]] std::string vuro_host_origin(const Hosts& hosts);

// Loopback ports whose pages count as decks (the offline server, development servers).
class LocalPorts {
 public:
  void allow(uint16_t port);
  void remove(uint16_t port);
  [[nodiscard]] bool contains(uint16_t port) const;

 private:
  mutable std::mutex mutex_;
  std::set<uint16_t> ports_;
};

// The deck's canonical address ("/@handle/slug/" or "/slug/", no query or
// fragment), or none when the path is no deck path. Looks at the path only.
[[nodiscard]] std::optional<url::Url> canonical_vuro_url(const url::Url& url);

// A page of the deck host whose path has the deck form ("/@handle/slug…") but
// is no deck address: the handle or slug differs from a deck's only by letter
// case, percent-encoding or the name rules. Whether the host serves a deck
// there is not ours to know, so such a page is never one of the host's own.
struct NearDeck {
  // The deck address it names once decoded and lower-cased ("/@handle/slug/",
  // no query or fragment); none when even that is no deck address.
  std::optional<url::Url> deck;
};

// The near-deck reading of `url`; none for a deck address, a path of another
// form (a single "/@handle" included) or another origin than the deck host.
[[nodiscard]] std::optional<NearDeck> near_deck(const url::Url& url, const Hosts& hosts);

// A deck on one of the built-in hosts, or a page of a registered loopback server.
[[nodiscard]] bool is_vuro_url(const url::Url& url, const Hosts& hosts, const LocalPorts& ports);

// A deck on one of the built-in hosts (not a loopback server).
[[nodiscard]] bool is_hosted_vuro_url(const url::Url& url, const Hosts& hosts, const LocalPorts& ports);

// Same origin as the deck host.
[[nodiscard]] bool is_vuro_host_origin(const url::Url& url, const Hosts& hosts);

// A path under the dashboard once percent-decoded: exactly "/app" or beginning
// "/app/", with no ".." anywhere. Where a deck's link may take the main window.
[[nodiscard]] bool is_app_path(const url::Url& url);

// A page of the dashboard: on the deck host's origin, its path as written (not
// decoded, letter case kept) exactly "/app" or beginning "/app/", and an app path
// once decoded. Of the deck host's pages only these call commands or load in a
// frame of the main window: decks and the host's other pages hold content the
// dashboard does not vouch for.
[[nodiscard]] bool is_dashboard_url(const url::Url& url, const Hosts& hosts);

// http://127.0.0.1:PORT/... with PORT registered in ports.
[[nodiscard]] bool is_local_server_url(const url::Url& url, const LocalPorts& ports);

}  // namespace vuro::web
