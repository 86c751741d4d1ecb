// The one way to the main thread, and the desktop's check that [main] methods
// are called there.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "desktop/fake/fake_desktop.hpp"
#include "os/main_gate.hpp"

namespace vuro {
namespace {

std::shared_ptr<os::MainGate> gate_of(desktop::FakeDesktop& desktop) {
  return os::MainGate::make([&desktop](std::function<void()> work) { desktop.post(std::move(work)); },
                            [&desktop] { return desktop.is_main_thread(); });
}

TEST(MainGate, PostsRunInOrderAndNothingRunsOnceQuittingHasBegun) {
  desktop::FakeDesktop desktop;
  auto gate = gate_of(desktop);
  std::vector<int> ran;
  gate->post([&] { ran.push_back(1); });
  std::thread([&] { gate->post([&] { ran.push_back(2); }); }).join();
  desktop.drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));

  // Posted before quitting began but not run yet, and posted after: both dropped.
  gate->post([&] { ran.push_back(3); });
  gate->close();
  gate->post([&] { ran.push_back(4); });
  std::thread([&] { gate->post([&] { ran.push_back(5); }); }).join();
  EXPECT_EQ(desktop.drain(), 1) << "only the work queued before the close reached the loop";
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(gate->is_open());
}

TEST(MainGate, AQuestionIsAnsweredOnTheMainThreadOrCountsAsUnanswered) {
  desktop::FakeDesktop desktop;
  auto gate = gate_of(desktop);
  // On the main thread it is answered at once.
  EXPECT_EQ(gate->ask([] { return 7; }), 7);

  // From a worker, while the loop runs.
  std::optional<bool> answer;
  std::thread worker([&] { answer = gate->ask([&desktop] { return desktop.is_main_thread(); }); });
  while (!desktop.drain_for(10)) {
  }
  worker.join();
  EXPECT_EQ(answer, true);

  // A stalled loop: the wait runs out.
  std::thread([&] { answer = gate->ask([] { return true; }, std::chrono::milliseconds(30)); }).join();
  EXPECT_FALSE(answer);
  desktop.drain();

  // A gate that closes meanwhile ends the wait at once, and the question never runs.
  std::atomic<bool> asked{false};
  std::thread closing([&] {
    answer = gate->ask([&] {
      asked = true;
      return true;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate->close();
  closing.join();
  desktop.drain();
  EXPECT_FALSE(answer);
  EXPECT_FALSE(asked);
  EXPECT_FALSE(gate->ask([] { return true; })) << "closed: not even the main thread asks";
}

TEST(FakeDesktopDeathTest, AMainThreadMethodCalledFromAnotherThreadEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  desktop::FakeDesktop desktop;
  // [any] methods are fine anywhere.
  std::thread([&] {
    desktop.post([] {});
    desktop.evaluate("main", "1");
    (void)desktop.is_main_thread();
  }).join();
  EXPECT_DEATH(std::thread([&] { (void)desktop.has_window("main"); }).join(),
               "Desktop::has_window was called off the main thread");
  EXPECT_DEATH(std::thread([&] { desktop.navigate("main", "about:blank"); }).join(),
               "Desktop::navigate was called off the main thread");
  // The thread that runs the loop is the main thread from then on.
  std::thread([&] {
    (void)desktop.run([&desktop]() -> Result<void> {
      EXPECT_FALSE(desktop.has_window("main"));
      return {};
    });
  }).join();
  EXPECT_DEATH((void)desktop.labels(), "Desktop::labels was called off the main thread");
}

}  // namespace
}  // namespace vuro
