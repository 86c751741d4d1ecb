// Real key grabs on an X server (run under xvfb-run): presses sent with
// xdotool reach the handler, whatever the lock keys; a combination another
// X client holds is reported; released combinations are free again.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/gtk/x11_shortcuts.hpp"
#include "shell/shortcuts.hpp"
#include "window_support.hpp"

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using vuro::desktop::Accelerator;

class X11Shortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY")) gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !gdk_display_get_default()) GTEST_SKIP() << "no X display";
    if (!g_find_program_in_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  }

  // Sends keys with xdotool (argument vector, no shell), then runs the main
  // loop until `until` holds or `ms` pass.
  template <class Pred>
  bool press(const std::string& keys, Pred until, int ms = 2000) {
    gchar* argv[] = {const_cast<gchar*>("xdotool"), const_cast<gchar*>("key"), const_cast<gchar*>(keys.c_str()),
                     nullptr};
    gint status = 0;
    EXPECT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                             &status, nullptr));
    return vuro::test::pump_until(until, std::chrono::milliseconds(ms));
  }

  vuro::Result<void> apply(vuro::desktop::GlobalShortcuts& component) {
    return vuro::shell::apply_shortcuts(component, true, {"Ctrl+Alt+Right", "Ctrl+Alt+Left", "Ctrl+Alt+B"},
                                        [this](const Accelerator& a) { pressed.push_back(a.id()); });
  }

  std::vector<std::string> pressed;
};

TEST_F(X11Shortcuts, GrabbedCombinationsFireWhateverTheLockKeys) {
  vuro::desktop::X11GlobalShortcuts component;
  ASSERT_TRUE(apply(component).ok());

  EXPECT_TRUE(press("ctrl+alt+b", [&] { return pressed.size() == 1; }));
  EXPECT_TRUE(press("ctrl+alt+Right", [&] { return pressed.size() == 2; }));
  // Caps Lock and Num Lock on: the same combinations still arrive.
  press("Caps_Lock", [] { return false; }, 50);
  press("Num_Lock", [] { return false; }, 50);
  EXPECT_TRUE(press("ctrl+alt+Left", [&] { return pressed.size() == 3; }));
  press("Caps_Lock", [] { return false; }, 50);
  press("Num_Lock", [] { return false; }, 50);
  EXPECT_EQ(pressed, (std::vector<std::string>{"Ctrl+Alt+KeyB", "Ctrl+Alt+ArrowRight", "Ctrl+Alt+ArrowLeft"}));

  // A combination that is not registered reaches nothing.
  EXPECT_FALSE(press("ctrl+alt+n", [&] { return pressed.size() == 4; }, 300));
}

TEST_F(X11Shortcuts, ACombinationAnotherClientHoldsIsReported) {
  vuro::test::XConnection other;
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other.grab_ctrl_alt(XK_Left), 0);

  vuro::desktop::X11GlobalShortcuts component;
  vuro::Result<void> got = apply(component);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(),
            "Another app may already use Ctrl+Alt+Left (that combination is already taken). Choose different keys.");
  // The others did register.
  EXPECT_TRUE(press("ctrl+alt+b", [&] { return pressed.size() == 1; }));
}

TEST_F(X11Shortcuts, ReleasedCombinationsAreFreeForOthers) {
  {
    vuro::desktop::X11GlobalShortcuts component;
    ASSERT_TRUE(apply(component).ok());
    vuro::test::XConnection other;
    EXPECT_EQ(other.grab_ctrl_alt(XK_b), BadAccess);
    component.unregister_all();
    EXPECT_FALSE(press("ctrl+alt+b", [&] { return !pressed.empty(); }, 300));
    EXPECT_EQ(other.grab_ctrl_alt(XK_b), 0);
  }
  // The destructor releases what is still registered.
  {
    vuro::desktop::X11GlobalShortcuts component;
    ASSERT_TRUE(component.register_shortcut(*vuro::desktop::parse_accelerator("Ctrl+Alt+F7"), [] {}).ok());
  }
  vuro::test::XConnection other;
  EXPECT_EQ(other.grab_ctrl_alt(XK_F7), 0);
}

}  // namespace
