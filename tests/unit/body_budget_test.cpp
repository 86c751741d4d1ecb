// The body budget of one window's frame messages: what fits starts at once,
// what does not waits its turn and starts as answers give bytes back, and only
// what could never fit, or would wait past the bounds, is refused.

#include "desktop/body_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vuro::desktop {
namespace {

using Hold = BodyBudget::Hold;

// Records which bodies started (by name, in order) and keeps their holds.
struct Started {
  std::vector<std::string> names;
  std::vector<bool> waited;
  std::vector<Hold> holds;
  BodyBudget::Start start(std::string name) {
    return [this, name](Hold hold, bool w) {
      names.push_back(name);
      waited.push_back(w);
      holds.push_back(std::move(hold));
    };
  }
};

BodyBudgetLimits small_limits() {
  BodyBudgetLimits limits;
  limits.held = 100;
  limits.waiting = 3;
  limits.waiting_bytes = 150;
  limits.passes = 10;
  return limits;
}

// A small budget with room for everything to wait.
BodyBudgetLimits roomy_limits() {
  BodyBudgetLimits limits;
  limits.held = 1000;
  limits.waiting = 100000;
  limits.waiting_bytes = size_t{1} << 40;
  limits.passes = 16;
  return limits;
}

TEST(BodyBudget, BodiesPastTheBudgetWaitTheirTurnAndStartAsAnswersGiveRoomBack) {
  auto budget = BodyBudget::make(small_limits());
  Started s;
  ASSERT_TRUE(budget->take(60, s.start("a")));
  ASSERT_TRUE(budget->take(50, s.start("b")));  // 110 > 100: waits
  ASSERT_TRUE(budget->take(30, s.start("c")));  // would fit, but b came first
  ASSERT_TRUE(budget->take(8, s.start("small")));  // passes: it fits and is small
  EXPECT_EQ(s.names, (std::vector<std::string>{"a", "small"}));
  EXPECT_EQ(budget->held(), 68u);
  EXPECT_EQ(budget->waiting(), 2u);

  s.holds[0].release();  // a answered: b and c fit now, in their order
  EXPECT_EQ(s.names, (std::vector<std::string>{"a", "small", "b", "c"}));
  EXPECT_EQ(s.waited, (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(budget->held(), 88u);
  EXPECT_EQ(budget->waiting(), 0u);

  // A small body that does not fit waits too, and a hold that goes gives its bytes back once.
  ASSERT_TRUE(budget->take(20, s.start("d")));
  EXPECT_EQ(budget->waiting(), 1u);
  Hold moved = std::move(s.holds[2]);  // b's 50
  moved.release();
  moved.release();
  s.holds[2].release();
  EXPECT_EQ(s.names.back(), "d");
  EXPECT_EQ(budget->held(), 58u);
  s.holds.clear();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(BodyBudget, OnlyWhatCouldNeverFitOrWouldWaitPastTheBoundsIsRefused) {
  struct Case {
    const char* name;
    std::vector<size_t> before;  // taken first, in order (kept)
    size_t size;
    bool taken;
  } cases[] = {
      {"larger than the whole budget", {}, 101, false},
      {"exactly the budget", {}, 100, true},
      {"a fourth waiting", {100, 10, 20, 30}, 20, false},
      {"past the waiting bytes", {100, 70, 70}, 11, false},
      {"up to the waiting bytes", {100, 70, 70}, 10, true},
      {"nothing waits: a zero-size body", {100, 50, 50, 50}, 0, true},
  };
  for (const auto& c : cases) {
    auto budget = BodyBudget::make(small_limits());
    Started s;
    for (size_t size : c.before) ASSERT_TRUE(budget->take(size, s.start("before"))) << c.name;
    bool started = false;
    const bool taken = budget->take(c.size, [&started](Hold, bool) { started = true; });
    EXPECT_EQ(taken, c.taken) << c.name;
    if (!taken) {
      EXPECT_FALSE(started) << c.name;
    }
    budget->drop_waiting();  // before the holds go, which would start them
  }
}

TEST(BodyBudget, AWindowThatGoesLetsItsWaitingBodiesGoUnstarted) {
  auto budget = BodyBudget::make(small_limits());
  Started s;
  auto alive = std::make_shared<int>(0);
  ASSERT_TRUE(budget->take(100, s.start("a")));
  ASSERT_TRUE(budget->take(40, [alive](Hold, bool) { FAIL() << "a dropped body started"; }));
  EXPECT_EQ(alive.use_count(), 2);
  budget->drop_waiting();
  EXPECT_EQ(alive.use_count(), 1);  // the waiting start is gone
  s.holds.clear();
  EXPECT_EQ(budget->held(), 0u);
  ASSERT_TRUE(budget->take(100, s.start("b")));
  EXPECT_EQ(s.names.back(), "b");
}

// Many threads take, and another gives back: the budget is never exceeded and
// every body starts exactly once.
TEST(BodyBudget, TakersOnManyThreadsNeverPassTheBudgetAndAllStart) {
  auto budget = BodyBudget::make(roomy_limits());
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Hold> holds;
  std::atomic<int> started{0};
  std::atomic<bool> over{false};
  constexpr int kThreads = 6, kEach = 300;

  std::thread answerer([&] {
    for (int answered = 0; answered < kThreads * kEach; ++answered) {
      Hold hold;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !holds.empty(); });
        hold = std::move(holds.front());
        holds.pop_front();
      }
      hold.release();  // may start waiting bodies, on this thread
    }
  });
  std::vector<std::thread> takers;
  for (int t = 0; t < kThreads; ++t) {
    takers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const size_t size = 1 + static_cast<size_t>((t * 131 + i * 37) % 400);
        const bool taken = budget->take(size, [&](Hold hold, bool) {
          if (budget->held() > 1000) over = true;
          ++started;
          std::lock_guard lock(mutex);
          holds.push_back(std::move(hold));
          changed.notify_one();
        });
        EXPECT_TRUE(taken);
      }
    });
  }
  for (auto& t : takers) t.join();
  answerer.join();
  EXPECT_EQ(started.load(), kThreads * kEach);
  EXPECT_FALSE(over.load());
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

// A page replaced again and again while others take and answer on threads of
// their own: each body either starts once or is let go unstarted, and every
// byte comes back.
TEST(BodyBudget, PagesReplacedWhileOthersTakeAndAnswerLoseNoBytes) {
  auto budget = BodyBudget::make(roomy_limits());
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Hold> holds;
  std::atomic<int> started{0}, dropped{0}, refused{0};
  std::atomic<bool> taking{true};
  constexpr int kThreads = 4, kEach = 400;

  // Counts its body as dropped when it goes unstarted.
  struct Body {
    explicit Body(std::atomic<int>& d) : dropped(d) {}
    std::atomic<int>& dropped;
    bool started = false;
    ~Body() {
      if (!started) ++dropped;
    }
  };
  std::thread answerer([&] {
    for (;;) {
      Hold hold;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !holds.empty() || !taking; });
        if (holds.empty()) return;
        hold = std::move(holds.front());
        holds.pop_front();
      }
      hold.release();  // may start waiting bodies, on this thread
    }
  });
  std::thread replacer([&] {
    while (taking) {
      budget->drop_waiting();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> takers;
  for (int t = 0; t < kThreads; ++t) {
    takers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const size_t size = 1 + static_cast<size_t>((t * 131 + i * 37) % 400);
        auto body = std::make_shared<Body>(dropped);
        const bool taken = budget->take(size, [&, body](Hold hold, bool) {
          body->started = true;
          ++started;
          std::lock_guard lock(mutex);
          holds.push_back(std::move(hold));
          changed.notify_one();
        });
        if (!taken) ++refused;
      }
    });
  }
  for (auto& t : takers) t.join();
  budget->drop_waiting();  // the last page goes: nothing waits any more
  {
    std::lock_guard lock(mutex);
    taking = false;
    changed.notify_all();
  }
  replacer.join();
  // The answerer ends once every hold taken is answered.
  answerer.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(started.load() + dropped.load(), kThreads * kEach);
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

}  // namespace
}  // namespace vuro::desktop
