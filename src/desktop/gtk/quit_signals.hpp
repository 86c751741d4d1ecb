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
  // until this goes.
  explicit QuitSignals(std::function<void()> on_signal);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  std::function<void()> on_signal_;
  std::vector<unsigned> sources_;
};

}  // namespace vuro::desktop
