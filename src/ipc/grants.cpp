#include "ipc/grants.hpp"

#include <utility>
#include <vector>

#include "web/launcher_url.hpp"
#include "web/vuro_url.hpp"

namespace vuro::ipc {

namespace {

// One resolved grant: where the calling page must be and which window it must be in.
struct GrantEntry {
  enum class Context { Local, Remote };
  Context context = Context::Local;
  std::string url_pattern;   // Remote only: the deck host's origin followed by "/*"
  std::string window_label;  // always "main"
};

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
  if (web::is_launcher_url(url)) {
    if (url.port()) return std::nullopt;
    return Caller{true, {}};
  }
  if (url.scheme() != "http" && url.scheme() != "https") return std::nullopt;
  if (!url.host() || url.host()->empty()) return std::nullopt;
  return Caller{false, url.origin()};
}

// A frame's origin is a bare serialised origin: no path beyond "/", no query or
// fragment. "null" (an opaque origin) names nobody.
std::optional<Caller> caller_of_origin(std::string_view text) {
  if (text == "null") return std::nullopt;
  Result<url::Url> parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  if ((!parsed->path().empty() && parsed->path() != "/") || parsed->query() || parsed->fragment())
    return std::nullopt;
  return caller_of(*parsed);
}

// The calling page as the grant sees it: its origin, the address its document
// was loaded at, and the address of the top document's own load (the dashboard's
// pages alone are granted, by both).
struct CallingPage {
  Caller caller;
  url::Url document;
  url::Url loaded;
};

// The calling frame's origin and document address, which the page cannot set.
// The frame must be the view's top frame, as the page extension knows it (a
// frame's current address is no proof: a page may rewrite its own with
// history.replaceState), and of the origin of the top document's own load; the
// document's address as loaded must be of that origin too. The two addresses
// differ where the document came without a load of its own (a javascript:
// address's result reads the address the page before it had rewritten).
std::optional<CallingPage> read_calling_page(const CallOrigin& call) {
  std::optional<Caller> frame = caller_of_origin(call.frame_origin);
  if (!frame) return std::nullopt;
  Result<url::Url> top = url::Url::parse(call.page_url);
  if (!top) return std::nullopt;
  std::optional<Caller> page = caller_of(*top);
  if (!page || *page != *frame) return std::nullopt;
  Result<url::Url> document = url::Url::parse(call.frame_url);
  if (!document) return std::nullopt;
  std::optional<Caller> loaded = caller_of(*document);
  if (!loaded || *loaded != *frame) return std::nullopt;
  return CallingPage{std::move(*frame), std::move(*document), std::move(*top)};
}

// A page calls command after command from one document: the caller read from the
// last texts is kept (one per thread), so each document's are parsed once.
const std::optional<CallingPage>& calling_page(const CallOrigin& call) {
  static const std::optional<CallingPage> kNone;
  if (!call.main_frame) return kNone;
  struct Last {
    std::string frame_origin, page_url, frame_url;
    std::optional<CallingPage> page;
  };
  thread_local std::optional<Last> last;
  if (!last || last->frame_origin != call.frame_origin || last->page_url != call.page_url ||
      last->frame_url != call.frame_url) {
    last = Last{call.frame_origin, call.page_url, call.frame_url, read_calling_page(call)};
  }
  return last->page;
}

std::string remote_pattern(const url::Url& deck_host) { return deck_host.origin() + "/*"; }

// The entries of one command: the built-in pages always, the deck host's pages
// when the row grants them.
std::vector<GrantEntry> entries_for(const Row& perm, const url::Url& deck_host) {
  std::vector<GrantEntry> out;
  const std::string label(kGrantedWindow);
  out.push_back({GrantEntry::Context::Local, {}, label});
  if (perm.callers == Callers::BuiltInAndDeckHost)
    out.push_back({GrantEntry::Context::Remote, remote_pattern(deck_host), label});
  return out;
}

bool matches(const GrantEntry& entry, const CallingPage& page, std::string_view worker, const web::Hosts& hosts) {
  const Caller& caller = page.caller;
  // No worker runs for the built-in pages' scheme: one that says otherwise is not one of them.
  if (entry.context == GrantEntry::Context::Local) return caller.local && worker.empty();
  // The pattern covers one origin; of its pages only the dashboard's are
  // granted, by the calling document's address as read when it was made and by
  // the top document's load. An opaque deck host ("null/*") matches nothing.
  return !caller.local && caller.origin != "null" && caller.origin + "/*" == entry.url_pattern &&
         web::is_dashboard_url(page.document, hosts) && web::is_dashboard_url(page.loaded, hosts) &&
         worker_vouches(worker, hosts);
}

}  // namespace

bool worker_vouches(std::string_view worker, const web::Hosts& hosts) {
  if (worker.empty()) return true;
  Result<url::Url> script = url::Url::parse(worker);
  return script && script->username().empty() && script->password().empty() && !script->fragment() &&
         web::is_dashboard_url(*script, hosts);
}

std::string not_allowed_sentence(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

Result<void> check_grant(const Table& table, std::string_view command, std::string_view label,
                         const CallOrigin& origin, const web::Hosts& hosts) {
  const Row* perm = table.find(command);
  if (perm) {
    if (const std::optional<CallingPage>& page = calling_page(origin)) {
      for (const GrantEntry& entry : entries_for(*perm, hosts.vuro_host))
        if (entry.window_label == label && matches(entry, *page, origin.frame_worker, hosts)) return {};
    }
  }
  return fail(not_allowed_sentence(command));
}

}  // namespace vuro::ipc
