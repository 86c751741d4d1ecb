#pragma once
// Which page may call which command. The decision is data fixed at build time:
// one allow and one deny permission per command, two capabilities granting
// allow permissions to pages of the main window, and the grant table resolved
// from them. Every command call is checked here before the program sees it.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/result.hpp"
#include "url/url.hpp"

namespace vuro::shell {

struct Hosts;  // shell/vuro_url.hpp

// One command with its permission identifiers and the capabilities that grant it.
struct CommandPermission {
  std::string_view command;   // "local_ai_start"
  std::string_view allow_id;  // "allow-local-ai-start"
  std::string_view deny_id;   // "deny-local-ai-start"
  bool main_dashboard;        // granted by "main-dashboard" (built-in pages and the deck host's pages)
  bool main_launcher;         // granted by "main-launcher" (built-in pages)
};

// The 28 commands pages may call, ordered by name.
extern const std::array<CommandPermission, 28> kCommandPermissions;

// The two capabilities' identifiers, in the order their grants are resolved.
inline constexpr std::string_view kMainDashboard = "main-dashboard";
inline constexpr std::string_view kMainLauncher = "main-launcher";

// The one window whose pages may call commands.
inline constexpr std::string_view kGrantedWindow = "main";

// The permission record of a command name, or nullptr for a name outside the 28
// (compared whole and case-sensitively).
[[nodiscard]] const CommandPermission* find_command(std::string_view command);

// One resolved grant: where the calling page must be and which window it must be in.
struct GrantEntry {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  std::string url_pattern;   // Remote only: the deck host's origin followed by "/*"
  std::string window_label;  // always "main"
  friend bool operator==(const GrantEntry&, const GrantEntry&) = default;
};

// The grant table: for each of the 28 command names, its entries
// (main-dashboard's local and remote entries first, then main-launcher's local one).
using GrantTable = std::map<std::string, std::vector<GrantEntry>, std::less<>>;
[[nodiscard]] GrantTable resolve_grants(const url::Url& deck_host);

// Where a command call comes from, as the command channel saw it. None of it is
// a value the page sends in the call's body, and the Referer is not part of it:
// a sandboxed frame's no-cors POST carries no Origin but its host's Referer.
struct CallOrigin {
  std::optional<std::string> origin_header;  // the request's Origin header
  std::string page_url;                      // the asking view's current top-level page
};

// "Command NAME not allowed by ACL".
[[nodiscard]] std::string not_allowed_sentence(std::string_view command);

// Decides whether `command` may run for a call from the web view labelled `label`.
// The calling frame's origin is the Origin header alone (a call without one, or
// with the opaque "null", is refused); it must equal the origin of the view's
// top-level page. Built-in pages
// ("app://localhost") may call all 28 commands, pages on the deck host's own
// origin all but launcher_state, everything else nothing.
[[nodiscard]] Result<void> check_grant(std::string_view command, std::string_view label,
                                       const CallOrigin& origin, const Hosts& hosts);

}  // namespace vuro::shell
