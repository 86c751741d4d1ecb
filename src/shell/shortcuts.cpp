/*
 * Decides which key combinations the presenter may take globally, registers the three configured
 * ones, and turns a press into a call in the deck window. apply_shortcuts checks each text with
 * validate_shortcut, registers it, and gathers every failure into one message. A later press
 * reaches on_global_shortcut, which maps the combination back to an action by reparsing the
 * current texts in action_for. It then evaluates action_script's call in the window labelled
 * kVuroLabel. The order of kShortcutActions fixes both the registration order and which action
 * wins when two texts name the same keys.
 */
#include "shell/shortcuts.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "os/utf8.hpp"
#include "ipc/args.hpp"

namespace vuro::shell {
namespace {

using desktop::Accelerator;

template <size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

Result<Accelerator> validate_shortcut(std::string_view text) {
  std::optional<Accelerator> accel = desktop::parse_accelerator(text);
  if (!accel) return fail(std::string(kNotAKeyCombination));
  const bool alt = accel->has(desktop::kAlt);
  // At least one of Ctrl, Alt or Super is required, so a bare "F5" is refused; Shift on its own
  // does not count.
  if (!accel->has(desktop::kCtrl) && !alt && !accel->has(desktop::kSuper))
    return fail(std::string(kNeedsModifier));
  // Alt decides which list applies. Ctrl+C is refused as an every-app key, Ctrl+Alt+C passes, and
  // Alt+F4 or Alt+Tab is refused as a system key.
  if (!alt && contains(kEveryAppKeys, accel->key)) return fail(std::string(kEveryAppKey));
  if (alt && contains(kSystemKeys, accel->key)) return fail(std::string(kSystemKey));
  return std::move(*accel);
}

std::string shortcut_echo(std::string_view text) { return os::escape_controls(os::cut_middle(text, ipc::MAX_QUOTED_CHARS)); }

std::string_view shortcut_text(const ShortcutTexts& texts, size_t index) {
  switch (index) {
    case 0: return texts.next;
    case 1: return texts.prev;
    // Any index past 1 yields blackout, which covers the third entry of kShortcutActions.
    default: return texts.blackout;
  }
}

std::string action_script(std::string_view action) {
  return "window.__vuro?.actions?." + std::string(action) + "?.()";
}

std::optional<std::string_view> action_for(const Accelerator& pressed, const ShortcutTexts& texts) {
  for (size_t i = 0; i < kShortcutActions.size(); ++i) {
    std::optional<Accelerator> accel = desktop::parse_accelerator(shortcut_text(texts, i));
    if (accel && accel->id() == pressed.id()) return kShortcutActions[i].action;
  }
  return std::nullopt;
}

void on_global_shortcut(desktop::Desktop& desktop, const Accelerator& pressed, const ShortcutTexts& texts) {
  std::optional<std::string_view> action = action_for(pressed, texts);
  if (!action || !desktop.has_window(desktop::kVuroLabel)) return;
  desktop.evaluate(desktop::kVuroLabel, action_script(*action));
}

Result<void> apply_shortcuts(desktop::GlobalShortcuts& component, bool enabled, const ShortcutTexts& texts,
                             std::function<void(const Accelerator&)> on_press) {
  // Everything is removed first, so turning shortcuts off or changing a text leaves no old
  // combination registered.
  component.unregister_all();
  if (!enabled) return {};
  std::vector<std::string> failures;
  for (size_t i = 0; i < kShortcutActions.size(); ++i) {
    std::string_view text = shortcut_text(texts, i);
    Result<Accelerator> accel = validate_shortcut(text);
    std::string reason;
    if (!accel) {
      reason = accel.message();
    } else {
      Accelerator combo = *accel;
      // The lambda copies on_press and combo, so it stays usable after this call returns; an empty
      // on_press makes the press do nothing.
      Result<void> registered = component.register_shortcut(combo, [on_press, combo] {
        if (on_press) on_press(combo);
      });
      if (registered) continue;
      reason = registered.message();
    }
    failures.push_back(shortcut_echo(text) + " (" + reason + ")");
  }
  if (failures.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i) joined += ", ";
    joined += failures[i];
  }
  return fail("Another app may already use " + joined + ". Choose different keys.");
}

}  // namespace vuro::shell
