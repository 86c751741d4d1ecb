#pragma once
// Waiting in a test for what other threads do.

#include <chrono>
#include <functional>
#include <thread>

namespace vuro::test {

// Whether done came true within limit, asked every 10 ms.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vuro::test
