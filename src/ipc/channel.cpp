#include "ipc/channel.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <string>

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

// Runs a call that passed the grant check with its row (main thread); the
// answer, success or failure, goes to reply. A call whose page has gone since
// it arrived is not run: its answer would go nowhere.
void run_row(const Row& row, os::TaskPool& tasks, Call call, std::shared_ptr<Reply> reply) {
  if (call.page_stands && !call.page_stands()) return;
  if (row.runs == Runs::Task) {
    // The start reads the program's state here, on the main thread; the work only holds copies.
    // The pool is the program's: `later` runs only on the main thread while it lives.
    call.later = [&tasks, reply](Work later) {
      if (later) tasks.spawn([later = std::move(later), reply] { later(*reply); });
    };
    Work work = row.start(call, *reply);
    if (work) tasks.spawn([work = std::move(work), reply = std::move(reply)] { work(*reply); });
  } else {
    row.handler(call, *reply);
  }
}

std::string args_sentence(std::string_view name, std::string_view what) {
  return "The arguments of " + std::string(name) + " are " + std::string(what);
}

using ReadBody = std::function<std::optional<os::Bytes>()>;

// Reads the call's body and parses it as the row's JSON arguments (no body: {}),
// or the sentence why they are refused.
Result<nlohmann::json> read_args(const Row& row, const ReadBody& read_body) {
  std::optional<os::Bytes> body = read_body ? read_body() : os::Bytes();
  if (!body) return fail("The request body did not arrive.");
  const std::string_view text = body->view();
  if (text.empty()) return nlohmann::json::object();
  if (text.size() > row.max_args) return fail(args_sentence(row.name, "too large."));
  auto parsed = os::parse_json(text, kArgsLimits);
  if (parsed) return parsed;
  if (parsed.message() == os::kJsonTooMany) return fail(args_sentence(row.name, "too large."));
  if (parsed.message() == os::kJsonTooDeep) return fail(args_sentence(row.name, "nested too deeply."));
  return fail(args_sentence(row.name, "not valid JSON."));
}

// Puts the body into the call: raw bytes as they are (no copy), else the row's
// JSON arguments; or the sentence why it is refused.
Result<void> take_body(const Row& row, bool raw, const ReadBody& read_body, Call& call) {
  if (raw) {
    std::optional<os::Bytes> body = read_body ? read_body() : os::Bytes();
    if (!body) return fail("The request body did not arrive.");
    call.body = std::move(*body);
    return {};
  }
  auto args = read_args(row, read_body);
  if (!args) return args.error();
  call.payload = std::move(*args);
  return {};
}

}  // namespace

void serve_call(const Table& table, const web::Hosts& hosts, os::TaskPool& tasks, std::shared_ptr<os::MainGate> gate,
                desktop::CommandCall request, std::shared_ptr<desktop::CommandResponder> responder) {
  const std::string& name = request.command;
  CallOrigin origin{request.frame_origin, request.page_url, request.main_frame, request.frame_url,
                    request.frame_worker};
  if (auto granted = check_grant(table, name, request.label, origin, hosts); !granted) {
    return responder->error(granted.message());
  }
  const Row* row = table.find(name);  // a name the grant found
  if (row == nullptr) return responder->error("Command " + name + " not found");
  // Sizes are judged before the body is read: a raw body by the channel's cap,
  // JSON arguments by the row's far smaller bound.
  if (request.body_size > kMaxCommandBody) return responder->error("The request body is too large.");
  if (!request.raw && request.body_size > row->max_args) return responder->error(args_sentence(name, "too large."));

  Call call;
  call.name = name;
  call.headers = std::move(request.headers);
  call.page_stands = std::move(request.page_stands);
  auto reply = std::make_shared<FrameReply>(responder);
  if (request.body_size > kInlineArgs) {
    // Read (and parsed) on the task pool, so a large body never holds the main
    // loop; the row then runs on the main thread, as any call's. The row and the
    // pool are the program's: the gate drops the work once quitting has begun, so
    // it never runs after they are gone.
    tasks.spawn([row, &tasks, gate = std::move(gate), raw = request.raw, call = std::move(call),
                 read = std::move(request.read_body), reply]() mutable {
      if (auto taken = take_body(*row, raw, read, call); !taken) return reply->error(taken.message());
      read = nullptr;  // what the reader held (a sealed body's descriptor) goes here, off the main thread
      gate->post([row, &tasks, call = std::move(call), reply]() mutable { run_row(*row, tasks, std::move(call), reply); });
    });
    return;
  }
  if (auto taken = take_body(*row, request.raw, request.read_body, call); !taken) return reply->error(taken.message());
  run_row(*row, tasks, std::move(call), std::move(reply));
}

}  // namespace vuro::ipc
