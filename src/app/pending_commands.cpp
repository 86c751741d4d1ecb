#include "app/pending_commands.hpp"

#include <string>

namespace vuro::app {
namespace {

void not_available(const ipc::Call&, ipc::Reply& reply) { reply.error(std::string(kNotAvailable)); }

// A pending command: allowed for the dashboard, and for the launcher when it uses it.
ipc::Row pending(std::string_view name, std::string_view allow_id, std::string_view deny_id, bool main_launcher) {
  return {name, allow_id, deny_id, true, main_launcher, ipc::Runs::Inline, not_available};
}

}  // namespace

std::vector<ipc::Row> pending_command_rows() {
  return {
      // Updates of the program.
      pending("update_apply", "allow-update-apply", "deny-update-apply", true),
      pending("update_check", "allow-update-check", "deny-update-check", true),
      pending("update_status", "allow-update-status", "deny-update-status", true),
  };
}

}  // namespace vuro::app
