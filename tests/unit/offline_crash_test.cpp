// A commit killed with SIGKILL at each of its steps: the store then loads the
// deck either as it was or as committed, never half of each.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "offline_fixture.hpp"

namespace vuro::offline {
namespace {

namespace fs = std::filesystem;
using test::DeckContent;
using test::deck_id;
using test::make_manifest;
using test::OfflineFixture;

const DeckContent kOld = {{"index.html", "<p>old</p>"}, {"old.js", "old"}, {"shared.css", "a{}"}};
const DeckContent kNew = {{"index.html", "<p>new!</p>"}, {"new.js", "new"}, {"shared.css", "b{}"}};

struct CrashCase {
  uint32_t new_version;  // 1: the saved version again
  const char* step;
};
void PrintTo(const CrashCase& c, std::ostream* os) { *os << "version " << c.new_version << " at " << c.step; }

class OfflineCrash : public ::testing::TestWithParam<CrashCase> {};

// Which of the two decks the loaded store serves; fails the test on a mixture.
std::string served_deck(const fs::path& data_dir) {
  OfflineStore store(data_dir);
  store.load_decks();
  auto deck = store.find_vuro("studio", "talk");
  if (!deck) return "none";
  for (const auto* content : {&kOld, &kNew}) {
    bool all = deck->meta.files.size() == content->size();
    for (const auto& [path, bytes] : *content) {
      auto entry = deck->meta.files.find(path);
      auto on_disk = os::read_file(deck->files_dir / path);
      all = all && entry != deck->meta.files.end() && on_disk.ok() && *on_disk == bytes &&
            entry->second.sha256 == os::sha256_hex(bytes);
    }
    if (all) return content == &kOld ? "old" : "new";
  }
  return "broken";
}

TEST_P(OfflineCrash, TheDeckIsOldOrNewNeverBroken) {
  const CrashCase c = GetParam();
  OfflineFixture f;
  const std::string id = deck_id();
  f.save(id, "studio", "talk", 1, kOld);
  ASSERT_TRUE(f.store->begin(make_manifest(id, "studio", "talk", c.new_version, kNew)).ok());
  for (const auto& [path, bytes] : kNew) ASSERT_TRUE(f.put(id, c.new_version, path, bytes).ok());

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child commits and stops dead at the step; it never returns to the test.
    StoreOptions options;
    options.hooks.on_step = [&](std::string_view step) {
      if (step != c.step) return;
      (void)!::write(ready[1], "!", 1);
      for (;;) ::pause();
    };
    OfflineStore store(f.dir, options);
    store.load_decks();
    (void)store.commit(id, c.new_version);
    ::_exit(3);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the commit never reached " << c.step;
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the commit ended before " << c.step;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string seen = served_deck(f.dir);
  EXPECT_TRUE(seen == "old" || seen == "new") << seen << " after a kill at " << c.step;
  if (std::string_view(c.step) == "meta-written") {
    EXPECT_EQ(seen, "new");
  }

  // The program, started again, can save the deck once more and tidies up.
  f.store->load_decks();
  f.save(id, "studio", "talk", 1, kNew);
  EXPECT_EQ(served_deck(f.dir), "new");
  EXPECT_EQ(f.entries(f.deck_dir(id)), (std::vector<std::string>{"meta.json", "v1"}));
}

INSTANTIATE_TEST_SUITE_P(Steps, OfflineCrash,
                         ::testing::Values(CrashCase{1, "set-aside"}, CrashCase{1, "moved"},
                                           CrashCase{1, "meta-written"}, CrashCase{2, "moved"},
                                           CrashCase{2, "meta-written"}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           std::string name = (info.param.new_version == 1 ? "SameVersion_" : "NewVersion_") +
                                              std::string(info.param.step);
                           for (char& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

}  // namespace
}  // namespace vuro::offline
