#pragma once
// The six offline commands and their rows in the command table, presenting a
// saved deck, and the "offline" event. Each command answers exactly once.

#include <string>
#include <string_view>
#include <vector>

#include "ipc/call.hpp"
#include "ipc/table.hpp"
#include "os/result.hpp"
#include "url/url.hpp"
#include "web/vuro_url.hpp"

namespace vuro::offline {

class OfflineStore;

// What the offline commands use of the running program.
class Services {
 public:
  virtual ~Services() = default;
  // Shows url in the deck window (built or re-shown); non-deck URLs are dropped. Any thread.
  virtual void open_vuro_window(const url::Url& url) = 0;
  // Pushes an event, its payload already compact JSON, to the main window's page. Any thread.
  virtual void emit_to_main(std::string_view event, std::string payload_json) = 0;
  // Loopback ports whose pages count as decks; the offline server's joins them.
  virtual web::LocalPorts& local_ports() = 0;
};

// The six commands' rows, answering from store through services.
[[nodiscard]] std::vector<ipc::Row> command_rows(Services& services, OfflineStore& store);

// offline_list: the saved decks, newest first. Never fails.
void offline_list(Services& app, OfflineStore& store, const ipc::Call& call, ipc::Reply& reply);
// offline_begin {manifest}: the paths already staged.
void offline_begin(Services& app, OfflineStore& store, const ipc::Call& call, ipc::Reply& reply);
// offline_put: raw body with the headers x-deck, x-version, x-path, x-sha256; null.
void offline_put(Services& app, OfflineStore& store, const ipc::Call& call, ipc::Reply& reply);
// offline_commit {vuro, version}: the saved deck's summary.
void offline_commit(Services& app, OfflineStore& store, const ipc::Call& call, ipc::Reply& reply);
// offline_remove {vuro}: null.
void offline_remove(Services& app, OfflineStore& store, const ipc::Call& call, ipc::Reply& reply);
// offline_present {vuro, view}: the deck's address on the loopback server.
void offline_present(Services& app, OfflineStore& store, const ipc::Call& call, ipc::Reply& reply);

// Starts the server when needed, opens the deck window at the deck's address
// ("presenter" view or the deck itself) and answers the address.
[[nodiscard]] Result<std::string> present_vuro(Services& app, OfflineStore& store, std::string_view id,
                                               std::string_view view);

// Pushes "offline" with the saved decks to the main window's page.
void emit_offline(Services& app, const OfflineStore& store);

}  // namespace vuro::offline
