/*
 * Serves the command scheme: an OPTIONS preflight is answered at once, and any other request has
 * its command name taken from the URL path and is checked by check_grant against the asking view's
 * label, the Origin header and the view's page. Only then must it be a POST, whose body becomes
 * raw bytes, an empty JSON object or parsed JSON for dispatch_command. The dispatcher answers
 * through a SchemeReply, which sends at most one response. set_request_bodies sets, per window
 * label, how large request bodies may be and which schemes may carry them.
 */
#include "shell/ipc.hpp"

#include <atomic>

#include "bridge/commands.hpp"
#include "os/json.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/dispatch.hpp"
#include "shell/grants.hpp"
#include "url/url.hpp"

namespace vuro::shell {
namespace {

// The largest command body a page may hand over (offline_put carries one file).
constexpr size_t kMaxCommandBody = 64u << 20;

// Builds every answer of the channel, errors included, so each one carries the same two headers.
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
    // exchange returns the earlier value, so only the first of json, bytes or error reaches the
    // responder; a later call, even from another thread, is dropped.
    if (answered_.exchange(true)) return;
    responder_->respond(std::move(response));
  }
  std::shared_ptr<desktop::SchemeResponder> responder_;
  std::atomic<bool> answered_{false};
};

// A prefix match, so "application/octet-stream; x=y" counts too; without a Content-Type header the
// body is read as JSON.
bool is_bytes_body(const desktop::SchemeRequest& request) {
  auto type = request.header("content-type");
  return type && type->rfind("application/octet-stream", 0) == 0;
}

}  // namespace

void serve_command(App& app, desktop::SchemeRequest request, std::shared_ptr<desktop::SchemeResponder> responder) {
  if (request.method == "OPTIONS") {
    auto r = answer(204, "text/plain", "");
    r.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    r.headers.emplace_back("Access-Control-Allow-Headers", "*");
    return responder->respond(std::move(r));
  }
  auto parsed = url::Url::parse(request.url);
  std::string name;
  // The path minus its leading slash, percent-decoded: "/local_ai_start" gives "local_ai_start".
  // An unparsable URL or a bare "/" leaves the name empty, and it still goes to check_grant.
  if (parsed && parsed->path().size() > 1) name = url::percent_decode(parsed->path().substr(1));

  CallOrigin origin{request.header("origin"), request.page_url};
  // The grant is checked before the method, so a refused command answers 403 whatever the method;
  // only the preflight above goes unchecked.
  if (auto granted = check_grant(name, request.label, origin, app.hosts()); !granted) {
    return responder->respond(error_answer(403, granted.message()));
  }
  if (request.method != "POST") {
    return responder->respond(error_answer(405, "Commands are called with POST."));
  }

  Call call;
  call.name = name;
  // Read before the headers are moved into the call, since is_bytes_body looks them up in the
  // request.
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
  // A false return means no handler took the call, and the responder answers 404 directly.
  if (!dispatch_command(app, std::move(call), reply)) {
    responder->respond(error_answer(404, "Command " + name + " not found"));
  }
}

void set_request_bodies(desktop::WindowOptions& window) {
  // Both fields are cleared first, so a window named in neither branch has no body schemes and
  // default limits. The main window gets 64u << 20 = 67,108,864 bytes per body and twice that
  // waiting.
  window.body_schemes.clear();
  window.body_limits = {};
  if (window.label == desktop::kMainLabel) {
    window.body_limits.max_body = kMaxCommandBody;
    window.body_limits.max_waiting_bytes = 2 * kMaxCommandBody;
  } else if (window.label == desktop::kVuroLabel || window.label == desktop::kShareLabel) {
    window.body_schemes = {std::string(kBridgeScheme)};
    window.body_limits.max_body = bridge::BC_BODY_MAX;
    window.body_limits.max_waiting_bytes = 4 * bridge::BC_BODY_MAX;
    window.body_limits.max_waiting = 16;
  }
}

}  // namespace vuro::shell
