#include "ipc/channel.hpp"

#include <atomic>

#include "ipc/call.hpp"
#include "ipc/grants.hpp"
#include "os/json.hpp"

namespace vuro::ipc {
namespace {

// Answers one call exactly once through the desktop's responder.
class FrameReply final : public Reply {
 public:
  explicit FrameReply(std::shared_ptr<desktop::CommandResponder> responder) : responder_(std::move(responder)) {}
  void json(std::string text) override {
    if (!answered_.exchange(true)) responder_->json(std::move(text));
  }
  void bytes(std::string data) override {
    if (!answered_.exchange(true)) responder_->bytes(std::move(data));
  }
  void error(std::string sentence) override {
    if (!answered_.exchange(true)) responder_->error(std::move(sentence));
  }

 private:
  std::shared_ptr<desktop::CommandResponder> responder_;
  std::atomic<bool> answered_{false};
};

// Runs a call that passed the grant check. True for a name in the table (the
// answer, success or failure, goes to reply); false for any other name, unanswered.
bool dispatch_command(const Table& table, os::TaskPool& tasks, Call call, std::shared_ptr<Reply> reply) {
  const Row* row = table.find(call.name);
  if (row == nullptr) return false;
  if (row->runs == Runs::Task) {
    // The start reads the program's state here, on the main thread; the work only holds copies.
    Work work = row->start(call, *reply);
    if (work) tasks.spawn([work = std::move(work), reply = std::move(reply)] { work(*reply); });
  } else {
    row->handler(call, *reply);
  }
  return true;
}

}  // namespace

void serve_call(const Table& table, const web::Hosts& hosts, os::TaskPool& tasks, desktop::CommandCall request,
                std::shared_ptr<desktop::CommandResponder> responder) {
  const std::string& name = request.command;
  CallOrigin origin{request.frame_origin, request.page_url, request.main_frame};
  if (auto granted = check_grant(table, name, request.label, origin, hosts); !granted) {
    return responder->error(granted.message());
  }
  if (request.body_size > kMaxCommandBody) return responder->error("The request body is too large.");
  std::optional<std::string> body = request.read_body ? request.read_body() : std::string();
  if (!body) return responder->error("The request body did not arrive.");

  Call call;
  call.name = name;
  call.headers = std::move(request.headers);
  if (request.raw) {
    call.body = std::move(*body);
  } else if (body->empty()) {
    call.payload = nlohmann::json::object();
  } else {
    auto parsed = os::parse_json(*body);
    if (!parsed) return responder->error("The arguments of " + name + " are not valid JSON.");
    call.payload = std::move(*parsed);
  }
  auto reply = std::make_shared<FrameReply>(responder);
  if (!dispatch_command(table, tasks, std::move(call), reply)) responder->error("Command " + name + " not found");
}

}  // namespace vuro::ipc
