#include "shell/shortcuts.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "os/utf8.hpp"

namespace vuro::shell {
namespace {

using desktop::Accelerator;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Modifier bit for a lower-case modifier name; 0 when the name is no modifier.
uint8_t modifier_of(const std::string& name) {
  static const std::pair<std::string_view, uint8_t> kNames[] = {
      {"ctrl", desktop::kCtrl},
      {"control", desktop::kCtrl},
      // "Cmd" on macOS, Ctrl on this platform.
      {"cmdorctrl", desktop::kCtrl},
      {"cmdorcontrol", desktop::kCtrl},
      {"commandorctrl", desktop::kCtrl},
      {"commandorcontrol", desktop::kCtrl},
      {"alt", desktop::kAlt},
      {"option", desktop::kAlt},
      {"shift", desktop::kShift},
      {"cmd", desktop::kSuper},
      {"command", desktop::kSuper},
      {"super", desktop::kSuper},
      {"meta", desktop::kSuper},
  };
  for (const auto& [n, bit] : kNames)
    if (n == name) return bit;
  return 0;
}

// UI Events code for a lower-case key name; empty when the name is no key.
std::string key_code_of(const std::string& name) {
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') return std::string("Key") + static_cast<char>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') return std::string("Digit") + c;
  }
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z')
    return std::string("Key") + static_cast<char>(name[3] - 'a' + 'A');
  if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9')
    return std::string("Digit") + name[5];
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      name[1] != '0') {
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return 'F' + std::to_string(n);
  }
  for (const char* prefix : {"numpad", "num"}) {
    std::string_view p(prefix);
    if (name.size() == p.size() + 1 && name.starts_with(p) && name.back() >= '0' && name.back() <= '9')
      return std::string("Numpad") + name.back();
  }
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"up", "ArrowUp"},
      {"arrowup", "ArrowUp"},
      {"down", "ArrowDown"},
      {"arrowdown", "ArrowDown"},
      {"left", "ArrowLeft"},
      {"arrowleft", "ArrowLeft"},
      {"right", "ArrowRight"},
      {"arrowright", "ArrowRight"},
      {"space", "Space"},
      {"tab", "Tab"},
      {"enter", "Enter"},
      {"return", "Enter"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "Backspace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "PageUp"},
      {"pagedown", "PageDown"},
      {"printscreen", "PrintScreen"},
      {",", "Comma"},
      {"comma", "Comma"},
      {".", "Period"},
      {"period", "Period"},
      {"/", "Slash"},
      {"slash", "Slash"},
      {";", "Semicolon"},
      {"semicolon", "Semicolon"},
      {"'", "Quote"},
      {"quote", "Quote"},
      {"[", "BracketLeft"},
      {"bracketleft", "BracketLeft"},
      {"]", "BracketRight"},
      {"bracketright", "BracketRight"},
      {"\\", "Backslash"},
      {"backslash", "Backslash"},
      {"`", "Backquote"},
      {"backquote", "Backquote"},
      {"-", "Minus"},
      {"minus", "Minus"},
      {"=", "Equal"},
      {"equal", "Equal"},
      {"numadd", "NumpadAdd"},
      {"numpadadd", "NumpadAdd"},
      {"numsub", "NumpadSubtract"},
      {"numpadsubtract", "NumpadSubtract"},
      {"nummult", "NumpadMultiply"},
      {"numpadmultiply", "NumpadMultiply"},
      {"numdiv", "NumpadDivide"},
      {"numpaddivide", "NumpadDivide"},
      {"numdec", "NumpadDecimal"},
      {"numpaddecimal", "NumpadDecimal"},
  };
  for (const auto& [n, code] : kNames)
    if (n == name) return std::string(code);
  return {};
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accel;
  bool have_key = false;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    std::string_view token = trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (token.empty()) return std::nullopt;
    std::string name = lower(token);
    if (uint8_t bit = modifier_of(name)) {
      accel.modifiers |= bit;
    } else {
      std::string code = key_code_of(name);
      if (code.empty() || have_key) return std::nullopt;
      accel.key = std::move(code);
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!have_key) return std::nullopt;
  return accel;
}

Result<Accelerator> validate_shortcut(std::string_view text) {
  std::optional<Accelerator> accel = parse_accelerator(text);
  if (!accel) return fail(std::string(kNotAKeyCombination));
  const bool alt = accel->has(desktop::kAlt);
  if (!accel->has(desktop::kCtrl) && !alt && !accel->has(desktop::kSuper))
    return fail(std::string(kNeedsModifier));
  if (!alt && contains(kEveryAppKeys, accel->key)) return fail(std::string(kEveryAppKey));
  if (alt && contains(kSystemKeys, accel->key)) return fail(std::string(kSystemKey));
  return std::move(*accel);
}

std::string shortcut_echo(std::string_view text) { return os::escape_controls(text); }

std::string_view shortcut_text(const ShortcutTexts& texts, size_t index) {
  switch (index) {
    case 0: return texts.next;
    case 1: return texts.prev;
    default: return texts.blackout;
  }
}

std::string action_script(std::string_view action) {
  return "window.__vuro?.actions?." + std::string(action) + "?.()";
}

std::optional<std::string_view> action_for(const Accelerator& pressed, const ShortcutTexts& texts) {
  for (size_t i = 0; i < kShortcutActions.size(); ++i) {
    std::optional<Accelerator> accel = parse_accelerator(shortcut_text(texts, i));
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
