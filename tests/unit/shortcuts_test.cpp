/*
 * Tests how shortcut texts are parsed and checked, then how the shell wires them to a fake
 * global-shortcut component and a fake desktop. apply_shortcuts registers the combinations named
 * by the texts and hands each press to a callback. The fixture's callback runs on_global_shortcut
 * against the fixture's current texts, which injects a deck action script into the window labelled
 * "vuro". Refused, duplicate or taken texts come back as one message, and the remaining
 * combinations stay registered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/fake/fake_desktop.hpp"
#include "desktop/fake/fake_shortcuts.hpp"
#include "shell/shortcuts.hpp"

using vuro::desktop::Accelerator;
using vuro::shell::ShortcutTexts;

namespace {

constexpr const char* kAccepted = "";

// One row of kValidate. reason is kAccepted when validate_shortcut takes the text, and otherwise
// holds the exact refusal message. id is read only for accepted rows.
struct ValidateCase {
  const char* text;
  const char* reason;  // kAccepted when the text is taken
  const char* id;      // the parsed combination when accepted
};

// The accepted rows show the normal form. Case, spaces and modifier order do not matter. Aliases
// such as Control, Option and CmdOrCtrl map to Ctrl or Alt. Modifiers print in a fixed order (Ctrl
// before Alt or Shift, Alt before Super), and keys print as codes: "Alt+Ctrl+B" and "ctrl+ALT+b"
// both become "Ctrl+Alt+KeyB".
const ValidateCase kValidate[] = {
    {"Ctrl+Alt+Right", kAccepted, "Ctrl+Alt+ArrowRight"},
    {"Ctrl+Alt+Left", kAccepted, "Ctrl+Alt+ArrowLeft"},
    {"Ctrl+Alt+B", kAccepted, "Ctrl+Alt+KeyB"},
    {"ctrl+ALT+b", kAccepted, "Ctrl+Alt+KeyB"},
    {"Alt+Ctrl+B", kAccepted, "Ctrl+Alt+KeyB"},
    {"Control+Option+B", kAccepted, "Ctrl+Alt+KeyB"},
    {"CmdOrCtrl+Alt+B", kAccepted, "Ctrl+Alt+KeyB"},
    {"CommandOrControl+Shift+F5", kAccepted, "Ctrl+Shift+F5"},
    {"Super+Alt+PageDown", kAccepted, "Alt+Super+PageDown"},
    {"Ctrl+Alt+C", kAccepted, "Ctrl+Alt+KeyC"},
    {"Ctrl+Alt+S", kAccepted, "Ctrl+Alt+KeyS"},
    {"Ctrl+Alt+Space", kAccepted, "Ctrl+Alt+Space"},
    {"Ctrl+Left", kAccepted, "Ctrl+ArrowLeft"},
    {"Ctrl+F4", kAccepted, "Ctrl+F4"},
    {"Ctrl+Alt+1", kAccepted, "Ctrl+Alt+Digit1"},
    {"Ctrl+Alt+F12", kAccepted, "Ctrl+Alt+F12"},
    {"Ctrl+Alt+.", kAccepted, "Ctrl+Alt+Period"},
    {" Ctrl + Alt + B ", kAccepted, "Ctrl+Alt+KeyB"},
    {"Shift+F5", "needs Ctrl, Alt or Cmd", nullptr},
    {"B", "needs Ctrl, Alt or Cmd", nullptr},
    {"Ctrl+C", "that key belongs to every app (copy, paste, quit, switch\u2026)", nullptr},
    {"Ctrl+Shift+S", "that key belongs to every app (copy, paste, quit, switch\u2026)", nullptr},
    {"Ctrl+Shift+Tab", "that key belongs to every app (copy, paste, quit, switch\u2026)", nullptr},
    {"Cmd+Space", "that key belongs to every app (copy, paste, quit, switch\u2026)", nullptr},
    {"Ctrl+`", "that key belongs to every app (copy, paste, quit, switch\u2026)", nullptr},
    {"Alt+Tab", "that key belongs to the system", nullptr},
    {"Ctrl+Alt+Delete", "that key belongs to the system", nullptr},
    {"Ctrl+Alt+Tab", "that key belongs to the system", nullptr},
    {"Alt+F4", "that key belongs to the system", nullptr},
    {"Alt+Escape", "that key belongs to the system", nullptr},
    {"Ctrl+Alt", "not a key combination", nullptr},
    {"Ctrl+A+B", "not a key combination", nullptr},
    {"Ctrl+Alt+Banana", "not a key combination", nullptr},
    {"Ctrl++B", "not a key combination", nullptr},
    {"Ctrl+Alt+B+", "not a key combination", nullptr},
    {"Ctrl+Alt+F25", "not a key combination", nullptr},
    {"", "not a key combination", nullptr},
};

// The parse result is dereferenced unchecked, so this is given only texts known to parse.
Accelerator accel(const char* text) { return *vuro::desktop::parse_accelerator(text); }

// The texts are in next, prev, pause order, which matches the scripts the first fixture test
// expects for Right, Left and B.
const ShortcutTexts kDefaults{"Ctrl+Alt+Right", "Ctrl+Alt+Left", "Ctrl+Alt+B"};

// The deck window and the component, wired the way the shell wires them:
// each press runs on_global_shortcut against the texts in force.
struct ShortcutsFixture : ::testing::Test {
  vuro::desktop::FakeDesktop desktop;
  vuro::desktop::FakeGlobalShortcuts component;
  ShortcutTexts texts = kDefaults;

  void open_deck_window() {
    vuro::desktop::WindowOptions options;
    options.label = "vuro";
    options.url = "https://ombri.io/@ann/talk/";
    ASSERT_TRUE(desktop.create_window(options).ok());
  }
  vuro::Result<void> apply(bool enabled) {
    // The lambda reads texts when a key is pressed, not when it is registered, so changing texts
    // alters what a registered combination does without re-applying.
    return vuro::shell::apply_shortcuts(component, enabled, texts, [this](const Accelerator& pressed) {
      vuro::shell::on_global_shortcut(desktop, pressed, texts);
    });
  }
  std::vector<std::string> scripts() { return desktop.window("vuro")->scripts; }
  std::vector<std::string> registered_ids() {
    std::vector<std::string> out;
    for (const auto& a : component.registered()) out.push_back(a.id());
    return out;
  }
};

}  // namespace

TEST(Shortcuts, ParseAndValidate) {
  for (const ValidateCase& c : kValidate) {
    vuro::Result<Accelerator> got = vuro::shell::validate_shortcut(c.text);
    if (std::string(c.reason).empty()) {
      // ASSERT rather than EXPECT, because got is dereferenced on the next line.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.message();
      EXPECT_EQ(got->id(), c.id) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.message(), c.reason) << c.text;
    }
  }
}

TEST_F(ShortcutsFixture, EnabledRegistersTheThreeAndAPressRunsTheDeckAction) {
  open_deck_window();
  ASSERT_TRUE(apply(true).ok());
  EXPECT_EQ(registered_ids(),
            (std::vector<std::string>{"Ctrl+Alt+ArrowRight", "Ctrl+Alt+ArrowLeft", "Ctrl+Alt+KeyB"}));

  // press returns whether a registered combination was hit, and the mixed-case text still parses
  // to the registered id.
  EXPECT_TRUE(component.press(accel("Ctrl+Alt+B")));
  EXPECT_TRUE(component.press(accel("ctrl+alt+right")));
  EXPECT_TRUE(component.press(accel("Ctrl+Alt+Left")));
  EXPECT_EQ(scripts(), (std::vector<std::string>{"window.__vuro?.actions?.togglePause?.()",
                                                 "window.__vuro?.actions?.next?.()",
                                                 "window.__vuro?.actions?.prev?.()"}));
}

TEST_F(ShortcutsFixture, DisabledUnregistersEverything) {
  open_deck_window();
  ASSERT_TRUE(apply(true).ok());
  ASSERT_TRUE(apply(false).ok());
  EXPECT_TRUE(component.registered().empty());
  EXPECT_EQ(component.unregister_calls, 2);
  // With nothing registered, the press finds no handler and returns false, and no script reaches
  // the window.
  EXPECT_FALSE(component.press(accel("Ctrl+Alt+B")));
  EXPECT_TRUE(scripts().empty());
}

TEST_F(ShortcutsFixture, ATakenKeyIsReportedAndTheOthersStay) {
  // take marks the combination as held by another app, so registering it fails. The message quotes
  // the text as written, and the other two combinations stay registered.
  component.take(accel("Ctrl+Alt+Left"));
  vuro::Result<void> got = apply(true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(),
            "Another app may already use Ctrl+Alt+Left (that combination is already taken). Choose different keys.");
  EXPECT_EQ(registered_ids(), (std::vector<std::string>{"Ctrl+Alt+ArrowRight", "Ctrl+Alt+KeyB"}));
}

TEST_F(ShortcutsFixture, RefusedTextsAndDuplicatesJoinOneSentence) {
  open_deck_window();
  texts = {"Ctrl+Alt+N", "ctrl+alt+n", "Ctrl+C"};
  // After parsing, the second text duplicates the first and the third fails validation. Both
  // problems are joined, in text order, into a single message.
  vuro::Result<void> got = apply(true);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(),
            "Another app may already use ctrl+alt+n (that combination is already registered by this app), "
            "Ctrl+C (that key belongs to every app (copy, paste, quit, switch\u2026)). Choose different keys.");
  // The one combination named by next and prev acts as next.
  EXPECT_TRUE(component.press(accel("Ctrl+Alt+N")));
  EXPECT_EQ(scripts(), (std::vector<std::string>{"window.__vuro?.actions?.next?.()"}));
}

TEST_F(ShortcutsFixture, APressFollowsTheTextsInForceAndNeedsTheDeckWindow) {
  ASSERT_TRUE(apply(true).ok());
  // No deck window: nothing happens.
  EXPECT_TRUE(component.press(accel("Ctrl+Alt+B")));
  open_deck_window();
  // The texts changed without re-registering: the old combination names nothing now.
  texts = {"Ctrl+Alt+Right", "Ctrl+Alt+Left", "Ctrl+Alt+P"};
  // The press still reaches the component because Ctrl+Alt+B stays registered, but no text in
  // force names it, so no script runs.
  EXPECT_TRUE(component.press(accel("Ctrl+Alt+B")));
  EXPECT_TRUE(scripts().empty());
}
