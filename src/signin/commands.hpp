#pragma once
// The sign-in's commands (desktop_sign_in, desktop_sign_in_cancel,
// desktop_sign_in_reopen) and the handling of the program's own links.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "ipc/table.hpp"
#include "url/url.hpp"
#include "web/vuro_url.hpp"

namespace vuro::signin {

class SignIn;

// What the sign-in's commands and links use of the running program. Main thread.
class Services {
 public:
  virtual ~Services() = default;
  virtual desktop::Desktop& desktop() = 0;
  [[nodiscard]] virtual const web::Hosts& hosts() const = 0;
  virtual web::LocalPorts& local_ports() = 0;
  // Unminimizes, shows and focuses the main window, if there is one.
  virtual void show_main() = 0;
  // Shows url in the deck window; non-deck URLs are dropped.
  virtual void open_vuro_window(const url::Url& url) = 0;
  // Set once the program starts going away; work left running checks it before answering.
  [[nodiscard]] virtual std::shared_ptr<const std::atomic<bool>> quitting() const = 0;
  // The program's one sign-in, shared with its tasks.
  [[nodiscard]] virtual std::shared_ptr<SignIn> sign_in() = 0;
};

// The three commands' rows.
[[nodiscard]] std::vector<ipc::Row> command_rows(Services& services);

// Brings the main window forward and loads url in it; nothing when there is no main window.
void show_main_and_load(Services& services, const std::string& url);

// Handles each link in order; a refused link is logged and the next one goes on.
void handle_deep_links(Services& services, const std::vector<url::Url>& links);

// Later links, handed over as a JSON array of URL texts: handled when the whole
// payload is good, dropped without a word otherwise.
void on_link_payload(Services& services, std::string_view payload);

}  // namespace vuro::signin
