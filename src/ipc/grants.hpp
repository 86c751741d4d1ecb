#pragma once
// Which page may call which command. The decision is data fixed at build time:
// each command's row says which pages of the main window may call it (`callers`).
// Every command call is checked here before the program sees it.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop.hpp"
#include "ipc/table.hpp"
#include "os/result.hpp"
#include "web/vuro_url.hpp"

namespace vuro::ipc {

// The one window whose pages may call commands.
inline constexpr std::string_view kGrantedWindow = desktop::kMainLabel;

// Where a command call comes from, as the desktop's frame function vouches for
// it. None of it is a value the page sends in the call.
struct CallOrigin {
  std::string frame_origin;  // the calling frame's serialised origin; "null" when not vouched for
  std::string page_url;      // the address the asking view's top document's own load was answered at
  bool main_frame = false;   // the calling frame is the view's top frame
  // The calling document's address as loaded (a page cannot move it with
  // history.replaceState); "" when not vouched for.
  std::string frame_url;
  // The script address of the service worker that controls the calling document;
  // "" when none ever did, anything that is no address when the engine could not say.
  std::string frame_worker;
};

// Whether a document the service worker `worker` controls may speak for the
// address it was loaded at: a worker answers for every address in its scope with
// whatever it likes, and any page of an origin may register one for the whole
// origin. Only the dashboard's own worker (its script at a dashboard address)
// vouches for a dashboard page; no worker ("") leaves the load to vouch for itself.
// Anything else, an unknown worker included, vouches for nothing.
[[nodiscard]] bool worker_vouches(std::string_view worker, const web::Hosts& hosts);

// "Command NAME not allowed by ACL".
[[nodiscard]] std::string not_allowed_sentence(std::string_view command);

// Decides whether `command` may run for a call from the web view labelled `label`.
// Only the view's top frame calls commands: a page framed by a trusted one (a
// deck, or anything a frame navigates itself to) gains nothing by it, whatever
// its origin or address says. The calling frame's origin (the opaque "null" is
// refused) must equal the origin of the top document's load and of the calling
// document's address as loaded. Built-in pages ("app://localhost") may call every
// command in the table; the dashboard's pages (web::is_dashboard_url of both
// addresses, and a worker that worker_vouches for) those of
// Callers::BuiltInAndDeckHost; everything else, the deck host's other pages
// included, nothing.
[[nodiscard]] Result<void> check_grant(const Table& table, std::string_view command, std::string_view label,
                                       const CallOrigin& origin, const web::Hosts& hosts);

}  // namespace vuro::ipc
