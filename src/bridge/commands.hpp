#pragma once
// The bridge's eleven commands as pure decisions: reading a request into a
// command (with the refusal word when it may not run), the limits, the
// same-deck test, title and log cleaning, the slide-ratio arithmetic and the
// relay's budget per window. Nothing here touches a window.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "os/result.hpp"
#include "web/vuro_url.hpp"
#include "url/url.hpp"

namespace vuro::bridge {

// Limits. A character is a Unicode scalar value; byte lengths are of UTF-8 text.
inline constexpr std::size_t BC_BODY_MAX = 262144;     // "bc" body; exactly this many bytes is accepted
inline constexpr std::size_t BC_NAME_MAX = 200;        // "bc" channel name, bytes
// What one window may relay: a budget of BC_BURST_BYTES that refills at
// BC_BYTES_PER_SECOND; a body takes its size from it, and at least BC_MIN_CHARGE.
inline constexpr std::size_t BC_BYTES_PER_SECOND = std::size_t{1} << 20;
inline constexpr std::size_t BC_BURST_BYTES = std::size_t{1} << 20;  // four of the largest bodies at once
inline constexpr std::size_t BC_MIN_CHARGE = 4096;                    // so many small bodies cost too
inline constexpr std::size_t LOG_MESSAGE_CHARS = 4000; // "log" message, cut not refused
inline constexpr std::size_t TITLE_CHARS = 80;         // "title", after hidden characters are dropped, before trimming
inline constexpr double SLIDE_RATIO_MIN = 0.1;  // exclusive
inline constexpr double SLIDE_RATIO_MAX = 10.0; // inclusive
inline constexpr uint32_t FIT_MIN_CHANGE = 3;   // physical pixels

// The product name a title falls back to.
inline constexpr std::string_view kFallbackTitle = "Ombri Vuro";

// The commands, one record each.
namespace command {
struct ShareOpen { std::optional<std::string> url; };
struct ShareClose {};
struct ShareState {};
struct ShareDrag {};
struct ShareFill {};
struct ShareFit { double ratio = 0; };
struct Title { std::string title; };  // already cleaned
struct Home { std::optional<std::string> view; };
struct External { std::string url; };
struct Log { std::string message; };  // at most LOG_MESSAGE_CHARS characters
struct Bc { std::string name, data; };
}  // namespace command

using BridgeCommand = std::variant<command::ShareOpen, command::ShareClose, command::ShareState, command::ShareDrag,
                                   command::ShareFill, command::ShareFit, command::Title, command::Home,
                                   command::External, command::Log, command::Bc>;

// A request URI split as received: the path (not percent-decoded, "/" when
// empty) and the text after the first "?" (none without one). A fragment is cut off.
struct RequestTarget {
  std::string path;
  std::optional<std::string> query;
};
[[nodiscard]] RequestTarget split_request_uri(std::string_view uri);

// The command a request path names: the path without its leading slashes.
[[nodiscard]] std::string_view command_name(std::string_view path);

// Who sent a request: the label of its window, and whether it is proven to come
// from that window's top document (desktop::SchemeRequest::top_document).
struct Asker {
  std::string_view label;
  bool top_document = false;
};

// Reads and checks one request. The error's message is the refusal word
// ("unknown command", "not from this window", "too large", ...). Only a window's
// top document sets its title: "title" from anything not proven to be it is
// refused with "not from the top page".
[[nodiscard]] Result<BridgeCommand> parse_command(const Asker& from, std::string_view path,
                                                  const std::optional<std::string>& query, std::string_view body);

// A page's title as the shell shows it: what a shown name never carries
// (controls, bidirectional controls, line separators, default-ignorable and blank
// characters, marks past a few in a row: os::ShownChars) dropped, first TITLE_CHARS characters,
// white space trimmed; empty or naming the share window: "Ombri Vuro".
[[nodiscard]] std::string clean_title(std::string_view t);

// The first LOG_MESSAGE_CHARS characters of a page's log message.
[[nodiscard]] std::string cut_log_message(std::string_view m);

// "[deck page] " and the message with its invisible controls escaped
// (os::escape_controls), so one message is always one line that reads as it is.
[[nodiscard]] std::string page_log_line(std::string_view message);

// A slide ratio as decimal text (sign, digits, point, exponent, or inf/nan);
// none for white space, hexadecimal, an empty value or anything else.
[[nodiscard]] std::optional<double> parse_ratio(std::string_view text);

// The ratio in plain decimal notation ("1.6", "0.05", "inf", "NaN").
[[nodiscard]] std::string format_ratio(double ratio);

// Finite, more than SLIDE_RATIO_MIN and at most SLIDE_RATIO_MAX.
[[nodiscard]] bool plausible_ratio(double ratio);

// The inner height (physical pixels) that fits a slide of `ratio` into `width`,
// rounded half away from zero and kept within 1..4294967295; none when width is
// 0 or the change from `height` is below FIT_MIN_CHANGE.
[[nodiscard]] std::optional<uint32_t> fit_height(uint32_t width, uint32_t height, double ratio);

// The deck part of a path: "/@handle/slug/" when the first segment begins with
// "@" (segments as they stand), otherwise "/".
[[nodiscard]] std::string vuro_key(const url::Url& url);

// Whether b shows the same deck as a: equal tuple origins (an opaque origin
// never matches anything), then the deck key of a's kind.
[[nodiscard]] bool same_vuro(const url::Url& a, const url::Url& b, const web::Hosts& hosts,
                             const web::LocalPorts& ports);

// Appends stay=local to the URL's query ("&" first when it already holds text).
void append_stay_local(url::Url& url);

// The compact JSON answer with its keys in ascending order.
[[nodiscard]] std::string answer_json(bool ok, std::optional<std::string_view> error = std::nullopt,
                                      std::optional<bool> share_open = std::nullopt);

// The relay's budget per window label (BC_BYTES_PER_SECOND, BC_BURST_BYTES,
// BC_MIN_CHARGE): a window that relays more is refused until its budget has
// refilled, while the others keep theirs. Main thread; the clock is injectable.
class RelayBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RelayBudget(Clock clock = nullptr);
  // True, and the body's charge taken from the window's budget, when the budget
  // holds it; false, with nothing taken, otherwise.
  [[nodiscard]] bool try_take(std::string_view label, std::size_t body_bytes);

 private:
  struct Budget {
    double bytes = 0;
    std::chrono::steady_clock::time_point at;
  };
  Clock clock_;
  std::map<std::string, Budget, std::less<>> budgets_;
};

}  // namespace vuro::bridge
