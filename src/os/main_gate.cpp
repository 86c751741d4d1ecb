#include "os/main_gate.hpp"

namespace vuro::os {

std::shared_ptr<MainGate> MainGate::make(Post post, IsMain is_main) {
  return std::make_shared<MainGate>(std::move(post), std::move(is_main));
}

void MainGate::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  // The gate is checked again where the work runs: close() may come between.
  post_([self = shared_from_this(), work = std::move(work)] {
    if (self->is_open()) work();
  });
}

void MainGate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool MainGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace vuro::os
