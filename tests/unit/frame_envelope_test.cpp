// The bounds of a frame message's parts, which the page extension applies before
// it sends a call and the backend again, on sizes alone, before it copies or
// parses any part on the main thread.

#include <gtest/gtest.h>

#include <string>

#include "desktop/gtk/extension/protocol.hpp"

namespace frames = vuro::desktop::frames;
using frames::Envelope;

TEST(FrameEnvelope, EveryPartIsJudgedBySizeBeforeItIsRead) {
  constexpr size_t kKiB = 1024;
  struct Case {
    const char* name;
    Envelope envelope;
    bool fits;
  } cases[] = {
      {"an ordinary call", {true, 12, 4, 40, 30}, true},
      {"a call at every bound", {true, 64, 16, 64 * kKiB, 64 * kKiB, 64 * kKiB}, true},
      {"a name of 65 bytes", {true, 65, 4, 40, 30}, false},
      {"a name of 256 MiB", {true, size_t{256} << 20, 4, 40, 30}, false},
      {"a method of 17 bytes", {true, 12, 17, 40, 30}, false},
      {"header text past 64 KiB", {true, 12, 4, 64 * kKiB + 1, 30}, false},
      {"header text of 256 MiB", {true, 12, 4, size_t{256} << 20, 30}, false},
      {"a document address past 64 KiB", {true, 12, 4, 40, 64 * kKiB + 1}, false},
      {"a worker's address past 64 KiB", {true, 12, 4, 40, 30, 64 * kKiB + 1}, false},
      // A request's target is a URL, bounded at 8 KiB rather than as a name.
      {"a request to an 8 KiB URL", {false, 8 * kKiB, 4, 40, 30}, true},
      {"a request to a URL past 8 KiB", {false, 8 * kKiB + 1, 4, 40, 30}, false},
      {"a request to a 128 MiB URL", {false, size_t{128} << 20, 4, 40, 30}, false},
      {"a request's header text past 64 KiB", {false, 30, 4, 64 * kKiB + 1, 30}, false},
      // A malformed text's size, as the backend reads it, wraps to the largest.
      {"a text without its NUL", {true, size_t(-1), 4, 40, 30}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(frames::envelope_fits(c.envelope), c.fits) << c.name;
}

TEST(FrameEnvelope, ACallNamesACommandInItsOwnLetters) {
  for (const char* name : {"settings_set", "local_ai_start", "x2", "_"})
    EXPECT_TRUE(frames::is_command_name(name)) << name;
  for (const std::string& name : {std::string(), std::string("Settings_get"), std::string("settings-get"), std::string("settings_get "),
                                 std::string("plugin:window|close"), std::string("settings_get\n"),
                                 std::string("s\u00e9ttings"), std::string(65, 'x')}) {
    EXPECT_FALSE(frames::is_command_name(name)) << name;
  }
  EXPECT_TRUE(frames::is_command_name(std::string(64, 'x')));
}
