/*
 * Exercises vuro::os::TaskPool from test threads. Tasks given to spawn() run on the pool's
 * workers, and the destructor returns only after queued tasks finish. Timers set with after() fire
 * in deadline order and can be cancelled only before they fire, and the pool's end drops them
 * unfired. abandon() waits up to a grace for the running task and drops everything queued or
 * spawned afterwards. Worker threads report through the local Log, which keeps strings in arrival
 * order under a mutex so the test thread can block until enough have come.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/tasks.hpp"

using namespace std::chrono_literals;
using vuro::os::TaskPool;

namespace {

// Collects values from tasks and lets the test wait for a number of them.
struct Log {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> items;

  void add(std::string s) {
    std::lock_guard lock(m);
    items.push_back(std::move(s));
    cv.notify_all();
  }
  bool wait(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(m);
    // The predicate form returns false only if fewer than n items arrived within limit, so a stuck
    // pool fails the test instead of hanging it.
    return cv.wait_for(lock, limit, [&] { return items.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    // Returns a copy taken under the lock, so comparisons never race with tasks still adding.
    return items;
  }
};

TEST(TaskPool, SpawnedTasksAllRunAndQueuedOnesFinishBeforeTheDestructorReturns) {
  std::atomic<int> done{0};
  std::atomic<bool> slow_finished{false};
  {
    // The slow task holds one of four workers while the 200 counters run on the others; closing
    // the scope must still wait for all 201.
    TaskPool pool(4);
    pool.spawn([&] {
      std::this_thread::sleep_for(100ms);
      slow_finished = true;
    });
    for (int i = 0; i < 200; ++i) pool.spawn([&] { done++; });
  }
  EXPECT_EQ(done.load(), 200);
  EXPECT_TRUE(slow_finished.load());
}

TEST(TaskPool, TimersFireInDeadlineOrder) {
  // One worker, so the log's order comes only from the timer ordering and not from thread
  // scheduling.
  TaskPool pool(1);
  Log log;
  pool.after(120ms, [&] { log.add("c"); });
  pool.after(20ms, [&] { log.add("a"); });
  pool.after(60ms, [&] { log.add("b"); });
  pool.after(60ms, [&] { log.add("b2"); });  // same deadline: order of setting
  ASSERT_TRUE(log.wait(4));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"a", "b", "b2", "c"}));
}

TEST(TaskPool, CancelStopsATimerOnlyBeforeItFires) {
  TaskPool pool(2);
  Log log;
  // after() returns the id that cancel() takes.
  uint64_t fired = pool.after(10ms, [&] { log.add("fired"); });
  uint64_t cancelled = pool.after(100ms, [&] { log.add("cancelled"); });
  uint64_t kept = pool.after(150ms, [&] { log.add("kept"); });
  EXPECT_TRUE(pool.cancel(cancelled));
  // The first cancel removed the timer, so a second one on the same id reports false.
  EXPECT_FALSE(pool.cancel(cancelled));
  // Two entries means the 10ms and the 150ms timers both ran.
  ASSERT_TRUE(log.wait(2));
  EXPECT_FALSE(pool.cancel(fired));
  EXPECT_FALSE(pool.cancel(kept));
  // An id no timer ever had is refused, like one that has fired.
  EXPECT_FALSE(pool.cancel(999999));
  // Extra time past every deadline, so a cancelled timer that still fired would show in the
  // snapshot.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"fired", "kept"}));
}

TEST(TaskPool, PendingTimersNeverFireOnceThePoolIsGone) {
  std::atomic<bool> fired{false};
  auto start = std::chrono::steady_clock::now();
  {
    TaskPool pool(1);
    pool.after(3s, [&] { fired = true; });
  }
  EXPECT_FALSE(fired.load());
  // The pool's end must not block until the 3s deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // it did not wait for the timer
}

TEST(TaskPool, TasksMaySpawnAndSetTimersFromInsideThePool) {
  Log log;
  TaskPool pool(2);
  // The outer task calls spawn() and after() on its own pool from a worker thread; the test passes
  // only if both return and their work runs.
  pool.spawn([&] {
    log.add("outer");
    pool.spawn([&] { log.add("inner"); });
    pool.after(10ms, [&] { log.add("timer"); });
  });
  ASSERT_TRUE(log.wait(3));
}

TEST(TaskPool, ATaskThatThrowsDoesNotTakeTheWorkerDown) {
  TaskPool pool(1);
  Log log;
  pool.spawn([] { throw std::runtime_error("boom"); });
  // The only worker survived the throw if this task still runs.
  pool.spawn([&] { log.add("after"); });
  EXPECT_TRUE(log.wait(1));
}

TEST(NowMs, FollowsTheWallClock) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  uint64_t now = vuro::os::now_ms();
  EXPECT_GE(now, static_cast<uint64_t>(before));
  // now_ms() counts milliseconds since the epoch, so it lies within a second after the reading
  // taken just before.
  EXPECT_LT(now, static_cast<uint64_t>(before) + 1000);
}

}  // namespace

namespace {

TEST(TaskPool, AbandonLeavesTheRunningTaskAloneAndDropsTheRest) {
  // The running task owns a gate it waits on; the test opens it after the pool is gone.
  auto gate = std::make_shared<std::promise<void>>();
  auto entered = std::make_shared<std::promise<void>>();
  // Shared state is held by shared_ptr because the abandoned task keeps running after the pool and
  // this scope are gone.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto later = std::make_shared<std::atomic<int>>(0);
  {
    TaskPool pool(1);
    pool.spawn([opened = gate->get_future().share(), entered, finished] {
      entered->set_value();
      opened.wait();
      finished->store(true);
    });
    // Blocks until the task occupies the single worker, so the next spawn and timer are surely
    // queued behind it.
    entered->get_future().wait();
    pool.spawn([later] { ++*later; });  // queued behind the running task
    (void)pool.after(0ms, [later] { ++*later; });
    pool.abandon(50ms);  // returns after its grace with the task still waiting at its gate
    EXPECT_FALSE(finished->load());
    // A spawn after abandon() is dropped too: the count stays 0 below.
    pool.spawn([later] { ++*later; });
  }
  // Opening the gate only now shows that abandon() and the pool's end did not wait for this task.
  gate->set_value();
  for (int i = 0; i < 500 && !finished->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished->load());
  EXPECT_EQ(later->load(), 0);
}

TEST(TaskPool, AbandonWaitsForARunningTaskThatEndsWithinTheGrace) {
  // What the owner frees after abandon() (here `table`) must not be read by a task
  // still running on a worker.
  for (int round = 0; round < 3; ++round) {
    auto table = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    TaskPool pool(2);
    // The 100ms task finishes well inside the 5s grace given below.
    pool.spawn([&, t = table.get()] {
      entered.store(true);
      std::this_thread::sleep_for(100ms);
      t->store(1);  // reads and writes what the owner holds
      finished.store(true);
    });
    while (!entered.load()) std::this_thread::sleep_for(1ms);
    // Returns only once the task is done, so resetting table afterwards cannot pull memory from
    // under it.
    pool.abandon(5s);
    EXPECT_TRUE(finished.load()) << "round " << round;
    table.reset();
  }
}

}  // namespace
