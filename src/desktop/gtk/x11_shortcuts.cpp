/*
 * Registers system-wide key combinations on X11 by grabbing each one on the root window, then runs
 * its callback when GDK passes the matching KeyPress through a window filter. The constructor
 * looks up the X display, the root window and the Num Lock bit, and installs the filter. Without
 * an X11 display it leaves display_ null, and the other methods then fail or do nothing.
 * register_shortcut turns an Accelerator into a keycode and an X modifier mask, and grabs it under
 * four lock-key states inside a GDK error trap. It records the grab in grabs_ only when the server
 * accepted all four. dispatch masks the event's state down to the four combination modifiers, so
 * lock keys never stop a match.
 */
#include "desktop/gtk/x11_shortcuts.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <utility>

namespace vuro::desktop {
namespace {

// The modifiers a combination is matched on; lock keys (Caps, Num, Scroll) are ignored.
constexpr unsigned kComboMask = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Maps the Accelerator's own bits to X core masks, with Alt as Mod1 and Super as Mod4. These are
// the same bits kComboMask keeps, so a grab's modifiers compare directly with a masked event
// state.
unsigned x_modifiers(const Accelerator& accel) {
  unsigned mods = 0;
  if (accel.has(kCtrl)) mods |= ControlMask;
  if (accel.has(kAlt)) mods |= Mod1Mask;
  if (accel.has(kShift)) mods |= ShiftMask;
  if (accel.has(kSuper)) mods |= Mod4Mask;
  return mods;
}

// The modifier bit that Num Lock sets in this server's modifier map (usually Mod2).
unsigned find_numlock_mask(Display* display) {
  // Falls back to Mod2 both when the server returns no map and when Num Lock sits on no modifier.
  // If Num Lock appears under several modifiers, the highest index found wins, because each match
  // overwrites mask.
  unsigned mask = 0;
  KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return Mod2Mask;
  if (numlock) {
    // modifiermap holds 8 rows of max_keypermod keycodes, one row per modifier index, so row mod
    // and column k sit at mod * max_keypermod + k.
    for (int mod = 0; mod < 8; ++mod)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[mod * map->max_keypermod + k] == numlock) mask = 1u << mod;
  }
  XFreeModifiermap(map);
  return mask ? mask : Mod2Mask;
}

}  // namespace

// Called by GDK for every X event on the root window, on the main thread.
struct X11ShortcutFilter {
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11GlobalShortcuts*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    // Only key presses sent to the root window itself are considered. GDK_FILTER_REMOVE for a
    // matched combination stops GDK from handling the event any further.
    if (ev->type != KeyPress || ev->xkey.window != self->root_xid_) return GDK_FILTER_CONTINUE;
    return self->dispatch(ev->xkey.keycode, ev->xkey.state) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }
};

X11GlobalShortcuts::X11GlobalShortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  // Leaving display_ null here is what register_shortcut, unregister_all and the destructor test
  // for.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  display_ = gdk_x11_display_get_xdisplay(display);
  root_ = gdk_get_default_root_window();
  root_xid_ = GDK_WINDOW_XID(root_);
  numlock_mask_ = find_numlock_mask(display_);
  gdk_window_add_filter(root_, &X11ShortcutFilter::filter, this);
}

X11GlobalShortcuts::~X11GlobalShortcuts() {
  if (!display_) return;
  // The filter must be removed before this object goes, because GDK holds this as the filter's
  // data pointer.
  unregister_all();
  gdk_window_remove_filter(root_, &X11ShortcutFilter::filter, this);
}

void X11GlobalShortcuts::grab_all_variants(unsigned keycode, unsigned modifiers) {
  // Four grabs: none, Caps Lock, Num Lock, and both. X matches a grab's modifiers exactly, so a
  // press made with a lock key on would otherwise not reach the program.
  for (unsigned locks : {0u, static_cast<unsigned>(LockMask), numlock_mask_, LockMask | numlock_mask_})
    XGrabKey(display_, static_cast<int>(keycode), modifiers | locks, root_xid_, False, GrabModeAsync, GrabModeAsync);
}

void X11GlobalShortcuts::ungrab_all_variants(unsigned keycode, unsigned modifiers) {
  for (unsigned locks : {0u, static_cast<unsigned>(LockMask), numlock_mask_, LockMask | numlock_mask_})
    XUngrabKey(display_, static_cast<int>(keycode), modifiers | locks, root_xid_);
}

Result<void> X11GlobalShortcuts::register_shortcut(const Accelerator& accel, std::function<void()> on_press) {
  if (!display_) return fail(kShortcutsNeedX11);
  for (const Grab& g : grabs_)
    if (g.accel == accel) return fail(kShortcutRegisteredTwice);
  std::string name = keysym_name(accel.key);
  KeySym sym = name.empty() ? NoSymbol : XStringToKeysym(name.c_str());
  KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
  // A key name with no keysym gives NoSymbol and keycode 0, so unknown and absent keys end here
  // alike.
  if (!keycode) return fail("this keyboard has no " + accel.key + " key");
  const unsigned mods = x_modifiers(accel);

  // Another client's grab of the same combination answers BadAccess; catch it
  // here instead of letting GDK's handler see it.
  GdkDisplay* display = gdk_x11_lookup_xdisplay(display_);
  gdk_x11_display_error_trap_push(display);
  grab_all_variants(keycode, mods);
  // The pop waits for the server's replies, so error holds a failure from any of the four grabs,
  // not only the last.
  int error = gdk_x11_display_error_trap_pop(display);  // syncs with the server
  if (error) {
    gdk_x11_display_error_trap_push(display);
    // Some of the four grabs may have succeeded before one failed. They are released so that a
    // refused combination leaves nothing held.
    ungrab_all_variants(keycode, mods);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (error == BadAccess) return fail(kShortcutTaken);
    return fail("the system refused that combination");
  }
  grabs_.push_back({accel, keycode, mods, std::move(on_press)});
  return {};
}

void X11GlobalShortcuts::unregister_all() {
  if (!display_) return;
  GdkDisplay* display = gdk_x11_lookup_xdisplay(display_);
  gdk_x11_display_error_trap_push(display);
  for (const Grab& g : grabs_) ungrab_all_variants(g.keycode, g.modifiers);
  gdk_x11_display_error_trap_pop_ignored(display);
  XFlush(display_);
  grabs_.clear();
}

bool X11GlobalShortcuts::dispatch(unsigned keycode, unsigned state) {
  const unsigned mods = state & kComboMask;
  for (const Grab& g : grabs_) {
    if (g.keycode == keycode && g.modifiers == mods) {
      // The copy keeps the callback alive even if it calls unregister_all, which clears grabs_, or
      // register_shortcut, which may reallocate it.
      std::function<void()> on_press = g.on_press;  // the handler may re-register
      if (on_press) on_press();
      return true;
    }
  }
  return false;
}

}  // namespace vuro::desktop
