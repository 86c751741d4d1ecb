#pragma once
// The pure pieces of the sign-in handshake with the deck host: the code's shape,
// the start answer, the clamps on its times, what each answer means, and the
// device name the host shows the user.

#include <cstdint>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::signin {

// The deck host's sign-in addresses, resolved against its origin.
inline constexpr std::string_view kStartPath = "/api/v1/desktop/start";
inline constexpr std::string_view kPollPath = "/api/v1/desktop/poll";
inline constexpr std::string_view kCompletePath = "/api/v1/desktop/complete";
inline constexpr std::string_view kApprovalPath = "/app/desktop";

// The largest start answer read; a host that sends more is not speaking the handshake.
inline constexpr std::size_t kMaxStartAnswer = 64 * 1024;

// Nine characters, "XXXX-XXXX", each X one of 2-9 and A-Z without I and O.
// Exact: no trimming, no case folding.
[[nodiscard]] bool is_sign_in_code(std::string_view text);

// A code as a browser hands it back: white space cut at both ends and ASCII
// letters in capitals.
[[nodiscard]] std::string normalise_code(std::string_view text);

// "Ombri Vuro on HOST (Linux)", or "Ombri Vuro (Linux)" when the host name is
// empty or not UTF-8.
[[nodiscard]] std::string device_label(std::string_view host_name);
// This computer's host name; empty when it cannot be read.
[[nodiscard]] std::string local_host_name();

// The start answer: five required keys, nothing repeated, other keys ignored.
struct Started {
  std::string code;
  std::string poll;  // opaque; only ever sent back to the host
  uint64_t expires_in = 0;
  uint64_t interval = 0;
};

// Parses a start answer; the error is the reason alone ("the key \"poll\" is missing").
[[nodiscard]] Result<Started> parse_started(std::string_view body);

// The code's lifetime in seconds: expires_in kept within 60..1800.
[[nodiscard]] uint64_t lifetime_seconds(uint64_t expires_in);
// Seconds between polls: 0 becomes 1, above 10 becomes 10.
[[nodiscard]] uint64_t poll_period_seconds(uint64_t interval);

// The sentence for a start answer outside 200..299.
[[nodiscard]] std::string start_refused(long status);

// What one poll answer means for the attempt.
enum class PollStep {
  Approved,  // 200
  Again,     // 202, 500 and above
  Denied,    // 403
  Expired,   // 410
  Failed,    // anything else
};
[[nodiscard]] PollStep poll_step(long status);

// The "signin" event's payload, keys in sorted order: {"state":"waiting","code":..,"verifyUrl":..}
// and so on. Extra pairs are text values.
[[nodiscard]] std::string event_json(std::string_view state);
[[nodiscard]] std::string waiting_json(std::string_view code, std::string_view verify_url);
[[nodiscard]] std::string failed_json(long status);

// The desktop_sign_in answer: {"code":..,"verifyUrl":..,"expiresIn":..} in that order.
[[nodiscard]] std::string start_answer_json(std::string_view code, std::string_view verify_url, uint64_t expires_in);

// A page address as a log line may show it: the completion address loses its
// query, which carries the code and the poll value.
[[nodiscard]] std::string loggable_address(std::string_view address);

}  // namespace vuro::signin
