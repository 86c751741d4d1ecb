#pragma once
// Commands of features this build does not have yet. Pages may call them and
// are told so; each group moves to its own module when that feature lands.

#include <string_view>
#include <vector>

#include "ipc/table.hpp"

namespace vuro::app {

// The answer of every pending command.
inline constexpr std::string_view kNotAvailable = "This isn't available in this version of Ombri Vuro yet.";

// The pending commands' rows.
[[nodiscard]] std::vector<ipc::Row> pending_command_rows();

}  // namespace vuro::app
