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
      // Signing in through the system browser.
      pending("desktop_sign_in", "allow-desktop-sign-in", "deny-desktop-sign-in", false),
      pending("desktop_sign_in_cancel", "allow-desktop-sign-in-cancel", "deny-desktop-sign-in-cancel", false),
      pending("desktop_sign_in_reopen", "allow-desktop-sign-in-reopen", "deny-desktop-sign-in-reopen", false),
      // Updates of the program.
      pending("update_apply", "allow-update-apply", "deny-update-apply", true),
      pending("update_check", "allow-update-check", "deny-update-check", true),
      pending("update_status", "allow-update-status", "deny-update-status", true),
      // The local AI proxy.
      pending("local_ai_cancel", "allow-local-ai-cancel", "deny-local-ai-cancel", false),
      pending("local_ai_read", "allow-local-ai-read", "deny-local-ai-read", false),
      pending("local_ai_start", "allow-local-ai-start", "deny-local-ai-start", false),
  };
}

}  // namespace vuro::app
