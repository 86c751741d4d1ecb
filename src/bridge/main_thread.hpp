#pragma once
// Running window work on the main thread from a worker and waiting for its
// answer, with a time limit so a stalled main loop cannot hold a worker forever.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "desktop/desktop.hpp"

namespace vuro::bridge {

// How long a worker waits for the main thread before it gives up.
inline constexpr std::chrono::milliseconds kMainThreadWait{10000};

// Runs fn on the main thread and returns its value: at once when called there,
// otherwise posted and awaited. None when the wait runs out or `cancelled` is
// set meanwhile; fn may then still run later. fn must be copyable and must
// capture nothing that the caller owns by reference.
template <class F>
auto on_main(desktop::Desktop& desktop, F fn, std::chrono::milliseconds timeout = kMainThreadWait,
             const std::atomic<bool>* cancelled = nullptr) -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (desktop.is_main_thread()) return fn();

  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<R> value;
  };
  auto slot = std::make_shared<Slot>();
  desktop.post([slot, fn = std::move(fn)]() mutable {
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
    if (cancelled != nullptr && cancelled->load()) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Short slices so that a cancellation is noticed soon.
    slot->ready.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                              std::chrono::milliseconds(50)));
  }
  return std::move(slot->value);
}

}  // namespace vuro::bridge
