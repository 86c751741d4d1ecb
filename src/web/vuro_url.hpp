#pragma once
// Which addresses are decks: pages that belong in the deck window (and may be
// shown in the share window) rather than in the main window or the browser.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "url/url.hpp"

namespace vuro::web {

// The two built-in origins: the deck host (dashboard, API) and the published-decks host.
struct Hosts {
  url::Url vuro_host;
  url::Url decks_host;
};

// Parses the build's deck host and published-decks host. A value that does not
// parse ends the process with a message on standard error.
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

// http://127.0.0.1:PORT/... with PORT registered in ports.
[[nodiscard]] bool is_local_server_url(const url::Url& url, const LocalPorts& ports);

}  // namespace vuro::web
