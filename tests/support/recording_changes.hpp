#pragma once
// A change notice that records what features report, and passes it on to
// another sink when given one (the App's, so the pages still get their events).

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "os/changes.hpp"

namespace vuro::test {

class RecordingChanges final : public os::ChangeSink {
 public:
  explicit RecordingChanges(std::shared_ptr<os::ChangeSink> next = nullptr) : next_(std::move(next)) {}

  void changed(os::Topic topic) override {
    {
      std::lock_guard lock(mutex_);
      topics_.push_back(topic);
    }
    if (next_) next_->changed(topic);
  }
  void emit(std::string_view event, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload_json);
    }
    if (next_) next_->emit(event, std::move(payload_json));
  }

  // How many changes of the topic were reported.
  [[nodiscard]] size_t count(os::Topic topic) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(topics_.begin(), topics_.end(), topic));
  }
  // Every event so far: name and payload, in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::shared_ptr<os::ChangeSink> next_;
  mutable std::mutex mutex_;
  std::vector<os::Topic> topics_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace vuro::test
