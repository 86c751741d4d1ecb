#pragma once
// The one way work reaches the main thread. Other threads post work through it;
// once the program has begun to quit (close), posted work is dropped, also work
// posted earlier that has not run yet. A few real questions (is a deck window
// open?) are asked with a time limit, so a stalled main loop never holds a
// worker for long. Shared: tasks hold it, and it outlives what it posts to.
//
// Thread affinity is written where a method is declared: "[main]" for the
// main thread only, "[any]" for any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vuro::os {

// How long a question waits for the main thread before it counts as unanswered.
inline constexpr std::chrono::milliseconds kMainQuestionWait{10000};

class MainGate : public std::enable_shared_from_this<MainGate> {
 public:
  // The main loop's own post (in posting order) and its thread test.
  using Post = std::function<void(std::function<void()> work)>;
  using IsMain = std::function<bool()>;

  [[nodiscard]] static std::shared_ptr<MainGate> make(Post post, IsMain is_main);

  // [any] Runs work on the main thread later, in posting order, unless the gate
  // is closed by the time it would run.
  void post(std::function<void()> work);

  // [any] Runs fn on the main thread and returns its value: at once when called
  // there, otherwise posted and awaited. None when the gate closes, the wait runs
  // out or `cancelled` is set meanwhile; fn may then still run later (never after
  // the gate closed). fn must own what it captures.
  template <class F>
  auto ask(F fn, std::chrono::milliseconds timeout = kMainQuestionWait, const std::atomic<bool>* cancelled = nullptr)
      -> std::optional<std::invoke_result_t<F&>>;

  // [main] Quitting has begun: nothing posted runs from now on.
  void close();
  // [any] Whether posted work still runs.
  [[nodiscard]] bool is_open() const;
  // [any] True on the thread that runs the main loop.
  [[nodiscard]] bool is_main_thread() const { return is_main_(); }

  MainGate(Post post, IsMain is_main) : post_(std::move(post)), is_main_(std::move(is_main)) {}
  MainGate(const MainGate&) = delete;
  MainGate& operator=(const MainGate&) = delete;

 private:
  mutable std::mutex mutex_;
  bool open_ = true;
  Post post_;  // never called once closed: what it posts to may be gone
  IsMain is_main_;
};

template <class F>
auto MainGate::ask(F fn, std::chrono::milliseconds timeout, const std::atomic<bool>* cancelled)
    -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (is_main_thread()) {
    if (!is_open()) return std::nullopt;
    return fn();
  }
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<R> value;
  };
  auto slot = std::make_shared<Slot>();
  post([slot, fn = std::move(fn)]() mutable {
    R value = fn();
    {
      std::lock_guard lock(slot->mutex);
      slot->value.emplace(std::move(value));
    }
    slot->ready.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(slot->mutex);
  while (!slot->value) {
    if ((cancelled != nullptr && cancelled->load()) || !is_open()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Short slices, so a cancel or a closing gate is noticed soon.
    slot->ready.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                              std::chrono::milliseconds(50)));
  }
  return std::move(slot->value);
}

}  // namespace vuro::os
