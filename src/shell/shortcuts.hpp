#pragma once
// The presenter's global shortcuts: which key combinations the program takes,
// registering the three of the settings, and acting on a press in the deck window.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop.hpp"
#include "desktop/global_shortcuts.hpp"
#include "os/result.hpp"

namespace vuro::shell {

// Refusal reasons of validate_shortcut, word for word as users read them.
inline constexpr std::string_view kNotAKeyCombination = "not a key combination";
inline constexpr std::string_view kNeedsModifier = "needs Ctrl, Alt or Cmd";
inline constexpr std::string_view kEveryAppKey = "that key belongs to every app (copy, paste, quit, switch\u2026)";
inline constexpr std::string_view kSystemKey = "that key belongs to the system";

// Keys every app uses with Ctrl: refused unless Alt is held.
inline constexpr std::array<std::string_view, 22> kEveryAppKeys = {
    "Backquote", "Comma", "KeyA", "KeyC", "KeyF", "KeyH", "KeyM", "KeyN",  "KeyO",  "KeyP",   "KeyQ",
    "KeyR",      "KeyS",  "KeyT", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ", "Space", "Tab", "Escape"};
// Keys the system takes together with Alt.
inline constexpr std::array<std::string_view, 4> kSystemKeys = {"Tab", "Delete", "Escape", "F4"};

// The program's own rules on which combinations it takes: the shortcut as
// desktop::parse_accelerator reads it, or one of the four refusal reasons above.
[[nodiscard]] Result<desktop::Accelerator> validate_shortcut(std::string_view text);

// A shortcut text as a refusal quotes it back: a page's text may carry a NUL or a
// direction override, so its invisible controls are escaped, and may be long, so
// it is cut to ipc::MAX_QUOTED_CHARS characters.
[[nodiscard]] std::string shortcut_echo(std::string_view text);

// The three accelerator texts in force (the settings' shortcuts).
struct ShortcutTexts {
  std::string_view next;
  std::string_view prev;
  std::string_view blackout;
};

// One shortcut: its settings field, its label in settings_set's refusal, and
// the deck page's action it runs.
struct ShortcutAction {
  std::string_view field;
  std::string_view label;
  std::string_view action;
};
// next, prev, blackout, in the order they are checked and registered.
inline constexpr std::array<ShortcutAction, 3> kShortcutActions = {{
    {"next", "next", "next"},
    {"prev", "previous", "prev"},
    {"blackout", "blackout", "togglePause"},
}};

// The text of one shortcut's field in `texts` (index into kShortcutActions).
[[nodiscard]] std::string_view shortcut_text(const ShortcutTexts& texts, size_t index);

// The script evaluated in the deck window for an action:
// "window.__vuro?.actions?.<action>?.()".
[[nodiscard]] std::string action_script(std::string_view action);

// The action the pressed combination names under the texts in force: next is
// tried first, then prev, then blackout; texts that do not parse are passed over.
[[nodiscard]] std::optional<std::string_view> action_for(const desktop::Accelerator& pressed,
                                                         const ShortcutTexts& texts);

// A press of a registered combination (main thread): runs the matching action
// in the deck window; nothing when no text names it or no deck window is open.
void on_global_shortcut(desktop::Desktop& desktop, const desktop::Accelerator& pressed,
                        const ShortcutTexts& texts);

// Makes the registered shortcuts match the settings (main thread): removes all,
// then, when enabled, registers next, prev and blackout, each calling on_press
// with its combination. A combination that fails leaves the others registered
// and the answer is "Another app may already use <text> (<reason>), .... Choose different keys."
[[nodiscard]] Result<void> apply_shortcuts(desktop::GlobalShortcuts& component, bool enabled,
                                           const ShortcutTexts& texts,
                                           std::function<void(const desktop::Accelerator&)> on_press);

}  // namespace vuro::shell
