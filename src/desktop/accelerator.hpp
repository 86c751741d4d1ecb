#pragma once
// Key combinations as texts name them ("CmdOrCtrl+Shift+F"): one parser for the
// app menu's accelerators and the presenter's global shortcuts, so both accept
// the same names and mean the same keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Parses an accelerator text: modifier names and one key name joined by "+",
// in any order, letter case and white space around names ignored
// ("Ctrl+Alt+Right", "cmdorctrl+shift+f5"). "CmdOrCtrl" is Ctrl on this
// platform. nullopt when the text is no key combination (no key, two keys, an
// empty name, an unknown name).
[[nodiscard]] std::optional<Accelerator> parse_accelerator(std::string_view text);

// The X keysym name (which GTK's accelerators use too) of a UI Events key code
// ("KeyB" -> "b", "ArrowRight" -> "Right"); empty when the key has none here.
[[nodiscard]] std::string keysym_name(std::string_view code);

}  // namespace vuro::desktop
