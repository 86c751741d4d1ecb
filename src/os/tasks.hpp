#pragma once
// The async runtime: a bounded pool of worker threads with timers. Tasks never
// block the main thread; timers are cancellable so tests can stop them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vuro::os {

class TaskPool {
 public:
  // Starts `workers` threads (at least 1).
  explicit TaskPool(unsigned workers = 4);
  // Stops the timers, finishes the queued tasks and joins the threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs fn on a worker thread, detached.
  void spawn(std::function<void()> fn);
  // A spawn for work that may outlive the pool (a task that helps another task):
  // it answers false, dropping fn, once the pool is gone or quitting.
  using Spawn = std::function<bool(std::function<void()> fn)>;
  [[nodiscard]] Spawn spawner() const;
  // Runs fn on a worker after delay; returns an id for cancel().
  uint64_t after(std::chrono::milliseconds delay, std::function<void()> fn);
  // A timer for work that may outlive the pool (a gate's waiting hand-off): it
  // answers false, dropping fn, once the pool is gone or quitting.
  using Timer = std::function<bool(std::chrono::milliseconds delay, std::function<void()> fn)>;
  [[nodiscard]] Timer timer() const;
  // Cancels a timer that has not fired; false when it already fired or is unknown.
  bool cancel(uint64_t timer_id);

  // For quitting: drops the timers and the tasks not yet started, and waits up to
  // `grace` for the running ones. Those still running then are left to finish on
  // their own threads (so a task must own what it uses). Later spawns and timers
  // are dropped.
  void abandon(std::chrono::milliseconds grace = kAbandonGrace);
  static constexpr std::chrono::milliseconds kAbandonGrace{2000};

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the workers, which may outlive the pool
};

// Milliseconds since the Unix epoch from the wall clock; 0 before 1970.
[[nodiscard]] uint64_t now_ms();

}  // namespace vuro::os
