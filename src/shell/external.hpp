#pragma once
// The program's one way out to the system's browser and mail program: only
// http, https and mailto addresses leave; anything else is refused with a log line.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/result.hpp"

namespace vuro::shell {

// Starts the system's handler for one URL (given as the parser serialises it).
using ExternalOpener = std::function<Result<void>(const std::string& url)>;

// Parses text; no URL: nothing. http/https/mailto: opener(url.href()), a failure
// logged. Any other scheme: "refused to open a {scheme}: link outside the app".
void open_external(std::string_view text, const ExternalOpener& opener);

// The same with the real handler, os::open_with_system (xdg-open, one argument).
void open_external(std::string_view text);

// The least time between two links handed to the system.
inline constexpr std::chrono::milliseconds EXTERNAL_MIN_GAP{800};

// The one gate to the system's browser and mail program. The App holds one and
// every hand-off goes through it (the policy's foreign pages and mailto links,
// the sign-in's approval page, the bridge's "external"), so pages can start the
// browser at most once per EXTERNAL_MIN_GAP, however many ways they ask at once.
class ExternalGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // clock: the monotonic clock, steady_clock when empty.
  explicit ExternalGate(ExternalOpener opener, Clock clock = nullptr);

  // False, and nothing opened, when the last link let through is EXTERNAL_MIN_GAP
  // or less ago (refused ones do not count). Otherwise the instant is kept and
  // text goes to open_external, which may still refuse its scheme. Any thread;
  // the opener runs outside the lock.
  [[nodiscard]] bool open(std::string_view text);

 private:
  ExternalOpener opener_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace vuro::shell
