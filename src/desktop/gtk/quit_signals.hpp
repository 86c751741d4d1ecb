#pragma once
// SIGTERM, SIGINT and SIGHUP (logging out, `kill`, a stopped user service) as
// events of the main context: they reach the program whichever loop runs it, a
// dialog's loop of its own included.

#include <functional>
#include <vector>

namespace vuro::desktop {

class QuitSignals {
 public:
  // Main thread. on_signal runs on the main thread at each of the three signals
  // until this goes. One held since hold_quit_signals comes to it as it would later.
  explicit QuitSignals(std::function<void()> on_signal);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::function<void()> on_signal_;
  std::vector<unsigned> sources_;
};

// From the start on, before any loop runs: the three signals are held rather than
// ending the program at once (with its single-instance socket left behind), and
// the first QuitSignals made takes those that came.
void hold_quit_signals();
// For a start that goes on without a QuitSignals (a second start handing over):
// the signals end it again as they do by default, a held one at once.
void release_quit_signals();

}  // namespace vuro::desktop
