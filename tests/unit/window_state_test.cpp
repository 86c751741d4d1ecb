/*
 * Tests the store that keeps window positions and sizes by window label in a JSON file, and the
 * helper that fits a requested window size to a screen's work area. A store is made with a path,
 * filled from the file by load, changed in memory by put, read back by get, and written by save;
 * the round trip checks that entries untouched in a run survive it. Broken or odd files must give
 * no usable entries rather than fail, and a store with no path keeps everything in memory only.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/window_state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vuro::desktop::WindowState;
using vuro::desktop::WindowStateStore;

namespace {

class WindowStateTest : public ::testing::Test {
 protected:
  // Declared first so it goes last, after whatever the test left in it.
  vuro::test::TempDir temp_dir_{"vuro-winstate"};
  // Every test works on a fresh file inside its own temporary folder.
  void SetUp() override {
    dir_ = temp_dir_.path();
    ASSERT_FALSE(dir_.empty());
    file_ = dir_ / ".window-state.json";
  }
  // Writes raw bytes, so the broken-file cases reach the store exactly as given.
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

  fs::path dir_;
  fs::path file_;
};

TEST_F(WindowStateTest, SavedStatesComeBackAndUntouchedLabelsSurvive) {
  WindowStateStore first(file_);
  first.load();
  WindowState main{-40, 25, 1280, 800, true, false, true, true};
  WindowState deck{100, 200, 640, 480, false, true, false, false};
  first.put("main", main);
  first.put("vuro", deck);
  ASSERT_TRUE(first.save().ok());

  WindowStateStore second(file_);
  second.load();
  EXPECT_EQ(second.get("main"), main);
  EXPECT_EQ(second.get("vuro"), deck);
  EXPECT_EQ(second.get("share"), std::nullopt);

  // A later run that only touches "main" keeps the deck window's entry.
  WindowState moved = main;
  moved.x = 10;
  second.put("main", moved);
  ASSERT_TRUE(second.save().ok());
  WindowStateStore third(file_);
  third.load();
  EXPECT_EQ(third.get("main"), moved);
  EXPECT_EQ(third.get("vuro"), deck);
}

TEST_F(WindowStateTest, MissingOrBrokenFileGivesNoStates) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file at all
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"empty", ""},
      {"truncated", R"({"main": {"x": 1, "y": 2, "width": 30)"},
      {"not an object", R"([{"x": 1}])"},
      {"binary", "\x89PNG\r\n\x1a\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // An error_code is used so removing a file that is not there does not throw; each case starts
    // from no file.
    fs::remove(file_, ec);
    if (c.text) write(c.text);
    WindowStateStore store(file_);
    store.load();
    EXPECT_EQ(store.get("main"), std::nullopt);
  }
}

// A string where a number or flag belongs falls back to the default, while an entry without a
// usable size is dropped: no size, a zero width, a width too large to hold, or a value that is not
// an object.
TEST_F(WindowStateTest, EntriesAreReadLeniently) {
  write(R"({
    "main": {"x": "left", "y": 7, "width": 900, "height": 700, "maximized": "yes", "visible": false},
    "vuro": {"x": 1, "y": 2},
    "share": 42,
    "odd": {"width": 99999999999, "height": 10},
    "tiny": {"width": 0, "height": 10}
  })");
  WindowStateStore store(file_);
  store.load();
  // A mistyped field takes its default; the rest of the entry stays.
  EXPECT_EQ(store.get("main"), (WindowState{0, 7, 900, 700, false, false, false, true}));
  // No usable size: nothing to restore.
  EXPECT_EQ(store.get("vuro"), std::nullopt);
  EXPECT_EQ(store.get("share"), std::nullopt);
  EXPECT_EQ(store.get("odd"), std::nullopt);
  EXPECT_EQ(store.get("tiny"), std::nullopt);
}

// Without a path, save succeeds and the state stays in memory, yet the folder stays empty.
TEST_F(WindowStateTest, WithoutPathNothingIsWritten) {
  WindowStateStore store;
  store.put("main", WindowState{0, 0, 800, 600});
  EXPECT_TRUE(store.save().ok());
  EXPECT_EQ(store.get("main"), (WindowState{0, 0, 800, 600}));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(WindowStateTest, SaveIntoMissingFolderFailsWithSentence) {
  // The folder "gone" does not exist, so the write must fail and explain why.
  WindowStateStore store(dir_ / "gone" / ".window-state.json");
  store.put("main", WindowState{0, 0, 800, 600});
  auto saved = store.save();
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.message().empty());
}

}  // namespace

// When decorated, room for the frame is subtracted: a 1024 x 741 area gives 1008 x 693, that is 16
// pixels less across and 48 less down, and a 720-pixel-high area gives 672. A frameless window
// gets the whole area, the minimum wins over a smaller area, and a 0 x 0 area leaves the asked
// size.
TEST(WindowSizeFit, AWindowOpensNoLargerThanTheWorkArea) {
  using vuro::desktop::fit_to_work_area;
  using vuro::desktop::PixelSize;
  struct Case {
    const char* what;
    PixelSize wanted, minimum, area;
    bool decorated;
    PixelSize fitted;
  } cases[] = {
      {"a large screen keeps the size asked for", {1440, 925}, {640, 445}, {1920, 1053}, true, {1440, 925}},
      {"1024x768 less a panel: the frame's room is kept too", {1440, 925}, {640, 445}, {1024, 741}, true, {1008, 693}},
      {"a frameless window takes the whole work area", {1440, 925}, {640, 445}, {1024, 768}, false, {1024, 768}},
      {"only the side that is too large shrinks", {800, 925}, {640, 445}, {1280, 720}, true, {800, 672}},
      {"never below the minimum, even on a smaller screen", {1440, 925}, {640, 445}, {600, 400}, true, {640, 445}},
      {"no work area known: as asked", {1440, 925}, {640, 445}, {0, 0}, true, {1440, 925}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_to_work_area(c.wanted, c.minimum, c.area, c.decorated), c.fitted) << c.what;
  }
}
