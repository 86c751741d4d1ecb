#pragma once
// In-memory global shortcuts for headless tests: records registrations, can be
// told that another program holds a combination, and simulates presses.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "desktop/global_shortcuts.hpp"

namespace vuro::desktop {

class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  Result<void> register_shortcut(const Accelerator& accel, std::function<void()> on_press) override;
  void unregister_all() override;

  // Test controls.
  // Another program holds this combination: registering it fails.
  void take(const Accelerator& accel);
  // Presses the combination; true when a registration caught it.
  bool press(const Accelerator& accel);
  // The registered combinations, in registration order.
  std::vector<Accelerator> registered() const;

  int unregister_calls = 0;

 private:
  struct Registration {
    Accelerator accel;
    std::function<void()> on_press;
  };
  std::vector<Registration> registrations_;
  std::set<std::string> taken_;
};

}  // namespace vuro::desktop
