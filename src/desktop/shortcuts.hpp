#pragma once
// System-wide key combinations: the parsed form both the shell and the
// desktop backends share, and the interface that registers them.

#include <cstdint>
#include <functional>
#include <string>

#include "os/result.hpp"

namespace vuro::desktop {

// Modifier bits of an Accelerator.
enum Modifier : uint8_t {
  kCtrl = 1 << 0,
  kAlt = 1 << 1,
  kShift = 1 << 2,
  kSuper = 1 << 3,  // the logo key ("Cmd", "Command", "Super")
};

// One key combination: a set of modifiers and one key, named by its UI Events
// code ("KeyB", "ArrowRight", "F5", "Digit1", "Space").
struct Accelerator {
  uint8_t modifiers = 0;
  std::string key;

  [[nodiscard]] bool has(Modifier m) const { return (modifiers & m) != 0; }
  // Stable identifier of the combination: two texts naming the same keys give
  // the same id ("Ctrl+Alt+KeyB").
  [[nodiscard]] std::string id() const {
    std::string out;
    if (has(kCtrl)) out += "Ctrl+";
    if (has(kAlt)) out += "Alt+";
    if (has(kShift)) out += "Shift+";
    if (has(kSuper)) out += "Super+";
    return out + key;
  }

  friend bool operator==(const Accelerator& a, const Accelerator& b) {
    return a.modifiers == b.modifiers && a.key == b.key;
  }
};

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
