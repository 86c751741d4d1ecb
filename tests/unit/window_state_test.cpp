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
  void SetUp() override {
    dir_ = temp_dir_.path();
    ASSERT_FALSE(dir_.empty());
    file_ = dir_ / ".window-state.json";
  }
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
    fs::remove(file_, ec);
    if (c.text) write(c.text);
    WindowStateStore store(file_);
    store.load();
    EXPECT_EQ(store.get("main"), std::nullopt);
  }
}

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

TEST_F(WindowStateTest, WithoutPathNothingIsWritten) {
  WindowStateStore store;
  store.put("main", WindowState{0, 0, 800, 600});
  EXPECT_TRUE(store.save().ok());
  EXPECT_EQ(store.get("main"), (WindowState{0, 0, 800, 600}));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(WindowStateTest, SaveIntoMissingFolderFailsWithSentence) {
  WindowStateStore store(dir_ / "gone" / ".window-state.json");
  store.put("main", WindowState{0, 0, 800, 600});
  auto saved = store.save();
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.message().empty());
}

}  // namespace
