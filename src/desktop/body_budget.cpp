/*
 * Counts body bytes held against the limits under one mutex and hands out Holds that give their
 * bytes back when released or destroyed. give_back then starts the waiting entries, in arrival
 * order, while the front one fits. Every Start runs outside the lock.
 */
#include "desktop/body_budget.hpp"

#include <utility>
#include <vector>

namespace vuro::desktop {

BodyBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::move(other.budget_)), size_(std::exchange(other.size_, 0)) {}

BodyBudget::Hold& BodyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Moving budget_ out first leaves the hold empty, so a second release, or the destructor, gives
// nothing back.
void BodyBudget::Hold::release() {
  auto budget = std::move(budget_);
  if (budget) budget->give_back(std::exchange(size_, 0));
}

std::shared_ptr<BodyBudget> BodyBudget::make(BodyBudgetLimits limits) {
  return std::shared_ptr<BodyBudget>(new BodyBudget(limits));
}

bool BodyBudget::take(std::size_t size, Start start) {
  {
    std::unique_lock lock(mutex_);
    // This is compared as a remainder so that size plus held_ cannot overflow. held_ never exceeds
    // limits_.held, because bytes are only added when they fit.
    const bool fits = size <= limits_.held - held_;
    if (!fits || (!waiting_.empty() && size > limits_.passes)) {
      if (size > limits_.held || waiting_.size() >= limits_.waiting ||
          size > limits_.waiting_bytes - waiting_bytes_) {
        return false;
      }
      waiting_bytes_ += size;
      waiting_.push_back({size, std::move(start)});
      return true;
    }
    held_ += size;
  }
  // start runs after the lock is gone, so it may take or release itself without locking the mutex
  // twice.
  start(Hold(shared_from_this(), size), false);
  return true;
}

void BodyBudget::give_back(std::size_t size) {
  std::vector<std::pair<Start, Hold>> ready;
  {
    std::lock_guard lock(mutex_);
    held_ -= size;
    // Only the front entry is tried, so a large body at the front keeps smaller ones behind it
    // waiting.
    while (!waiting_.empty() && waiting_.front().size <= limits_.held - held_) {
      Waiting next = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_bytes_ -= next.size;
      held_ += next.size;
      ready.emplace_back(std::move(next.start), Hold(shared_from_this(), next.size));
    }
  }
  for (auto& [start, hold] : ready) start(std::move(hold), true);
}

void BodyBudget::drop_waiting() {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waiting_);
    waiting_bytes_ = 0;
  }
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace vuro::desktop
