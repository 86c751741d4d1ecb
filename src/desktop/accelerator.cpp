/*
 * Turns accelerator texts into an Accelerator, and its key code into an X keysym name.
 * parse_accelerator splits the text at each '+', trims and lower-cases every piece, then tries
 * modifier_of and, failing that, key_code_of. key_code_of yields the UI Events code that
 * keysym_name later maps back, and every code key_code_of can return has a case in keysym_name.
 */
#include "desktop/accelerator.hpp"

#include <algorithm>
#include <utility>

#include "os/strings.hpp"

namespace vuro::desktop {
namespace {

// White space allowed around each name.
constexpr std::string_view kSpace = " \t\n\v\f\r";

// Modifier bit for a lower-case modifier name; 0 when the name is no modifier.
uint8_t modifier_of(const std::string& name) {
  // A linear search over a small table. Several spellings map to one bit, so "Ctrl" and
  // "CmdOrCtrl" give the same Accelerator and the same id().
  static const std::pair<std::string_view, uint8_t> kNames[] = {
      {"ctrl", kCtrl},
      {"control", kCtrl},
      // "Cmd" on macOS, Ctrl on this platform.
      {"cmdorctrl", kCtrl},
      {"cmdorcontrol", kCtrl},
      {"commandorctrl", kCtrl},
      {"commandorcontrol", kCtrl},
      {"alt", kAlt},
      {"option", kAlt},
      {"shift", kShift},
      {"cmd", kSuper},
      {"command", kSuper},
      {"super", kSuper},
      {"meta", kSuper},
  };
  for (const auto& [n, bit] : kNames)
    if (n == name) return bit;
  // 0 doubles as "not a modifier": the caller tests the returned bit for truth.
  return 0;
}

// UI Events code for a lower-case key name; empty when the name is no key.
std::string key_code_of(const std::string& name) {
  // A single letter or digit names the key directly: "b" gives "KeyB", "7" gives "Digit7". Input
  // is already lower-case.
  if (name.size() == 1) {
    char c = name[0];
    if (c >= 'a' && c <= 'z') return std::string("Key") + static_cast<char>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') return std::string("Digit") + c;
  }
  // The code itself, lower-cased by the caller, is accepted too, so "keyb" gives back "KeyB".
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z')
    return std::string("Key") + static_cast<char>(name[3] - 'a' + 'A');
  if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9')
    return std::string("Digit") + name[5];
  // Function keys are "f" followed by one or two digits with no leading zero, so "f5" gives "F5".
  // "f0", "f05" and "f25" fall through to the table, which has none of them. Since only digits
  // follow the "f", stoi cannot throw.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }) && name[1] != '0') {
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return 'F' + std::to_string(n);
  }
  // "numpad5" and "num5" both give "Numpad5". Only a single trailing digit qualifies, so "numadd"
  // is left to the table.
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
  // A name missing from the table gives an empty code, which parse_accelerator treats as an
  // unknown name and refuses.
  for (const auto& [n, code] : kNames)
    if (n == name) return std::string(code);
  return {};
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accel;
  bool have_key = false;
  size_t start = 0;
  while (true) {
    // Each pass takes the text up to the next '+' or its end. An empty piece, as in "Ctrl++" or a
    // trailing "+", refuses the whole text, so "+" itself can never be the key.
    size_t plus = text.find('+', start);
    std::string_view token = os::trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start),
                                      kSpace);
    if (token.empty()) return std::nullopt;
    std::string name = os::ascii_lower(token);
    // Repeating a modifier only sets its bit again: "Ctrl+ctrl+B" is Ctrl with KeyB.
    if (uint8_t bit = modifier_of(name)) {
      accel.modifiers |= bit;
    } else {
      std::string code = key_code_of(name);
      // A second key name refuses the text, even when it names the same key as the first.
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

std::string keysym_name(std::string_view code) {
  // Inverts key_code_of: "KeyB" gives "b", "Digit1" gives "1", and "Numpad3" gives "KP_3".
  if (code.size() == 4 && code.starts_with("Key")) return std::string(1, static_cast<char>(code[3] - 'A' + 'a'));
  if (code.size() == 6 && code.starts_with("Digit")) return std::string(code.substr(5));
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
    return "KP_" + std::string(code.substr(6));
  if (code.size() >= 2 && code[0] == 'F' && code[1] >= '1' && code[1] <= '9') return std::string(code);  // F1..F24
  static const std::pair<const char*, const char*> kNames[] = {
      {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},
      {"Space", "space"},
      {"Tab", "Tab"},
      {"Enter", "Return"},
      {"Escape", "Escape"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Prior"},
      {"PageDown", "Next"},
      {"PrintScreen", "Print"},
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"Backslash", "backslash"},
      {"Backquote", "grave"},
      {"Minus", "minus"},
      {"Equal", "equal"},
      {"NumpadAdd", "KP_Add"},
      {"NumpadSubtract", "KP_Subtract"},
      {"NumpadMultiply", "KP_Multiply"},
      {"NumpadDivide", "KP_Divide"},
      {"NumpadDecimal", "KP_Decimal"},
  };
  for (const auto& [c, name] : kNames)
    if (code == c) return name;
  // An empty result means the code has no keysym here.
  return {};
}

}  // namespace vuro::desktop
