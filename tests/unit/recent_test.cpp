/*
 * Covers the recent-decks list kept inside a SettingsStore. Recording a deck moves it to the front
 * with a new time, titles are cleaned and cut, and a change is saved to settings.json only when
 * the list really differs. The fixture writes a starting file through the same serializer the
 * store reads, loads it, and then compares the in-memory list with the file read back. Tests that
 * remove the file after loading use its absence later as proof that nothing was written. One test
 * swaps in a schedule that only collects timers, so it can check that a burst of changes sets a
 * single delayed save.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "os/files.hpp"
#include "shell/recent.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vuro::shell;

namespace {

// Recent decks over a loaded store whose settings.json lies in a fresh folder.
class RecentTest : public ::testing::Test {
 protected:
  // Declared first so it goes last, after whatever the test left in it.
  vuro::test::TempDir temp_dir_{"vuro-recent"};
  // An empty path means the temporary folder could not be made, and the ASSERT stops the test
  // before anything touches the disk.
  void SetUp() override {
    dir_ = temp_dir_.path();
    ASSERT_FALSE(dir_.empty());
    file_ = dir_ / "settings.json";
  }
  // Loads a store whose list holds the given entries, newest first.
  void start_with(std::vector<Recent> entries) {
    Settings s;
    s.recent = std::move(entries);
    // The list is written with settings_to_json, which the store's reader accepts, so load sees
    // exactly the given entries.
    ASSERT_TRUE(vuro::os::write_file_atomic(file_, settings_to_json(s)).ok());
    store_.load(file_);
  }
  // list() is the store's memory and saved() re-reads the file; comparing the two shows whether
  // the last change reached the disk.
  std::vector<Recent> list() const { return store_.current().recent; }
  std::vector<Recent> saved() const { return read_settings_file(file_).recent; }
  // Each n gives a distinct key; for example, deck(3) ends in "deck-3".
  static std::string deck(int n) { return "https://ombri.io/deck-" + std::to_string(n); }

  fs::path dir_, file_;
  SettingsStore store_;
};

TEST_F(RecentTest, TheDeckAlreadyFirstIsLeftAsItIs) {
  start_with({{deck(1), "One", 100}, {deck(2), "", 50}});
  // Any save would recreate the file, so its absence afterwards shows that nothing was written.
  fs::remove(file_);
  // Deck 1 is already first, so the call answers false and the old time 100 stays instead of 999.
  EXPECT_FALSE(record_recent_key(store_, deck(1), 999));
  EXPECT_EQ(list().front().at, 100u);
  EXPECT_FALSE(fs::exists(file_));  // nothing saved
}

TEST_F(RecentTest, ALoadedDeckMovesFirstWithItsTitleAndTheOldestFallsOff) {
  start_with({{deck(1), "One", 10}, {deck(2), "Two", 9}, {deck(3), "Three", 8}});
  // Deck 3 moves from last to first, keeps its title "Three" and takes the new time 500.
  EXPECT_TRUE(record_recent_key(store_, deck(3), 500));
  EXPECT_EQ(list(), (std::vector<Recent>{{deck(3), "Three", 500}, {deck(1), "One", 10}, {deck(2), "Two", 9}}));
  EXPECT_EQ(saved(), list());

  // The asserts below imply a cap of eight: decks 9 to 4 come first, then 3 and 1, and deck 2
  // falls off.
  for (int n = 4; n <= 9; ++n) ASSERT_TRUE(record_recent_key(store_, deck(n), 1000 + n));
  ASSERT_EQ(list().size(), RECENT_MAX);  // 9 decks seen: deck 2, the oldest, is gone
  EXPECT_EQ(list().front().url, deck(9));
  EXPECT_EQ(list().back(), (Recent{deck(1), "One", 10}));

  // Deck 10 pushes out deck 1, leaving deck 3 last.
  EXPECT_TRUE(record_recent_key(store_, deck(10), 2000));
  EXPECT_EQ(list().size(), RECENT_MAX);
  EXPECT_EQ(list().back().url, deck(3));
}

TEST_F(RecentTest, RepeatedKeysFromAHandEditedFileAreMerged) {
  // Deck 2 appears twice. Renaming changes only its first copy, at index 1, and recording it later
  // collapses both copies into one front entry with the first copy's title.
  start_with({{deck(1), "", 3}, {deck(2), "First copy", 2}, {deck(2), "Second copy", 1}});
  EXPECT_TRUE(set_recent_title_key(store_, deck(2), "Renamed"));
  EXPECT_EQ(list()[1].title, "Renamed");
  EXPECT_EQ(list()[2].title, "Second copy");

  EXPECT_TRUE(record_recent_key(store_, deck(2), 9));
  EXPECT_EQ(list(), (std::vector<Recent>{{deck(2), "Renamed", 9}, {deck(1), "", 3}}));
}

TEST_F(RecentTest, TitlesAreTrimmedCutToEightyCharactersAndSavedOnce) {
  start_with({{deck(1), "", 1}});
  // 100 two-byte characters between Unicode spaces: the first 80 characters are kept.
  std::string long_title;
  // Each "é" is two bytes in UTF-8, so the cut counts characters and not bytes: the 80 kept
  // characters take 160 bytes.
  for (int i = 0; i < 100; ++i) long_title += "é";
  // The leading ideographic, no-break and ASCII spaces and the trailing newline and em space are
  // all trimmed before the cut.
  EXPECT_TRUE(set_recent_title_key(store_, deck(1), "\u3000\u00a0 " + long_title + "\n\u2003"));
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "é";
  EXPECT_EQ(list().front().title, expected);
  EXPECT_EQ(saved().front().title, expected);

  // The file is removed again, so the false answers below are also checked against the disk.
  fs::remove(file_);
  EXPECT_FALSE(set_recent_title_key(store_, deck(1), " " + long_title));  // same title again
  EXPECT_FALSE(set_recent_title_key(store_, deck(1), " \t\u2028\u3000"));  // whitespace only
  EXPECT_FALSE(fs::exists(file_));
  // The invalid byte 0xFF becomes U+FFFD, shown here as its UTF-8 bytes. Spaces are trimmed at
  // both ends, while the inner space stays.
  EXPECT_EQ(recent_title("  Q3 review \xff "), "Q3 review \xEF\xBF\xBD");
  // One line in reading order, whatever a settings file or a page holds.
  EXPECT_EQ(recent_title("\u2067Q3\u2069 review\u202E\r\n\u2029notes\uFEFF"), "Q3 reviewnotes");
}

TEST_F(RecentTest, ATitleIsSavedOnlyWhenTheListReallyChanges) {
  start_with({{deck(1), "One", 2}, {deck(2), "Two", 1}});
  // With the file gone, none of the unchanged cases may recreate it.
  fs::remove(file_);
  struct Case {
    std::string key;
    const char* title;
  } unchanged[] = {
      {deck(3), "Three"},  // not in the list
      {deck(3), "One"},    // not in the list, though another entry has that title
      {deck(2), " Two "},  // the title it has
  };
  // Each case must answer false. Streaming the key names the failing case.
  for (const auto& c : unchanged) EXPECT_FALSE(set_recent_title_key(store_, c.key, c.title)) << c.key;
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(list(), (std::vector<Recent>{{deck(1), "One", 2}, {deck(2), "Two", 1}}));

  // A real rename answers true and is written at once, keeping the entry's order and time.
  EXPECT_TRUE(set_recent_title_key(store_, deck(2), "Second"));
  EXPECT_EQ(saved(), (std::vector<Recent>{{deck(1), "One", 2}, {deck(2), "Second", 1}}));
}

TEST_F(RecentTest, PagesThatAreNoDeckAreNotRecorded) {
  start_with({});
  // Stands in for the canonical deck URL: query and fragment dropped, only ombri.io decks.
  CanonicalDeckUrl canonical = [](const vuro::url::Url& page) -> std::optional<std::string> {
    // Pages off ombri.io give no key, so both record_recent and set_recent_title answer false and
    // the list stays empty.
    if (page.host() != "ombri.io") return std::nullopt;
    return page.origin() + page.path();
  };
  // The parse result is dereferenced unchecked, so only well-formed addresses are passed.
  auto parse = [](const char* text) { return *vuro::url::Url::parse(text); };

  EXPECT_FALSE(record_recent(store_, parse("http://127.0.0.1:47820/deck"), canonical));
  EXPECT_FALSE(set_recent_title(store_, parse("http://127.0.0.1:47820/deck"), "Local", canonical));
  EXPECT_TRUE(list().empty());

  EXPECT_TRUE(record_recent(store_, parse("https://ombri.io/@ann/talk?x=1#5"), canonical));
  // Only the fragment differs, so the key is the same deck that is already first, and the call
  // answers false.
  EXPECT_FALSE(record_recent(store_, parse("https://ombri.io/@ann/talk#9"), canonical));
  // A different query still maps to the same key. The title is trimmed to "Talk".
  EXPECT_TRUE(set_recent_title(store_, parse("https://ombri.io/@ann/talk?y"), " Talk ", canonical));
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list().front().url, "https://ombri.io/@ann/talk");
  EXPECT_EQ(list().front().title, "Talk");
  // The time comes from record_recent's own clock and not from the caller, so only a lower bound
  // can be checked.
  EXPECT_GT(list().front().at, 1600000000000u);
}

TEST_F(RecentTest, TheKeyIsTheCanonicalDeckAddress) {
  start_with({});
  auto parse = [](const char* text) { return *vuro::url::Url::parse(text); };
  // Without a canonical function the default key is used, and it drops the query and the fragment.
  EXPECT_TRUE(record_recent(store_, parse("https://ombri.io/@ann/talk?present=1#slide-4")));
  EXPECT_FALSE(record_recent(store_, parse("https://ombri.io/@ann/talk")));
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list().front().url, recent_key(parse("https://ombri.io/@ann/talk")).value());
  EXPECT_EQ(list().front().url.find('?'), std::string::npos);
}

// A deck that moves through many addresses changes the list as often: the list
// follows at once, settings.json at most once a gap, the last list always.
TEST_F(RecentTest, ABurstOfDecksIsSavedOncePerGapAndTheLastListLands) {
  // Loading an empty list gives a clean start for the burst below.
  start_with({});
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  // Delayed saves are only collected here, so the test decides when the save runs.
  store_.set_schedule([&](std::chrono::milliseconds delay, std::function<void()> fn) {
    timers.emplace_back(delay, std::move(fn));
  });
  fs::remove(file_);
  // Every call answers true because the list changes in memory, even though nothing is written
  // yet.
  for (int n = 1; n <= 400; ++n) ASSERT_TRUE(record_recent_key(store_, deck(n), n));
  EXPECT_EQ(list().front(), (Recent{deck(400), "", 400}));
  ASSERT_EQ(timers.size(), 1u) << "one save set for the whole burst";
  EXPECT_EQ(timers[0].first, SAVE_GAP);
  EXPECT_FALSE(fs::exists(file_));
  // Running the one collected save writes the list as it stands after all 400 changes.
  timers[0].second();
  EXPECT_EQ(saved(), list());
  ASSERT_EQ(saved().size(), RECENT_MAX);
  // The oldest entry kept is deck 400 − RECENT_MAX + 1; with a cap of eight that is deck 393.
  EXPECT_EQ(saved().back().url, deck(400 - RECENT_MAX + 1));
}

TEST_F(RecentTest, AFailedSaveStillChangesTheListAndAnswersTrue) {
  // "data" is a regular file, so settings.json cannot be written beneath it.
  fs::path folder = dir_ / "data";
  std::ofstream(folder) << "not a folder";
  store_.load(folder / "settings.json");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(record_recent_key(store_, deck(1), 7));
  std::string log = testing::internal::GetCapturedStderr();
  // rfind with position 0 can only match at the start, so this checks that the log begins with the
  // prefix.
  EXPECT_EQ(log.rfind("[deck] could not save settings: ", 0), 0u) << log;
  // The change stays in memory even though the save failed.
  EXPECT_EQ(list(), (std::vector<Recent>{{deck(1), "", 7}}));
}

}  // namespace
