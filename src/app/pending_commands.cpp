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
      // Deck folders on this computer and the runtime that serves them.
      pending("local_create", "allow-local-create", "deny-local-create", true),
      pending("local_forget", "allow-local-forget", "deny-local-forget", true),
      pending("local_list", "allow-local-list", "deny-local-list", true),
      pending("local_logs", "allow-local-logs", "deny-local-logs", true),
      pending("local_open", "allow-local-open", "deny-local-open", true),
      pending("local_present", "allow-local-present", "deny-local-present", true),
      pending("local_reveal", "allow-local-reveal", "deny-local-reveal", true),
      pending("local_stop", "allow-local-stop", "deny-local-stop", true),
      pending("runtime_install_bun", "allow-runtime-install-bun", "deny-runtime-install-bun", true),
      pending("runtime_status", "allow-runtime-status", "deny-runtime-status", true),
      // The local AI proxy.
      pending("local_ai_cancel", "allow-local-ai-cancel", "deny-local-ai-cancel", false),
      pending("local_ai_read", "allow-local-ai-read", "deny-local-ai-read", false),
      pending("local_ai_start", "allow-local-ai-start", "deny-local-ai-start", false),
  };
}

}  // namespace vuro::app
