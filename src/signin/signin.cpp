/*
 * Runs sign-in attempts against the deck host, one waiting at a time. start posts the device name,
 * checks the answer and stores the code, poll value, approval address, deadline and attempt number
 * in pending_. It then opens the browser and schedules poll_tick through Effects::after. Each tick
 * schedules the next one until the attempt ends. Every ending goes through clear_pending or
 * complete, which check pending_ under mutex_, so only the attempt still recorded emits its event.
 * The lock is released before each request or effect.
 */
#include "signin/signin.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "os/json.hpp"
#include "signin/handshake.hpp"
#include "url/url.hpp"

namespace vuro::signin {
namespace {

std::string code_and_poll(const std::string& code, const std::string& poll) {
  return "code=" + url::form_urlencode(code) + "&poll=" + url::form_urlencode(poll);
}

}  // namespace

SignIn::SignIn(web::Hosts hosts, std::shared_ptr<const net::HttpClient> http, std::shared_ptr<Effects> effects,
               std::string device)
    : hosts_(std::move(hosts)), http_(std::move(http)), effects_(std::move(effects)), device_(std::move(device)) {}

// path is parsed against the deck host's address; an empty query leaves whatever query the parse
// produced.
Result<std::string> SignIn::host_address(std::string_view path, std::string_view query) const {
  auto address = url::Url::parse(path, &hosts_.vuro_host);
  if (!address) return fail("bad host URL: " + address.message());
  if (!query.empty()) address->set_query(std::string(query));
  return address->href();
}

Result<std::string> SignIn::start() {
  auto start_url = host_address(kStartPath, "");
  if (!start_url) return start_url.error();

  net::Request request;
  request.method = "POST";
  request.url = *start_url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = os::dump_compact(nlohmann::json{{"device", device_}});
  // Only a 2xx answer's body is kept, and only up to the size a start answer can have.
  long status = 0;
  bool too_large = false;
  std::string body;
  std::string broken;  // why the answer's body never came whole
  request.on_response = [&status](long s, const os::Headers&) {
    status = s;
    return true;
  };
  request.on_broken = [&broken](std::string_view why) { broken = why; };
  // Bodies of non-2xx answers are dropped unread. body never exceeds kMaxStartAnswer, so the
  // subtraction cannot wrap. For example, with 65,000 bytes kept, a 1,000-byte chunk exceeds the
  // 536 left, so too_large is set and returning false stops the body.
  request.on_body = [&](std::string_view chunk) {
    if (status < 200 || status > 299) return true;
    if (chunk.size() > kMaxStartAnswer - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto answer = http_->send(request);
  // An answer whose head came in is an answer, even when its body broke off.
  if (!answer && !too_large && status == 0) {
    const auto& host = hosts_.vuro_host.host();
    return fail("Couldn't reach " + (host && !host->empty() ? *host : std::string("the deck host")) +
                ". Check your connection.");
  }
  if (answer) status = answer->status;
  // This check comes before too_large, so a refused status is reported by its sentence even when
  // its body was large.
  if (status == 429 || status < 200 || status > 299) return fail(start_refused(status));
  if (too_large) {
    return fail("The host's answer didn't parse: the answer is larger than " + std::to_string(kMaxStartAnswer) +
                " bytes");
  }
  // The status was 2xx but the body broke off; broken holds the reason given by on_broken.
  if (!answer) return fail("The host's answer didn't parse: " + broken);
  auto started = parse_started(body);
  if (!started) return fail("The host's answer didn't parse: " + started.message());
  if (!is_sign_in_code(started->code)) return fail("The host sent a malformed sign-in code.");
  auto approval = host_address(kApprovalPath, "code=" + url::form_urlencode(started->code));
  if (!approval) return approval.error();

  // fetch_add returns the previous value, so the first attempt is 1 and 0 never names an attempt.
  const uint64_t attempt = attempts_.fetch_add(1) + 1;
  const uint64_t lifetime = lifetime_seconds(started->expires_in);
  {
    std::lock_guard lock(mutex_);
    // Assigning replaces any older attempt, whose next tick then finds a different number and
    // stops.
    pending_ = Pending{started->code, started->poll, *approval,
                       effects_->now() + std::chrono::seconds(lifetime), attempt};
  }
  effects_->open_browser(*approval);
  effects_->emit(waiting_json(started->code, *approval));
  const std::chrono::milliseconds period = std::chrono::seconds(poll_period_seconds(started->interval));
  // The queued tick holds a shared_ptr, so this SignIn must be owned by one and stays alive while
  // a tick waits.
  effects_->after(period, [self = shared_from_this(), attempt, period] { self->poll_tick(attempt, period); });
  return start_answer_json(started->code, *approval, lifetime);
}

void SignIn::poll_tick(uint64_t attempt, std::chrono::milliseconds period) {
  std::string code, poll;
  bool expired = false;
  {
    std::lock_guard lock(mutex_);
    // Superseded or cancelled: this attempt's polling ends here, without a word.
    if (!pending_ || pending_->attempt != attempt) return;
    code = pending_->code;
    poll = pending_->poll;
    // The comparison is strict: a tick at exactly the deadline still polls.
    expired = pending_->deadline < effects_->now();
  }
  if (expired) {
    if (clear_pending(attempt)) effects_->emit(event_json("expired"));
    return;
  }
  auto poll_url = host_address(kPollPath, code_and_poll(code, poll));
  if (!poll_url) return;
  auto again = [&] {
    effects_->after(period, [self = shared_from_this(), attempt, period] { self->poll_tick(attempt, period); });
  };
  auto answer = http_->get_head(*poll_url);
  if (!answer) return again();  // no answer this time; the deadline still ends it
  // A newer attempt may be waiting by now: an ending answer speaks only for its own attempt.
  switch (poll_step(answer->status)) {
    // complete matches by code, not by attempt number, so an approval arriving after a newer start
    // with another code does nothing.
    case PollStep::Approved:
      (void)complete(code);
      return;
    case PollStep::Again:
      return again();
    case PollStep::Denied:
      if (clear_pending(attempt)) effects_->emit(event_json("denied"));
      return;
    case PollStep::Expired:
      if (clear_pending(attempt)) effects_->emit(event_json("expired"));
      return;
    case PollStep::Failed:
      if (clear_pending(attempt)) effects_->emit(failed_json(answer->status));
      return;
  }
}

bool SignIn::clear_pending(uint64_t attempt) {
  std::lock_guard lock(mutex_);
  if (!pending_ || pending_->attempt != attempt) return false;
  pending_.reset();
  return true;
}

bool SignIn::complete(const std::string& code) {
  std::optional<Pending> taken;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->code != code) return false;
    // Moving out of an optional leaves it engaged, so the reset is what empties the record.
    taken = std::move(pending_);
    pending_.reset();
  }
  auto done = host_address(kCompletePath, code_and_poll(taken->code, taken->poll));
  // The attempt is consumed even when the completion address cannot be built; then no "approved"
  // event is sent.
  if (!done) return true;
  effects_->emit(event_json("approved"));
  effects_->show_main_and_load(std::move(*done));
  return true;
}

void SignIn::cancel() {
  {
    std::lock_guard lock(mutex_);
    pending_.reset();
  }
  // "idle" is emitted even when no attempt was waiting.
  effects_->emit(event_json("idle"));
}

Result<void> SignIn::reopen() {
  std::string approval;
  {
    std::lock_guard lock(mutex_);
    if (!pending_) return fail("There is no sign-in in progress.");
    approval = pending_->url;
  }
  effects_->open_browser(std::move(approval));
  return {};
}

}  // namespace vuro::signin
