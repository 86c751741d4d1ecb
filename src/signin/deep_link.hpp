#pragma once
// Links of the program's own scheme, "ombri-deck". Two kinds are understood:
//   ombri-deck://auth?code=XXXX-XXXX   the browser's answer to a desktop sign-in;
//   ombri-deck://open?path=/app/...    a dashboard page of the deck host, or
//   ombri-deck://open?url=https://...  a published deck on the published-decks host.
// Every other link is refused. A link never picks the origin it opens: its path
// is checked, then re-rooted on one of the two built-in hosts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"
#include "web/vuro_url.hpp"

namespace vuro::signin {

inline constexpr std::string_view kLinkScheme = "ombri-deck";
// The longest link handled (its serialised form), and the longest query of an "open" link's url.
inline constexpr std::size_t kMaxLinkLength = 2048;
inline constexpr std::size_t kMaxOpenQuery = 512;

// What one link asks for.
struct LinkAction {
  enum class Kind {
    Refuse,  // not one of ours: log it and go on
    Auth,    // complete the waiting sign-in whose code is `code`
    Open,    // show `target` (a deck in the deck window, anything else in the main window)
  };
  Kind kind = Kind::Refuse;
  std::string code;
  std::optional<url::Url> target;
};

// Decides one link against the two built-in hosts. Pure.
[[nodiscard]] LinkAction decide_link(const url::Url& link, const web::Hosts& hosts);

// "[deck] ignored a deep link that is not one of ours: SCHEME://HOST" (without "[deck] ").
[[nodiscard]] std::string refusal_line(const url::Url& link);

// A handle, "/", then a slug, each non-empty and made of a-z, 0-9 and "-";
// whatever follows the slug's closing "/" is not examined.
[[nodiscard]] bool is_slug_path(std::string_view text);

// The links a start's arguments carry (program path first): exactly one
// argument that is an absolute URL of our scheme, else none.
[[nodiscard]] std::vector<std::string> links_in_args(const std::vector<std::string>& args);

// The hand-over of later links: a JSON array of URL texts. None when it is not
// an array, holds anything but strings, or one string is no URL; then no link of
// it is handled.
[[nodiscard]] std::optional<std::vector<url::Url>> parse_link_payload(std::string_view payload);

// The payload for links (a JSON array of their texts).
[[nodiscard]] std::string link_payload(const std::vector<std::string>& links);

}  // namespace vuro::signin
