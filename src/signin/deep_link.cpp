/*
 * Decides what a link of the program's own scheme asks for, and turns start arguments and
 * hand-over payloads into such links. decide_link checks length, scheme and host, then dispatches
 * to auth or open. auth accepts only a normalised sign-in code. open reduces the link to a path,
 * checks it raw and decoded, picks the vuro host or the published-decks host by its shape, and
 * rebuilds the target on that origin. Every failure returns the default LinkAction, whose kind is
 * Refuse.
 */
#include "signin/deep_link.hpp"

#include <nlohmann/json.hpp>

#include "os/json.hpp"
#include "os/utf8.hpp"
#include "signin/handshake.hpp"

namespace vuro::signin {
namespace {

using Kind = LinkAction::Kind;

bool is_slug_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_slug_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (!is_slug_char(c)) return false;
  }
  return true;
}

bool has_control(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

LinkAction refuse() { return {}; }

LinkAction auth(const url::Url& link) {
  auto code = url::query_param(link, "code");
  if (!code) return refuse();
  // The code is trimmed and upper-cased before the check, so " abcd-efgh " is accepted as
  // "ABCD-EFGH".
  std::string normal = normalise_code(*code);
  if (!is_sign_in_code(normal)) return refuse();
  return {Kind::Auth, std::move(normal), std::nullopt};
}

LinkAction open(const url::Url& link, const web::Hosts& hosts) {
  // The candidate path, and the address it came from when the link gave a whole URL.
  std::optional<url::Url> given;
  std::string candidate;
  // A url parameter wins over path when both are present. Only its path becomes the candidate, but
  // the parsed URL is kept so its origin can be compared below.
  if (auto text = url::query_param(link, "url")) {
    auto parsed = url::Url::parse(*text);
    if (!parsed || !parsed->username().empty() || !parsed->password().empty()) return refuse();
    if (parsed->query() && parsed->query()->size() > kMaxOpenQuery) return refuse();
    candidate = parsed->path();
    given = std::move(*parsed);
  } else if (auto path = url::query_param(link, "path")) {
    candidate = std::move(*path);
  } else {
    return refuse();
  }

  // A path on this origin, as written: not "//host", no backslash, and no control
  // character (the URL parser drops tabs and line breaks, which could join "/" and "/").
  if (candidate.empty() || candidate.front() != '/' || candidate.starts_with("//") || contains(candidate, "\\") ||
      has_control(candidate)) {
    return refuse();
  }
  // The same once decoded, so escapes cannot hide a way up or out.
  const std::string decoded = url::percent_decode(candidate);
  // Checking the decoded form catches escapes: "/app/%2e%2e/x" passes the raw checks but decodes
  // to "/app/../x" and is refused.
  if (!os::is_utf8(decoded) || contains(decoded, "..") || contains(decoded, "//") || contains(decoded, "\\")) {
    return refuse();
  }

  const url::Url* chosen = nullptr;
  bool deck = false;
  if (decoded == "/app" || (decoded.size() > 4 && decoded.starts_with("/app/"))) {
    chosen = &hosts.vuro_host;
  } else if (decoded.size() >= 2 && decoded.starts_with("/@") && is_slug_path(std::string_view(decoded).substr(2))) {
    chosen = &hosts.decks_host;
    deck = true;
  } else {
    return refuse();
  }

  std::optional<url::Url> target;
  if (!given) {
    auto resolved = url::Url::parse(candidate, chosen);
    if (!resolved) return refuse();
    target = std::move(*resolved);
  } else if (url::same_origin(*given, *chosen)) {
    target = std::move(given);
  } else if (deck && url::same_origin(*given, hosts.vuro_host)) {
    // A deck named on the deck host is shown from the published-decks host.
    auto moved = url::Url::parse(given->path(), &hosts.decks_host);
    if (!moved) return refuse();
    moved->set_query(given->query());
    moved->set_fragment(given->fragment());
    target = std::move(*moved);
  } else {
    return refuse();
  }
  // Whatever the steps above made of it, the link opens only on the host chosen for its path.
  if (!url::same_origin(*target, *chosen) || !target->username().empty() || !target->password().empty()) {
    return refuse();
  }
  return {Kind::Open, {}, std::move(target)};
}

}  // namespace

bool is_slug_path(std::string_view text) {
  // Only the handle and the first segment after it are checked: "team/talk/x" is accepted, while
  // "team/" is not because its slug is empty.
  auto slash = text.find('/');
  if (slash == std::string_view::npos || !is_slug_word(text.substr(0, slash))) return false;
  std::string_view rest = text.substr(slash + 1);
  return is_slug_word(rest.substr(0, rest.find('/')));
}

LinkAction decide_link(const url::Url& link, const web::Hosts& hosts) {
  // Length is judged on the serialised href before anything else is read from the link.
  if (link.href().size() > kMaxLinkLength) return refuse();
  if (link.scheme() != kLinkScheme || !link.host() || link.host()->empty()) return refuse();
  if (*link.host() == "auth") return auth(link);
  if (*link.host() == "open") return open(link, hosts);
  return refuse();
}

std::string refusal_line(const url::Url& link) {
  return os::escape_controls("ignored a deep link that is not one of ours: " + link.scheme() +
                             "://" + link.host().value_or(""));
}

std::vector<std::string> links_in_args(const std::vector<std::string>& args) {
  // Exactly two entries are expected, the program path and one link; any other count yields none,
  // even when a valid link is among them.
  if (args.size() != 2) return {};
  auto link = url::Url::parse(args[1]);
  if (!link || link->scheme() != kLinkScheme) return {};
  return {link->href()};
}

std::optional<std::vector<url::Url>> parse_link_payload(std::string_view payload) {
  auto doc = os::parse_json(payload);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<url::Url> links;
  for (const auto& item : *doc) {
    if (!item.is_string()) return std::nullopt;
    auto link = url::Url::parse(item.get<std::string>());
    if (!link) return std::nullopt;
    links.push_back(std::move(*link));
  }
  return links;
}

std::string link_payload(const std::vector<std::string>& links) {
  return os::dump_compact(nlohmann::json(links));
}

}  // namespace vuro::signin
