#include "local_ai/commands.hpp"

#include <string>
#include <utility>

#include "ipc/args.hpp"

namespace vuro::local_ai {
namespace {

// The optional "ticket": the page's own name for a start, so that it can give up
// on one before its id exists.
Result<std::optional<uint64_t>> read_ticket(const nlohmann::json* payload, std::string_view command) {
  if (!payload || !payload->is_object() || !payload->contains("ticket")) return std::optional<uint64_t>();
  auto ticket = ipc::read_u64(payload, command, "ticket");
  if (!ticket) return ticket.error();
  return std::optional<uint64_t>(*ticket);
}

}  // namespace

std::vector<ipc::Row> command_rows(Services& services, std::shared_ptr<Proxy> proxy) {
  using ipc::Runs;
  Services* s = &services;
  return {
      {.name = "local_ai_start",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [s, proxy](ipc::Call& call, ipc::Reply&) -> ipc::Work {
         // The settings are read here, on the main thread, fresh for every request, and so is
         // the page the request belongs to (it ends with it): the channel runs this only while
         // the page that sent the call stands, so it is the sender's, however long a large body
         // took to read. The arguments, with a body of up to 8 MiB, are decoded (and let go) on
         // the task pool.
         return [proxy, call = std::move(call), ports = s->model_ports(),
                 agent = "OmbriVuro/" + std::string(s->version()), page = proxy->current_page()](ipc::Reply& reply) {
           auto request = read_request_arg(payload_of(call));
           if (!request) return reply.error(request.message());
           auto ticket = read_ticket(payload_of(call), "local_ai_start");
           if (!ticket) return reply.error(ticket.message());
           auto head = proxy->start(*request, ports, agent, page, *ticket);
           if (!head) return reply.error(head.message());
           reply.json(std::move(*head));
         };
       },
       .max_args = kMaxStartArgs},
      {.name = "local_ai_read",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Task,
       .start = [proxy](ipc::Call& call, ipc::Reply& reply) -> ipc::Work {
         auto id = ipc::read_u64(payload_of(call), "local_ai_read", "id");
         if (!id) {
           reply.error(id.message());
           return nullptr;
         }
         return [proxy, id = *id](ipc::Reply& reply) { reply.bytes(proxy->read(id)); };
       }},
      {.name = "local_ai_cancel",
       .callers = ipc::Callers::BuiltInAndDeckHost,
       .runs = Runs::Inline,
       .handler = [proxy](const ipc::Call& call, ipc::Reply& reply) {
         // A ticket ends a start still waiting for its head: the page gave up before it had an id.
         auto ticket = read_ticket(payload_of(call), "local_ai_cancel");
         if (!ticket) return reply.error(ticket.message());
         if (*ticket) {
           proxy->cancel_start(**ticket);
           return reply.json("null");
         }
         auto id = ipc::read_u64(payload_of(call), "local_ai_cancel", "id");
         if (!id) return reply.error(id.message());
         proxy->cancel(*id);
         reply.json("null");
       }},
  };
}

}  // namespace vuro::local_ai
