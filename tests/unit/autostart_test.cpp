// Launch at login: what the autostart entry says, as desktop settings tools leave it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// An Exec argument as the file holds it: bare unless a reserved character needs quotes.
TEST(DesktopExec, QuotesOnlyWhatTheEntryFormatReserves) {
  struct Case {
    std::string arg;
    std::string written;
  };
  std::vector<Case> cases = {
      {"/usr/bin/ombri-vuro", "/usr/bin/ombri-vuro"},
      {"/opt/vuro_1.2+x@y=z,\u00e9/ombri-vuro", "/opt/vuro_1.2+x@y=z,\u00e9/ombri-vuro"},
      {"/opt/50%/v", "/opt/50%%/v"},
      {"/opt/Ombri Vuro/v", R"("/opt/Ombri Vuro/v")"},
      {"/opt/50% off/v", R"("/opt/50%% off/v")"},
      {"/opt/$x", R"("/opt/\\$x")"},
      {"/opt/`x`", R"("/opt/\\`x\\`")"},
      {R"(/opt/"x")", R"("/opt/\\"x\\"")"},
      {R"(/opt/a\b)", R"("/opt/a\\\\b")"},
      {"/opt/a\tb", R"("/opt/a\tb")"},
      {"/opt/a\nb", R"("/opt/a\nb")"},
      {"", R"("")"},
  };
  for (char reserved : std::string(" '><~|&;*?#()")) {
    cases.push_back({std::string("/opt/a") + reserved + "b", std::string("\"/opt/a") + reserved + "b\""});
  }
  for (const Case& c : cases) EXPECT_EQ(os::desktop_exec_quote(c.arg), c.written) << c.arg;
}

// A config folder of the test's own as $XDG_CONFIG_HOME, put back when it goes.
struct ConfigHome {
  ConfigHome() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved = old;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~ConfigHome() {
    if (saved) {
      ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  test::TempDir temp{"vuro-autostart"};
  std::filesystem::path dir = temp.path();
  std::optional<std::string> saved;
};

TEST(Autostart, TheRealEntryIsReadForWhatItSays) {
  const ConfigHome home;
  ASSERT_FALSE(home.dir.empty());

  os::XdgAutostart autostart("io.ombri.test", "Test", "/usr/bin/test program", std::chrono::milliseconds(0));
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
}

// Every settings view asks whether launch at login is on: the answer is kept, the
// program's own changes show at once, and a settings tool's once the answer is old.
TEST(Autostart, TheKeptAnswerShowsOwnChangesAtOnceAndOutsideOnesWhenOld) {
  const ConfigHome home;
  ASSERT_FALSE(home.dir.empty());

  os::XdgAutostart kept("io.ombri.test", "Test", "/usr/bin/test", std::chrono::hours(1));
  os::XdgAutostart soon("io.ombri.test", "Test", "/usr/bin/test", std::chrono::milliseconds(20));
  os::XdgAutostart tool("io.ombri.test", "Test", "/usr/bin/test", std::chrono::milliseconds(0));
  EXPECT_FALSE(*kept.is_enabled());
  EXPECT_FALSE(*soon.is_enabled());
  ASSERT_TRUE(kept.enable().ok());
  EXPECT_TRUE(*kept.is_enabled());
  ASSERT_TRUE(tool.disable().ok());  // changed outside the program
  EXPECT_TRUE(*kept.is_enabled());
  ASSERT_TRUE(kept.disable().ok());
  EXPECT_FALSE(*kept.is_enabled());

  ASSERT_TRUE(tool.enable().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(*soon.is_enabled());
}

// Turning launch at login on or off can fail on the user's own folders: the page
// hears the system's reason alone, and the path is kept for the log.
TEST(Autostart, AFailureGivesThePageTheReasonAndTheLogThePath) {
  const ConfigHome home;
  ASSERT_FALSE(home.dir.empty());
  const auto& dir = home.dir;
  os::XdgAutostart autostart("io.ombri.test", "Test", "/usr/bin/test");
  const auto folder = dir / "autostart";
  const auto entry = folder / "io.ombri.test.desktop";

  // A file where the autostart folder belongs: the folder cannot be made.
  ASSERT_TRUE(os::write_file_atomic(folder, "not a folder").ok());
  auto enabled = autostart.enable();
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.message().find(dir.string()), std::string::npos) << enabled.message();
  EXPECT_FALSE(enabled.message().empty());
  EXPECT_EQ(enabled.error().detail, "Couldn't create " + folder.string() + ": " + enabled.message());
  EXPECT_EQ(enabled.error().log_text(), enabled.error().detail);

  // A folder full of files where the entry belongs: the entry cannot be removed.
  std::filesystem::remove(folder);
  std::filesystem::create_directories(entry);
  ASSERT_TRUE(os::write_file_atomic(entry / "inside", "x").ok());
  auto disabled = autostart.disable();
  ASSERT_FALSE(disabled.ok());
  EXPECT_EQ(disabled.message().find(dir.string()), std::string::npos) << disabled.message();
  EXPECT_FALSE(disabled.message().empty());
  EXPECT_EQ(disabled.error().detail, "Couldn't remove " + entry.string() + ": " + disabled.message());
}

}  // namespace
}  // namespace vuro
