#pragma once
// Launch at login kept in memory, so no test touches the user's autostart folder.

#include <string>

#include "os/autostart.hpp"

namespace vuro::test {

class MemoryAutostart final : public os::Autostart {
 public:
  Result<void> enable() override {
    if (!fail_with.empty()) return fail(fail_with, fail_detail);
    on = true;
    return {};
  }
  Result<void> disable() override {
    if (!fail_with.empty()) return fail(fail_with, fail_detail);
    on = false;
    return {};
  }
  Result<bool> is_enabled() const override { return on; }

  bool on = false;
  std::string fail_with;    // when set, enable and disable fail with this sentence
  std::string fail_detail;  // what the log shows instead, such as the path
};

}  // namespace vuro::test
