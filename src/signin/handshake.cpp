/*
 * Holds the helpers of the desktop sign-in handshake: checking and normalising codes, labelling
 * this device, and parsing the host's start answer. It also bounds the lifetime and poll period
 * from that answer, classifies poll statuses, and builds the small JSON texts sent onward.
 * parse_started yields Started only when every required key has the right type. lifetime_seconds
 * and poll_period_seconds then clamp its numbers, and poll_step maps each poll's HTTP status to
 * the next step.
 */
#include "signin/handshake.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>

#include <nlohmann/json.hpp>

#include "net/http.hpp"
#include "os/json.hpp"
#include "os/utf8.hpp"
#include "url/url.hpp"
#include "web/config.hpp"

namespace vuro::signin {
namespace {

bool is_code_letter(char c) {
  if (c >= '2' && c <= '9') return true;
  return c >= 'A' && c <= 'Z' && c != 'I' && c != 'O';
}

std::string compact(const nlohmann::json& value) {
  return os::dump_compact(value);
}

Result<std::string> text_key(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return fail("the key \"" + std::string(key) + "\" is missing");
  if (!it->is_string()) return fail("the key \"" + std::string(key) + "\" is not a string");
  return it->get<std::string>();
}

Result<uint64_t> count_key(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return fail("the key \"" + std::string(key) + "\" is missing");
  // A positive whole number; a fraction or a negative number is no count of seconds.
  if (!it->is_number_unsigned()) {
    return fail("the key \"" + std::string(key) + "\" is not a whole number of seconds");
  }
  // Zero passes this check; poll_period_seconds later turns an interval of 0 into 1.
  return it->get<uint64_t>();
}

}  // namespace

bool is_sign_in_code(std::string_view text) {
  if (text.size() != 9 || text[4] != '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != 4 && !is_code_letter(text[i])) return false;
  }
  return true;
}

std::string normalise_code(std::string_view text) {
  std::u32string chars = os::utf8_decode(text);
  auto first = std::find_if_not(chars.begin(), chars.end(), os::is_white_space);
  // The reverse search stops at first, so text made only of white space yields an empty range
  // instead of crossing it.
  auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), os::is_white_space).base();
  std::u32string kept(first, last);
  std::transform(kept.begin(), kept.end(), kept.begin(), [](char32_t c) {
    // Only ASCII a-z is upper-cased; other characters pass through unchanged and then fail
    // is_sign_in_code.
    return (c >= U'a' && c <= U'z') ? static_cast<char32_t>(c - U'a' + U'A') : c;
  });
  return os::utf8_encode(kept);
}

std::string device_label(std::string_view host_name) {
  const std::string product(web::kProductName);
  if (host_name.empty() || !os::is_utf8(host_name)) return product + " (Linux)";
  return product + " on " + std::string(host_name) + " (Linux)";
}

std::string local_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
  // stays NUL even if the name is cut short. On failure the empty result makes device_label use
  // the label without a host.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

Result<Started> parse_started(std::string_view body) {
  auto doc = os::parse_json(body);
  if (!doc) return doc.error();
  if (!doc->is_object()) return fail("the answer is not a JSON object");
  Started started;
  auto code = text_key(*doc, "code");
  // Keys are checked in the order code, poll, verify_url, expires_in, interval, and the first
  // problem found is the error returned.
  if (!code) return code.error();
  auto poll = text_key(*doc, "poll");
  if (!poll) return poll.error();
  // Required, then unused: the approval address is built here from the deck host.
  if (auto verify = text_key(*doc, "verify_url"); !verify) return verify.error();
  auto expires = count_key(*doc, "expires_in");
  if (!expires) return expires.error();
  auto interval = count_key(*doc, "interval");
  if (!interval) return interval.error();
  started.code = std::move(*code);
  started.poll = std::move(*poll);
  started.expires_in = *expires;
  started.interval = *interval;
  return started;
}

// An expiry of 30 seconds is raised to 60, and one of 3600 is cut to 1800.
uint64_t lifetime_seconds(uint64_t expires_in) { return std::clamp<uint64_t>(expires_in, 60, 1800); }

// An interval of 0 polls every second, 30 is cut to 10, and 5 stays 5.
uint64_t poll_period_seconds(uint64_t interval) { return interval == 0 ? 1 : std::min<uint64_t>(interval, 10); }

std::string start_refused(long status) {
  if (status == 429) return "Too many sign-in attempts. Wait a minute and try again.";
  std::string status_text = std::to_string(status);
  if (auto phrase = net::reason_phrase(status); !phrase.empty()) status_text += " " + std::string(phrase);
  return "The host answered " + status_text + " to the sign-in.";
}

PollStep poll_step(long status) {
  switch (status) {
    case 200: return PollStep::Approved;
    case 202: return PollStep::Again;
    case 403: return PollStep::Denied;
    case 410: return PollStep::Expired;
    // Server errors (500 and up) are retried like 202; any other status, such as 404, ends the
    // poll as Failed.
    default: return status >= 500 ? PollStep::Again : PollStep::Failed;
  }
}

std::string event_json(std::string_view state) { return compact({{"state", state}}); }

std::string waiting_json(std::string_view code, std::string_view verify_url) {
  // nlohmann::json keeps object keys sorted, so this prints code, state, verifyUrl in that order;
  // start_answer_json uses ordered_json to keep insertion order instead.
  return compact({{"state", "waiting"}, {"code", code}, {"verifyUrl", verify_url}});
}

std::string failed_json(long status) {
  return compact({{"state", "error"}, {"message", "The host answered " + std::to_string(status) + "."}});
}

std::string start_answer_json(std::string_view code, std::string_view verify_url, uint64_t expires_in) {
  nlohmann::ordered_json answer;
  answer["code"] = code;
  answer["verifyUrl"] = verify_url;
  answer["expiresIn"] = expires_in;
  return os::dump_compact(answer);
}

std::string loggable_address(std::string_view address) {
  auto parsed = url::Url::parse(address);
  // Only the completion address loses its query and fragment before logging; any other address, or
  // one that does not parse, is returned unchanged.
  if (!parsed || parsed->path() != kCompletePath) return std::string(address);
  parsed->set_query(std::nullopt);
  parsed->set_fragment(std::nullopt);
  return parsed->href();
}

}  // namespace vuro::signin
