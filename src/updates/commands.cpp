#include "updates/commands.hpp"

#include <string>
#include <utility>

namespace vuro::updates {

std::vector<ipc::Row> command_rows(std::shared_ptr<Updates> updates) {
  // update_status: the record as it stands. Never fails.
  ipc::Handler status = [updates](const ipc::Call&, ipc::Reply& reply) { reply.json(updates->status_json()); };
  // update_check: one check without dialogs, then the status after it.
  ipc::TaskStart check = [updates](ipc::Call&, ipc::Reply&) -> ipc::Work {
    return [updates](ipc::Reply& reply) { reply.json(status_json(updates->check(false))); };
  };
  // update_apply: installs the waiting update and restarts; only a refusal or a
  // failure is answered, with its sentence. It blocks on the disk, so it is a task.
  ipc::TaskStart apply = [updates](ipc::Call&, ipc::Reply&) -> ipc::Work {
    return [updates](ipc::Reply& reply) {
      if (auto refused = updates->apply()) {
        reply.error(std::move(*refused));
      } else {
        reply.json("null");
      }
    };
  };
  return {
      {.name = "update_apply",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = ipc::Runs::Task,
       .start = std::move(apply)},
      {.name = "update_check",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = ipc::Runs::Task,
       .start = std::move(check)},
      {.name = "update_status",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = ipc::Runs::Inline,
       .handler = std::move(status)},
  };
}

}  // namespace vuro::updates
