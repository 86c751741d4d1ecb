#pragma once
// The ten commands of deck folders and the runtime, as rows of the command table.
// The quick ones (list, logs, reveal, stop, forget, runtime status) answer on the
// main thread; open, create, present and the Bun install run as tasks holding the
// shared DeckFolders, never the program itself.

#include <memory>
#include <vector>

#include "ipc/table.hpp"
#include "local/deck_folders.hpp"

namespace vuro::local {

[[nodiscard]] std::vector<ipc::Row> command_rows(std::shared_ptr<DeckFolders> folders);

}  // namespace vuro::local
