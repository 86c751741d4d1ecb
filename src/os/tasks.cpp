#include "os/tasks.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "os/log.hpp"

namespace vuro::os {

using Clock = std::chrono::steady_clock;

struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;   // workers wait for tasks
  std::condition_variable timer_ready;  // the timer thread waits for the next deadline
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  bool abandoned = false;  // quitting: nothing new is taken
  unsigned live_workers = 0;            // worker loops not yet returned
  std::condition_variable workers_gone;  // abandon() waits on it for its grace

  // Pending timers, ordered by deadline and then by id so that timers due at the
  // same instant fire in the order they were set.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> timers;
  std::unordered_map<uint64_t, Clock::time_point> deadlines;
  uint64_t next_timer_id = 1;

  std::vector<std::thread> workers;
  std::thread timer_thread;

  // Sets a timer (its id in *id when asked); false when it never fires (stopping, no work).
  bool set_timer(std::chrono::milliseconds delay, std::function<void()> fn, uint64_t* id) {
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
    {
      std::lock_guard lock(mutex);
      const uint64_t mine = next_timer_id++;
      if (id != nullptr) *id = mine;
      if (stopping || !fn) return false;
      Clock::time_point deadline = Clock::now() + delay;
      timers.emplace(std::make_pair(deadline, mine), std::move(fn));
      deadlines.emplace(mine, deadline);
    }
    timer_ready.notify_one();
    return true;
  }

  void worker_loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) {  // stopping and drained
          --live_workers;
          workers_gone.notify_all();
          return;
        }
        task = std::move(queue.front());
        queue.pop_front();
      }
      run_guarded(task);
    }
  }

  void timer_loop() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (timers.empty()) {
        timer_ready.wait(lock);
        continue;
      }
      auto first = timers.begin();
      if (const Clock::time_point due = first->first.first; Clock::now() < due) {
        // A copy: the wait lets go of the lock, and the timer (and its key) may be gone when it wakes.
        timer_ready.wait_until(lock, due);
        continue;  // re-check: a timer may have been cancelled or an earlier one added
      }
      deadlines.erase(first->first.second);
      queue.push_back(std::move(first->second));
      timers.erase(first);
      work_ready.notify_one();
    }
  }

  static void run_guarded(std::function<void()>& task) {
    try {
      task();
    } catch (const std::exception& e) {
      log::deck(std::string("a background task failed: ") + e.what());
    } catch (...) {
      log::deck("a background task failed");
    }
  }
};

TaskPool::TaskPool(unsigned workers) : state_(std::make_shared<State>()) {
  if (workers == 0) workers = 1;
  state_->workers.reserve(workers);
  state_->live_workers = workers;
  // Each worker holds the state, so one left running by abandon() keeps it alive.
  for (unsigned i = 0; i < workers; ++i) state_->workers.emplace_back([s = state_] { s->worker_loop(); });
  state_->timer_thread = std::thread([s = state_.get()] { s->timer_loop(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->timers.clear();
    state_->deadlines.clear();
  }
  state_->timer_ready.notify_all();
  state_->work_ready.notify_all();
  // A task that drops the last owner of its own pool cannot join itself: that
  // worker is detached and finishes with the state it holds.
  auto join = [&](std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  };
  join(state_->timer_thread);
  for (std::thread& t : state_->workers) join(t);
}

void TaskPool::abandon(std::chrono::milliseconds grace) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->abandoned = true;
    state_->timers.clear();
    state_->deadlines.clear();
    dropped.swap(state_->queue);
  }
  state_->timer_ready.notify_all();
  state_->work_ready.notify_all();
  // The timer thread only waits on the lock and its deadline: it ends at once.
  if (state_->timer_thread.joinable() && state_->timer_thread.get_id() != std::this_thread::get_id()) {
    state_->timer_thread.join();
  }
  // What the dropped tasks held goes here, outside the lock.
  dropped.clear();
  // Tasks that finish within the grace are waited for, so what the owner frees
  // next is not read by them; a worker calling this cannot wait for itself.
  const auto self = std::this_thread::get_id();
  const unsigned own = std::ranges::any_of(state_->workers, [&](const std::thread& t) { return t.get_id() == self; })
                           ? 1U
                           : 0U;
  bool all_done = false;
  {
    std::unique_lock lock(state_->mutex);
    all_done = state_->workers_gone.wait_for(lock, grace, [&] { return state_->live_workers <= own; });
  }
  for (std::thread& t : state_->workers) {
    if (!t.joinable()) continue;
    if (all_done && t.get_id() != self) {
      t.join();
    } else {
      t.detach();
    }
  }
}

void TaskPool::spawn(std::function<void()> fn) {
  if (!fn) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->abandoned) return;
    state_->queue.push_back(std::move(fn));
  }
  state_->work_ready.notify_one();
}

TaskPool::Spawn TaskPool::spawner() const {
  return [state = state_](std::function<void()> fn) {
    if (!fn) return false;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopping) return false;
      state->queue.push_back(std::move(fn));
    }
    state->work_ready.notify_one();
    return true;
  };
}

uint64_t TaskPool::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  uint64_t id = 0;
  (void)state_->set_timer(delay, std::move(fn), &id);
  return id;
}

TaskPool::Timer TaskPool::timer() const {
  return [state = state_](std::chrono::milliseconds delay, std::function<void()> fn) {
    return state->set_timer(delay, std::move(fn), nullptr);
  };
}

bool TaskPool::cancel(uint64_t timer_id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->deadlines.find(timer_id);
  if (it == state_->deadlines.end()) return false;
  state_->timers.erase(std::make_pair(it->second, timer_id));
  state_->deadlines.erase(it);
  // The timer thread re-checks on its next wake; a removed head only makes it wake early.
  return true;
}

uint64_t now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace vuro::os
