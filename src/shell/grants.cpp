#include "shell/grants.hpp"

#include <algorithm>
#include <utility>

#include "shell/launcher_url.hpp"
#include "shell/vuro_url.hpp"

namespace vuro::shell {

// Ordered by name. main_dashboard: every command but launcher_state;
// main_launcher: launcher_state and the 17 commands the launcher page uses.
const std::array<CommandPermission, 28> kCommandPermissions = {{
    {"desktop_sign_in", "allow-desktop-sign-in", "deny-desktop-sign-in", true, false},
    {"desktop_sign_in_cancel", "allow-desktop-sign-in-cancel", "deny-desktop-sign-in-cancel", true, false},
    {"desktop_sign_in_reopen", "allow-desktop-sign-in-reopen", "deny-desktop-sign-in-reopen", true, false},
    {"launcher_state", "allow-launcher-state", "deny-launcher-state", false, true},
    {"local_ai_cancel", "allow-local-ai-cancel", "deny-local-ai-cancel", true, false},
    {"local_ai_read", "allow-local-ai-read", "deny-local-ai-read", true, false},
    {"local_ai_start", "allow-local-ai-start", "deny-local-ai-start", true, false},
    {"local_create", "allow-local-create", "deny-local-create", true, true},
    {"local_forget", "allow-local-forget", "deny-local-forget", true, true},
    {"local_list", "allow-local-list", "deny-local-list", true, true},
    {"local_logs", "allow-local-logs", "deny-local-logs", true, true},
    {"local_open", "allow-local-open", "deny-local-open", true, true},
    {"local_present", "allow-local-present", "deny-local-present", true, true},
    {"local_reveal", "allow-local-reveal", "deny-local-reveal", true, true},
    {"local_stop", "allow-local-stop", "deny-local-stop", true, true},
    {"offline_begin", "allow-offline-begin", "deny-offline-begin", true, false},
    {"offline_commit", "allow-offline-commit", "deny-offline-commit", true, false},
    {"offline_list", "allow-offline-list", "deny-offline-list", true, true},
    {"offline_present", "allow-offline-present", "deny-offline-present", true, true},
    {"offline_put", "allow-offline-put", "deny-offline-put", true, false},
    {"offline_remove", "allow-offline-remove", "deny-offline-remove", true, true},
    {"runtime_install_bun", "allow-runtime-install-bun", "deny-runtime-install-bun", true, true},
    {"runtime_status", "allow-runtime-status", "deny-runtime-status", true, true},
    {"settings_get", "allow-settings-get", "deny-settings-get", true, true},
    {"settings_set", "allow-settings-set", "deny-settings-set", true, false},
    {"update_apply", "allow-update-apply", "deny-update-apply", true, true},
    {"update_check", "allow-update-check", "deny-update-check", true, true},
    {"update_status", "allow-update-status", "deny-update-status", true, true},
}};

namespace {

// The calling page's origin as the grant check sees it.
struct Caller {
  bool local = false;   // a built-in page ("app://localhost")
  std::string origin;   // "scheme://host[:port]" of a remote page
  friend bool operator==(const Caller&, const Caller&) = default;
};

// The origin of a page address; nullopt for an opaque origin or a scheme whose
// pages never call commands.
std::optional<Caller> caller_of(const url::Url& url) {
  if (!url.username().empty() || !url.password().empty()) return std::nullopt;
  if (is_launcher_url(url)) {
    if (url.port()) return std::nullopt;
    return Caller{true, {}};
  }
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  if (!url.host() || url.host()->empty()) return std::nullopt;
  return Caller{false, url.origin()};
}

std::optional<Caller> caller_of_text(std::string_view text) {
  Result<url::Url> parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  return caller_of(*parsed);
}

// An Origin header is a bare serialised origin: no path beyond "/", no query or
// fragment. "null" (an opaque origin) names nobody.
std::optional<Caller> caller_of_origin_header(std::string_view text) {
  if (text == "null") return std::nullopt;
  Result<url::Url> parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  if ((!parsed->path().empty() && parsed->path() != "/") || parsed->query() || parsed->fragment())
    return std::nullopt;
  return caller_of(*parsed);
}

// The calling frame's origin: the Origin header, which a page cannot set. Every
// call the invoke entry makes is a cross-origin CORS request and carries one; a
// request without it (a no-cors POST) names nobody. The frame must be the view's
// top-level page: a frame of another origin inside a trusted page calls nothing.
std::optional<Caller> calling_page(const CallOrigin& call) {
  if (!call.origin_header) return std::nullopt;
  std::optional<Caller> frame = caller_of_origin_header(*call.origin_header);
  if (!frame) return std::nullopt;
  std::optional<Caller> page = caller_of_text(call.page_url);
  if (!page || *page != *frame) return std::nullopt;
  return frame;
}

std::string remote_pattern(const url::Url& deck_host) { return deck_host.origin() + "/*"; }

// The entries of one command, capability by capability (main-dashboard first),
// the local entry before the remote one.
std::vector<GrantEntry> entries_for(const CommandPermission& perm, const url::Url& deck_host) {
  std::vector<GrantEntry> out;
  const std::string label(kGrantedWindow);
  if (perm.main_dashboard) {
    out.push_back({GrantEntry::Context::Local, {}, label});
    out.push_back({GrantEntry::Context::Remote, remote_pattern(deck_host), label});
  }
  if (perm.main_launcher) out.push_back({GrantEntry::Context::Local, {}, label});
  return out;
}

bool matches(const GrantEntry& entry, const Caller& caller) {
  if (entry.context == GrantEntry::Context::Local) return caller.local;
  // The pattern covers every path, query and fragment of exactly one origin;
  // an opaque deck host ("null/*") matches nothing.
  return !caller.local && caller.origin != "null" && caller.origin + "/*" == entry.url_pattern;
}

}  // namespace

const CommandPermission* find_command(std::string_view command) {
  auto it = std::lower_bound(kCommandPermissions.begin(), kCommandPermissions.end(), command,
                             [](const CommandPermission& p, std::string_view name) { return p.command < name; });
  if (it == kCommandPermissions.end() || it->command != command) return nullptr;
  return &*it;
}

GrantTable resolve_grants(const url::Url& deck_host) {
  GrantTable table;
  for (const CommandPermission& perm : kCommandPermissions)
    table.emplace(std::string(perm.command), entries_for(perm, deck_host));
  return table;
}

std::string not_allowed_sentence(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Result<void> check_grant(std::string_view command, std::string_view label, const CallOrigin& origin,
                         const Hosts& hosts) {
  const CommandPermission* perm = find_command(command);
  std::optional<Caller> caller = perm ? calling_page(origin) : std::nullopt;
  if (caller) {
    for (const GrantEntry& entry : entries_for(*perm, hosts.vuro_host))
      if (entry.window_label == label && matches(entry, *caller)) return {};
  }
  return fail(not_allowed_sentence(command));
}

}  // namespace vuro::shell
