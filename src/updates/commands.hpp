#pragma once
// The update commands pages call: update_status, update_check and update_apply.

#include <memory>
#include <vector>

#include "ipc/table.hpp"
#include "updates/updates.hpp"

namespace vuro::updates {

// Their rows. The tasks hold the updates, which stay alive for as long as one runs.
[[nodiscard]] std::vector<ipc::Row> command_rows(std::shared_ptr<Updates> updates);

}  // namespace vuro::updates
