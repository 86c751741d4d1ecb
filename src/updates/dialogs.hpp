/*
 * Declares five builders, one named for each DialogPurpose, that turn a sentence, version or
 * message into a DialogRequest for Services::show_dialog.
 */
#pragma once
// The texts of the five update dialogs.

#include <string_view>

#include "updates/services.hpp"

namespace vuro::updates {

[[nodiscard]] DialogRequest update_message_dialog(std::string_view sentence);
[[nodiscard]] DialogRequest update_required_dialog(std::string_view version);
[[nodiscard]] DialogRequest update_ready_dialog(std::string_view version);
[[nodiscard]] DialogRequest check_failed_dialog(std::string_view message);
[[nodiscard]] DialogRequest up_to_date_dialog(std::string_view running_version);

}  // namespace vuro::updates
