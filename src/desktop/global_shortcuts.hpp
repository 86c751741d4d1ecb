#pragma once
// System-wide key combinations: the interface that registers them, which the
// X11 backend and the fake implement.

#include <functional>

#include "desktop/accelerator.hpp"
#include "os/result.hpp"

namespace vuro::desktop {

// Registers system-wide key combinations.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Grabs the accelerator; on_press runs on the main thread. Error sentence when the key is taken or grabs are impossible.
  [[nodiscard]] virtual Result<void> register_shortcut(const Accelerator& accel, std::function<void()> on_press) = 0;
  // Releases every combination this program registered.
  virtual void unregister_all() = 0;
};

// Reasons a backend gives when it cannot register a combination.
inline constexpr const char* kShortcutTaken = "that combination is already taken";
inline constexpr const char* kShortcutRegisteredTwice = "that combination is already registered by this app";

}  // namespace vuro::desktop
