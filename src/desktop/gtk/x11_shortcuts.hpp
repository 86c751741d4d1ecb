#pragma once
// Global shortcuts on X11: passive key grabs on the root window, one per
// lock-key state, with presses delivered through a GDK event filter on the
// main thread. Where the display is not X11 (Wayland), nothing can be grabbed
// and every registration fails with a sentence saying so.

#include <functional>
#include <string>
#include <vector>

#include "desktop/global_shortcuts.hpp"

typedef struct _GdkWindow GdkWindow;
struct _XDisplay;

namespace vuro::desktop {

// The reason a registration fails where the session allows no key grabs.
inline constexpr const char* kShortcutsNeedX11 = "system-wide keys need an X11 session";

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  // Main thread, after gtk_init: works on GDK's default display.
  X11GlobalShortcuts();
  ~X11GlobalShortcuts() override;
  X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
  X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

  Result<void> register_shortcut(const Accelerator& accel, std::function<void()> on_press) override;
  void unregister_all() override;

 private:
  struct Grab {
    Accelerator accel;
    unsigned keycode = 0;
    unsigned modifiers = 0;  // X modifier mask without the lock keys
    std::function<void()> on_press;
  };

  // Grabs (or releases) keycode+modifiers in every lock-key state.
  void grab_all_variants(unsigned keycode, unsigned modifiers);
  void ungrab_all_variants(unsigned keycode, unsigned modifiers);
  // Dispatches a KeyPress of a grabbed combination; true when one matched.
  bool dispatch(unsigned keycode, unsigned state);
  friend struct X11ShortcutFilter;

  _XDisplay* display_ = nullptr;  // null where the session is not X11
  GdkWindow* root_ = nullptr;
  unsigned long root_xid_ = 0;
  unsigned numlock_mask_ = 0;
  std::vector<Grab> grabs_;
};

}  // namespace vuro::desktop
