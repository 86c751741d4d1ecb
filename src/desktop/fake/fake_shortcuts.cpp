/*
 * Keeps registrations in a vector in call order and refuses a combination another program took or
 * one already registered; press finds the first matching registration and calls its handler.
 */
#include "desktop/fake/fake_shortcuts.hpp"

#include <utility>

namespace vuro::desktop {

Result<void> FakeGlobalShortcuts::register_shortcut(const Accelerator& accel, std::function<void()> on_press) {
  // The taken check comes first, so a combination that is both taken and registered fails with
  // kShortcutTaken.
  if (taken_.count(accel.id())) return fail(kShortcutTaken);
  for (const Registration& r : registrations_)
    if (r.accel == accel) return fail(kShortcutRegisteredTwice);
  registrations_.push_back({accel, std::move(on_press)});
  return {};
}

void FakeGlobalShortcuts::unregister_all() {
  ++unregister_calls;
  registrations_.clear();
}

void FakeGlobalShortcuts::take(const Accelerator& accel) { taken_.insert(accel.id()); }

bool FakeGlobalShortcuts::press(const Accelerator& accel) {
  for (const Registration& r : registrations_) {
    if (r.accel == accel) {
      // The copy keeps the handler alive if it calls unregister_all, which clears the vector
      // holding the original.
      std::function<void()> fn = r.on_press;  // the handler may re-register
      if (fn) fn();
      return true;
    }
  }
  return false;
}

std::vector<Accelerator> FakeGlobalShortcuts::registered() const {
  std::vector<Accelerator> out;
  for (const Registration& r : registrations_) out.push_back(r.accel);
  return out;
}

}  // namespace vuro::desktop
