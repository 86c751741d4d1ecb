#include "ipc/channel.hpp"

#include <atomic>

#include "ipc/call.hpp"
#include "ipc/grants.hpp"
#include "os/json.hpp"
#include "url/url.hpp"

namespace vuro::ipc {
namespace {

desktop::SchemeResponse answer(int status, std::string content_type, std::string body) {
  desktop::SchemeResponse r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  // Calls come from app:// and the deck host's origin; nothing carries credentials.
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

desktop::SchemeResponse error_answer(int status, std::string sentence) {
  return answer(status, "text/plain; charset=utf-8", std::move(sentence));
}

// Answers one call exactly once through the scheme's responder.
class SchemeReply final : public Reply {
 public:
  explicit SchemeReply(std::shared_ptr<desktop::SchemeResponder> responder) : responder_(std::move(responder)) {}
  void json(std::string text) override { send(answer(200, "application/json", std::move(text))); }
  void bytes(std::string data) override { send(answer(200, "application/octet-stream", std::move(data))); }
  void error(std::string sentence) override { send(error_answer(400, std::move(sentence))); }

 private:
  void send(desktop::SchemeResponse response) {
    if (answered_.exchange(true)) return;
    responder_->respond(std::move(response));
  }
  std::shared_ptr<desktop::SchemeResponder> responder_;
  std::atomic<bool> answered_{false};
};

bool is_bytes_body(const desktop::SchemeRequest& request) {
  auto type = request.header("content-type");
  return type && type->rfind("application/octet-stream", 0) == 0;
}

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

void serve_command(const Table& table, const web::Hosts& hosts, os::TaskPool& tasks,
                   desktop::SchemeRequest request, std::shared_ptr<desktop::SchemeResponder> responder) {
  if (request.method == "OPTIONS") {
    auto r = answer(204, "text/plain", "");
    r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    r.headers.emplace_back("Access-Control-Allow-Headers", "*");
    return responder->respond(std::move(r));
  }
  auto parsed = url::Url::parse(request.url);
  std::string name;
  if (parsed && parsed->path().size() > 1) name = url::percent_decode(parsed->path().substr(1));

  CallOrigin origin{request.header("origin"), request.page_url};
  if (auto granted = check_grant(table, name, request.label, origin, hosts); !granted) {
    return responder->respond(error_answer(403, granted.message()));
  }
  if (request.method != "POST") {
    return responder->respond(error_answer(405, "Commands are called with POST."));
  }

  Call call;
  call.name = name;
  const bool bytes = is_bytes_body(request);
  call.headers = std::move(request.headers);
  if (bytes) {
    call.body = std::move(request.body);
  } else if (request.body.empty()) {
    call.payload = nlohmann::json::object();
  } else {
    auto parsed = os::parse_json(request.body);
    if (!parsed) return responder->respond(error_answer(400, "The arguments of " + name + " are not valid JSON."));
    call.payload = std::move(*parsed);
  }
  auto reply = std::make_shared<SchemeReply>(responder);
  if (!dispatch_command(table, tasks, std::move(call), reply)) {
    responder->respond(error_answer(404, "Command " + name + " not found"));
  }
}

}  // namespace vuro::ipc
