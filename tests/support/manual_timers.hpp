#pragma once
// Timers that fire only when the test says so: a gate's waiting hand-off gets its
// turn without wall time passing.

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vuro::test {

class ManualTimers {
 public:
  using Timer = std::function<bool(std::chrono::milliseconds delay, std::function<void()> fire)>;

  // A timer setter that keeps every timer until fire_all; false (never fires) once refuse is set.
  Timer timer() {
    return [this](std::chrono::milliseconds delay, std::function<void()> fire) {
      std::lock_guard lock(mutex_);
      if (refuse) return false;
      set_.emplace_back(delay, std::move(fire));
      return true;
    };
  }
  // Fires every timer set so far, in the order set (on this thread); their delays.
  std::vector<std::chrono::milliseconds> fire_all() {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(set_);
    }
    std::vector<std::chrono::milliseconds> delays;
    for (auto& [delay, fire] : due) {
      delays.push_back(delay);
      fire();
    }
    return delays;
  }
  [[nodiscard]] size_t waiting() const {
    std::lock_guard lock(mutex_);
    return set_.size();
  }

  bool refuse = false;  // set before the timers are used

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> set_;
};

}  // namespace vuro::test
