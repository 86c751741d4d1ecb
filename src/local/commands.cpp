#include "local/commands.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ipc/args.hpp"

namespace vuro::local {
namespace {

using ipc::Call;
using ipc::Reply;
using ipc::Runs;
using ipc::Work;

void answer(Reply& reply, const Result<std::string>& result) {
  if (!result) return reply.error(result.message());
  reply.json(*result);
}

void answer(Reply& reply, const Result<void>& result) {
  if (!result) return reply.error(result.message());
  reply.json("null");
}

// The call's "path", or none once the reply says why.
std::optional<std::string> read_path(const Call& call, std::string_view command, Reply& reply) {
  auto path = ipc::read_string(payload_of(call), command, "path");
  if (!path) {
    reply.error(path.message());
    return std::nullopt;
  }
  return std::move(*path);
}

// A task row whose one argument is the folder's "path": read on the main thread,
// run on the pool with the shared DeckFolders.
ipc::TaskStart on_path(std::string_view command, std::shared_ptr<DeckFolders> f,
                       std::function<void(DeckFolders& d, const std::string& path, Reply& reply)> run) {
  return [command, f = std::move(f), run = std::move(run)](Call& call, Reply& reply) -> Work {
    auto path = read_path(call, command, reply);
    if (!path) return nullptr;
    return [f, run, path = std::move(*path)](Reply& reply) { run(*f, path, reply); };
  };
}

// A row that stops the folder at "path": the stop begins on the main thread as the
// call arrives, so it wins over every present asked before it and none asked after;
// the pool ends its processes and makes the answer.
ipc::TaskStart stopping(std::string_view command, std::shared_ptr<DeckFolders> f,
                        std::function<void(DeckFolders& d, const DeckFolders::Stopping& s, Reply& reply)> run) {
  return [command, f = std::move(f), run = std::move(run)](Call& call, Reply& reply) -> Work {
    auto path = read_path(call, command, reply);
    if (!path) return nullptr;
    return [f, run, begun = f->begin_stop(*path)](Reply& reply) { run(*f, begun, reply); };
  };
}

// A task row without arguments.
ipc::TaskStart on_pool(std::shared_ptr<DeckFolders> f, std::function<void(DeckFolders& d, Reply& reply)> run) {
  return [f = std::move(f), run = std::move(run)](Call&, Reply&) -> Work {
    return [f, run](Reply& reply) { run(*f, reply); };
  };
}

// Hands the work that makes the call's answer to the pool, once the main thread has asked.
DeckFolders::ToPool pool_answers(Call& call) {
  return [later = call.later](std::function<Result<std::string>()> work) {
    later([work = std::move(work)](Reply& reply) { answer(reply, work()); });
  };
}

}  // namespace

std::vector<ipc::Row> command_rows(std::shared_ptr<DeckFolders> folders) {
  auto f = std::move(folders);
  return {
      {.name = "local_list",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = on_pool(f, [](DeckFolders& d, Reply& reply) { reply.json(d.folders().list_json(d.registry())); })},
      {.name = "local_logs",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Inline,
       .handler = [f](const Call& call, Reply& reply) {
         auto path = ipc::read_string(payload_of(call), "local_logs", "path");
         if (!path) return reply.error(path.message());
         auto since = ipc::read_u64(payload_of(call), "local_logs", "since");
         if (!since) return reply.error(since.message());
         reply.json(f->registry().logs_json(*path, *since));
       }},
      {.name = "local_reveal",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = on_path("local_reveal", f,
               [](DeckFolders& d, const std::string& path, Reply& reply) {
                 auto folder = d.folders().known(path);
                 if (!folder) return reply.error(folder.message());
                 answer(reply, d.services().reveal(folder->path));
               })},
      {.name = "local_stop",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = stopping("local_stop", f,
               [](DeckFolders& d, const DeckFolders::Stopping& s, Reply& reply) {
                 d.finish_stop(s);
                 reply.json("null");
               })},
      {.name = "local_forget",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = stopping("local_forget", f,
               [](DeckFolders& d, const DeckFolders::Stopping& s, Reply& reply) { answer(reply, d.finish_forget(s)); })},
      {.name = "runtime_status",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = on_pool(f, [](DeckFolders& d, Reply& reply) { reply.json(d.runtime_status_answer()); })},
      {.name = "local_open",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [f](Call& call, Reply&) -> Work {
         // The picker and the trust question are asked here on the main thread.
         f->open_asking_first(pool_answers(call));
         return nullptr;
       }},
      {.name = "local_create",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [f](Call& call, Reply& reply) -> Work {
         auto name = ipc::read_string(payload_of(call), "local_create", "name");
         if (!name) {
           reply.error(name.message());
           return nullptr;
         }
         // The picker is asked here on the main thread; the starter runs on the pool.
         f->create_asking_first(*name, pool_answers(call));
         return nullptr;
       }},
      {.name = "local_present",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [f](Call& call, Reply& reply) -> Work {
         auto path = ipc::read_string(payload_of(call), "local_present", "path");
         if (!path) {
           reply.error(path.message());
           return nullptr;
         }
         auto view = ipc::read_string(payload_of(call), "local_present", "view");
         if (!view) {
           reply.error(view.message());
           return nullptr;
         }
         // The trust question, when there is one, is asked on the main thread; the
         // present runs on the pool once it has its answer.
         present_asking_first(f, *path, std::move(*view), [later = call.later](std::function<PresentAnswer()> present) {
           later([present = std::move(present)](Reply& reply) {
             // None: a question went to the main thread, and its answer answers the call.
             if (auto result = present()) answer(reply, *result);
           });
         });
         return nullptr;
       }},
      {.name = "runtime_install_bun",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [f](Call&, Reply&) -> Work {
         return [f, http = f->services().http()](Reply& reply) { answer(reply, f->install_managed_bun(http)); };
       }},
  };
}

}  // namespace vuro::local
