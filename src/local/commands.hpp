#pragma once
// The ten commands of deck folders and the runtime, as rows of the command table.
// Only local_logs, which reads memory alone, answers on the main thread; every
// other one touches the disk or waits on children and runs as a task holding the
// shared DeckFolders, never the program itself.

#include <memory>
#include <vector>

#include "ipc/table.hpp"
#include "local/deck_folders.hpp"

namespace vuro::local {

[[nodiscard]] std::vector<ipc::Row> command_rows(std::shared_ptr<DeckFolders> folders);

}  // namespace vuro::local
