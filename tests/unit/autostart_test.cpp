// Launch at login: what the autostart entry says, as desktop settings tools leave it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "os/autostart.hpp"
#include "os/files.hpp"
#include "support/temp_dir.hpp"

namespace vuro {
namespace {

TEST(Autostart, AnEntrySwitchedOffBySettingsToolsReadsOff) {
  struct Case {
    const char* entry;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=vuro\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nType=Application\nExec=vuro\n", true},
      {"[Desktop Entry]\nExec=vuro\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=vuro\nHidden = true\r\n", false},
      {"[Desktop Entry]\nExec=vuro\nX-GNOME-Autostart-enabled=false", false},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      // Only the main group counts, and only the key itself (no locale, no comment).
      {"[Desktop Entry]\nExec=vuro\n[Desktop Action x]\nHidden=true\n", true},
      {"[Desktop Entry]\n# Hidden=true\nHidden[de]=true\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(os::autostart_entry_enabled(c.entry), c.enabled) << c.entry;
}

TEST(Autostart, TheRealEntryIsReadForWhatItSays) {
  const auto dir = test::make_temp_dir("vuro-autostart");
  ASSERT_FALSE(dir.empty());
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

  os::XdgAutostart autostart("io.ombri.test", "Test", "/usr/bin/test program");
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(*autostart.is_enabled());
  auto path = *autostart.entry_path();
  auto text = os::read_file(path);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(os::write_file_atomic(path, *text + "Hidden=true\n").ok());
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().ok());  // turning it on again writes a fresh entry
  EXPECT_TRUE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(*autostart.is_enabled());

  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  test::remove_temp_dir(dir);
}

}  // namespace
}  // namespace vuro
