#pragma once
// The six offline commands as the dispatcher calls them, presenting a saved
// deck, and the "offline" event. Each command answers exactly once.

#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::shell {
class App;
class Reply;
struct Call;
}  // namespace vuro::shell

namespace vuro::offline {

class OfflineStore;

// offline_list: the saved decks, newest first. Never fails.
void offline_list(shell::App& app, OfflineStore& store, const shell::Call& call, shell::Reply& reply);
// offline_begin {manifest}: the paths already staged.
void offline_begin(shell::App& app, OfflineStore& store, const shell::Call& call, shell::Reply& reply);
// offline_put: raw body with the headers x-deck, x-version, x-path, x-sha256; null.
void offline_put(shell::App& app, OfflineStore& store, const shell::Call& call, shell::Reply& reply);
// offline_commit {vuro, version}: the saved deck's summary.
void offline_commit(shell::App& app, OfflineStore& store, const shell::Call& call, shell::Reply& reply);
// offline_remove {vuro}: null.
void offline_remove(shell::App& app, OfflineStore& store, const shell::Call& call, shell::Reply& reply);
// offline_present {vuro, view}: the deck's address on the loopback server.
void offline_present(shell::App& app, OfflineStore& store, const shell::Call& call, shell::Reply& reply);

// Starts the server when needed, opens the deck window at the deck's address
// ("presenter" view or the deck itself) and answers the address.
[[nodiscard]] Result<std::string> present_vuro(shell::App& app, OfflineStore& store, std::string_view id,
                                               std::string_view view);

// Pushes "offline" with the saved decks to the main window's page.
void emit_offline(shell::App& app, const OfflineStore& store);

}  // namespace vuro::offline
