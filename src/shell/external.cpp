/*
 * Sends links and other launches out to the system through rate-limited gates. open_external
 * parses the text, lets only http, https and mailto through, and hands the opener the parsed URL's
 * serialised form. Each HandOffGate keeps its clock, timer, last launch time and at most one
 * waiting hand-off in a shared State guarded by one mutex. The timer callback holds only a weak
 * pointer, so a gate destroyed before its timer fires drops the waiting hand-off. ExternalGates
 * picks one of three gates by asker and wraps link opening as a launch.
 */
#include "shell/external.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/desktop.hpp"
#include "os/log.hpp"
#include "os/process.hpp"
#include "url/url.hpp"

namespace vuro::shell {

void open_external(std::string_view text, const ExternalOpener& opener) {
  auto parsed = url::Url::parse(text);
  // Text that does not parse is dropped without a log line.
  if (!parsed) return;
  const std::string& scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    log::deck("refused to open a " + scheme + ": link outside the app");
    return;
  }
  // The serialised URL, never the caller's text: it is percent-encoded and one argument.
  if (auto opened = opener(parsed->href()); !opened) {
    log::deck("could not open a link in the browser: " + opened.message());
  }
}

void open_external(std::string_view text) {
  open_external(text, [](const std::string& url) { return os::open_with_system(url); });
}

struct HandOffGate::State {
  struct Waiting {
    Launch launch;
    Done done;
  };

  Clock clock;
  Timer timer;
  std::chrono::milliseconds gap;
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last;  // the last launch
  std::optional<Waiting> waiting;

  // The timer's turn: the waiting hand-off launches, its instant the new mark.
  static void fire(const std::weak_ptr<State>& weak) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Waiting> next;
    {
      std::lock_guard lock(self->mutex);
      // The waiting hand-off is taken out under the lock but launched after the lock is released.
      // So a launch or done that hands off again through this gate does not block on the
      // non-recursive mutex.
      next = std::exchange(self->waiting, std::nullopt);
      if (next) self->last = self->clock();
    }
    if (next) launch(std::move(*next));
  }

  static void launch(Waiting w) {
    // An empty launch counts as a success.
    Result<void> result = w.launch ? w.launch() : Result<void>{};
    if (w.done) w.done({true, std::move(result)});
  }
};

HandOffGate::HandOffGate(Clock clock, Timer timer, std::chrono::milliseconds gap) : state_(std::make_shared<State>()) {
  state_->clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
  state_->timer = std::move(timer);
  state_->gap = gap;
}

HandOffGate::~HandOffGate() = default;

HandOffGate::Verdict HandOffGate::hand_off(Launch launch, Done done) {
  State::Waiting mine{std::move(launch), std::move(done)};
  std::optional<State::Waiting> replaced;
  std::chrono::milliseconds delay{0};
  bool set_timer = false;
  bool free = false;
  {
    std::lock_guard lock(state_->mutex);
    const auto now = state_->clock();
    // A hand-off is free only when nothing is waiting and strictly more than the gap has passed
    // since the last launch. With an 800 ms gap, a hand-off exactly 800 ms later still waits.
    free = !state_->waiting && (!state_->last || now - *state_->last > state_->gap);
    if (free) {
      state_->last = now;
    } else {
      // A waiting one already has the timer; the first to wait sets it for the end of the gap.
      set_timer = !state_->waiting;
      if (set_timer && state_->last) {
        // The delay runs to the end of the gap, rounded up to whole milliseconds. A last launch at
        // 1000 ms with now at 1500 ms gives 300 ms.
        delay = std::max(std::chrono::milliseconds(0),
                         std::chrono::ceil<std::chrono::milliseconds>(*state_->last + state_->gap - now));
      }
      replaced = std::exchange(state_->waiting, std::move(mine));
    }
  }
  if (free) {
    State::launch(std::move(mine));
    return Verdict::Launched;
  }
  // The replaced hand-off ends outside the lock with a default End, whose launched is false.
  if (replaced && replaced->done) replaced->done({});
  // An empty Timer is treated the same as one that refuses.
  if (set_timer &&
      !(state_->timer && state_->timer(delay, [weak = std::weak_ptr<State>(state_)] { State::fire(weak); }))) {
    // No timer (quitting): what waits would never launch.
    std::optional<State::Waiting> dropped;
    {
      std::lock_guard lock(state_->mutex);
      dropped = std::exchange(state_->waiting, std::nullopt);
    }
    if (dropped && dropped->done) dropped->done({});
  }
  return Verdict::Waiting;
}

ExternalGates::ExternalGates(ExternalOpener opener, HandOffGate::Clock clock, HandOffGate::Timer timer)
    : opener_(std::move(opener)), program_(clock, timer), main_top_(clock, timer), shared_(clock, timer) {}

HandOffGate& ExternalGates::gate(HandOffFrom from) {
  if (from.asker == Asker::Program) return program_;
  // Only the main window's own label is the main window.
  if (from.asker == Asker::TopDocument && from.window_label == desktop::kMainLabel) return main_top_;
  return shared_;
}

HandOffGate::Verdict ExternalGates::open(HandOffFrom from, std::string text) {
  // The launch always reports success. A refused scheme or a failed opener is only logged by
  // open_external, so done sees a launch with no error.
  return gate(from).hand_off([opener = opener_, text = std::move(text)]() -> Result<void> {
    open_external(text, opener);
    return {};
  });
}

HandOffGate::Verdict ExternalGates::hand_off(HandOffFrom from, HandOffGate::Launch launch, HandOffGate::Done done) {
  return gate(from).hand_off(std::move(launch), std::move(done));
}

}  // namespace vuro::shell
