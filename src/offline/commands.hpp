#pragma once
// The six offline commands and their rows in the command table, presenting a
// saved deck, and the "offline" event. Each command answers exactly once.
//
// The commands that touch the disk (begin, put, commit, remove) run as tasks:
// their start decodes the arguments on the main thread (begin's manifest, which
// can be megabytes, in the work), and their work holds the store and a way back
// to the main thread, never the program itself. Calls for
// one deck take turns through the store's per-deck lock; different decks run side
// by side. list and present answer at once from memory.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktop.hpp"
#include "ipc/call.hpp"
#include "ipc/table.hpp"
#include "os/changes.hpp"
#include "os/result.hpp"
#include "url/url.hpp"
#include "web/vuro_url.hpp"

namespace vuro::offline {

class OfflineStore;
// What the offline commands use of the running program.
class Services {
 public:
  virtual ~Services() = default;
  // [any] Shows url in the deck window (built or re-shown); non-deck URLs are dropped.
  virtual void open_vuro_window(const url::Url& url) = 0;
  // [any] Where the saved decks' changes (Topic::offline) and the "offline" event go; tasks hold it.
  [[nodiscard]] virtual std::shared_ptr<os::ChangeSink> changes() const = 0;
  // [any] Loopback ports whose pages count as decks; the offline server's joins them.
  virtual web::LocalPorts& local_ports() = 0;
  // [main] The offline server answers only requests carrying its key, which the
  // program's windows add to their pages' requests for its origin.
  virtual void key_windows(desktop::OriginKey key) = 0;
};

// The largest arguments of offline_begin. A manifest of 5,000 files, each with a
// path of 512 bytes, its hash, its size and a type of 100 characters, is under
// 4 MiB of JSON; twice that leaves room for escapes and keys the program skips.
inline constexpr size_t kMaxManifestArgs = size_t{8} << 20;

// The six commands' rows, answering from store through services. Tasks share the store.
[[nodiscard]] std::vector<ipc::Row> command_rows(Services& services, std::shared_ptr<OfflineStore> store);

// offline_list: the saved decks, newest first. Never fails. Main thread.
void offline_list(OfflineStore& store, ipc::Reply& reply);
// offline_present {vuro, view}: the deck's address on the loopback server. Main thread.
void offline_present(Services& app, OfflineStore& store, const ipc::Call& call, ipc::Reply& reply);

// The starts of the task commands: each decodes its arguments (answering a bad
// one at once) and returns the work that does the rest on the task pool.
// offline_begin {manifest}: the paths already staged.
// The manifest, which can be megabytes, is decoded in the work; the call is taken.
[[nodiscard]] ipc::Work offline_begin(const std::shared_ptr<OfflineStore>& store, ipc::Call& call, ipc::Reply& reply);
// offline_put: raw body with the headers x-deck, x-version, x-path, x-sha256; null. Takes the call's body.
[[nodiscard]] ipc::Work offline_put(const std::shared_ptr<OfflineStore>& store, ipc::Call& call, ipc::Reply& reply);
// offline_commit {vuro, version}: the saved deck's summary; then "offline" goes out.
[[nodiscard]] ipc::Work offline_commit(Services& app, const std::shared_ptr<OfflineStore>& store,
                                       const ipc::Call& call, ipc::Reply& reply);
// offline_remove {vuro}: null; then "offline" goes out.
[[nodiscard]] ipc::Work offline_remove(Services& app, const std::shared_ptr<OfflineStore>& store,
                                       const ipc::Call& call, ipc::Reply& reply);

// Starts the server when needed (and gives the windows its key), opens the deck
// window at the deck's address ("presenter" view or the deck itself) and answers
// the address. Main thread.
[[nodiscard]] Result<std::string> present_vuro(Services& app, OfflineStore& store, std::string_view id,
                                               std::string_view view);

}  // namespace vuro::offline
