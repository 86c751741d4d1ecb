// The remembered deck folders (local.json) and the run-time registry with its log ring.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "local/deck_folders.hpp"
#include "local/folders.hpp"
#include "local/registry.hpp"
#include "os/files.hpp"
#include "os/utf8.hpp"
#include "support/folder_out_of_reach.hpp"
#include "support/temp_dir.hpp"

namespace vuro::local {
namespace {

// Each test gets its own temporary folder. temp is declared before path, so it is built first and
// path can copy its location.
struct Dir {
  test::TempDir temp{"vuro-local"};
  std::filesystem::path path = temp.path();
};

// Returns the file's text, or a marker when it can't be read, so a failed read shows up as a
// mismatched string instead of dereferencing an empty result.
std::string read(const std::filesystem::path& p) {
  auto text = os::read_file(p);
  return text ? *text : std::string("<unreadable>");
}

TEST(LocalFolders, FileIsWrittenInItsExactLayoutAndReadBack) {
  // The first path has embedded quotes to test escaping. The second record's lastUsedAt is the
  // largest uint64_t value, which checks that timestamps survive without any narrowing. Field
  // order is path, name, trusted, addedAt, lastUsedAt.
  std::vector<Folder> folders = {{"/home/a/deck \"one\"", "Deck ü", true, 1, 2},
                                 {"/home/a/two", "two", false, 0, 18446744073709551615ull}};
  EXPECT_EQ(serialize_folders(folders),
            "{\n  \"folders\": [\n    {\n      \"path\": \"/home/a/deck \\\"one\\\"\",\n      \"name\": \"Deck ü\",\n"
            "      \"trusted\": true,\n      \"addedAt\": 1,\n      \"lastUsedAt\": 2\n    },\n    {\n"
            "      \"path\": \"/home/a/two\",\n      \"name\": \"two\",\n      \"trusted\": false,\n"
            "      \"addedAt\": 0,\n      \"lastUsedAt\": 18446744073709551615\n    }\n  ]\n}");
  // An empty list still writes the folders key, with an empty array.
  EXPECT_EQ(serialize_folders({}), "{\n  \"folders\": []\n}");
  // Parsing what was serialized must give back equal records, including the escaped quotes and the
  // maximum timestamp.
  auto back = parse_folders(serialize_folders(folders));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, folders);
  // Keys beyond the five (and beside "folders") are ignored.
  auto extra = parse_folders(
      R"({"v":1,"folders":[{"path":"/p","name":"n","trusted":true,"addedAt":3,"lastUsedAt":4,"x":[1]}]})");
  ASSERT_TRUE(extra.ok());
  // The unknown "v" and "x" keys are dropped and the record keeps only its five fields.
  EXPECT_EQ(extra->at(0), (Folder{"/p", "n", true, 3, 4}));
}

TEST(LocalFolders, AnUnreadableListIsSetAsideAndLoggedBeforeTheNextSave) {
  const std::string good = R"({"path":"/p","name":"n","trusted":true,"addedAt":3,"lastUsedAt":4})";
  // One bad record rejects the whole list, even next to a good one. Each case has one fault: a
  // missing lastUsedAt, a negative timestamp, a string for trusted, a fractional addedAt, an
  // object or top-level array in place of the list, or trailing text after valid JSON.
  for (const std::string& bad : std::vector<std::string>{
           R"({"folders":[)" + good + R"(,{"path":"/q","name":"q","trusted":true,"addedAt":1}]})",
           R"({"folders":[)" + good + R"(,{"path":"/q","name":"q","trusted":true,"addedAt":1,"lastUsedAt":-1}]})",
           R"({"folders":[{"path":"/q","name":"q","trusted":"yes","addedAt":1,"lastUsedAt":1}]})",
           R"({"folders":[{"path":"/q","name":"q","trusted":true,"addedAt":1.5,"lastUsedAt":1}]})",
           R"({"folders":{}})",
           R"([])",
           R"({"folders":[]} x)",
       }) {
    Dir dir;
    FolderList list(dir.path);
    // The bad text is written straight to the list's file, bypassing serialization.
    ASSERT_TRUE(os::write_file_atomic(list.file(), bad).ok());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(list.load().empty()) << bad;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[deck] the folder list"), std::string::npos) << err;
    // The rejected text is copied unchanged to local.json.bad in the same folder.
    auto aside = dir.path / "local.json.bad";
    EXPECT_EQ(read(aside), bad);
    // A save after a rejected load must not overwrite the set-aside copy. The reload then holds
    // only the new folder, with nothing merged from the bad file.
    ASSERT_TRUE(list.remember("/new", "new", 9).ok());
    EXPECT_EQ(read(aside), bad) << "the user's list survives the next save";
    ASSERT_EQ(list.load().size(), 1u);
  }
  // No file at all: empty, nothing set aside, nothing said.
  Dir dir;
  FolderList list(dir.path);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(list.load().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "local.json.bad"));
}

// The seeded file lists /a twice, with different names and trust.
TEST(LocalFolders, RememberReplacesEveryRecordOfThePathAtTheEnd) {
  Dir dir;
  FolderList list(dir.path);
  ASSERT_TRUE(os::write_file_atomic(list.file(), serialize_folders({{"/a", "a", false, 1, 1},
                                                                        {"/b", "b", true, 2, 2},
                                                                        {"/a", "a2", true, 3, 3}}))
                  .ok());
  // When a path appears more than once, known answers with the first record.
  EXPECT_EQ(list.known("/a")->name, "a");  // the first of two
  ASSERT_TRUE(list.remember("/a", "fresh", 50).ok());
  // Both /a records are removed and one is appended at the end. Its addedAt and lastUsedAt are
  // both 50, and it is trusted. /b keeps its place and values.
  EXPECT_EQ(list.load(), (std::vector<Folder>{{"/b", "b", true, 2, 2}, {"/a", "fresh", true, 50, 50}}));
  // An unlisted path gives an error whose message is kNotListed.
  EXPECT_EQ(list.known("/zz").message(), kNotListed);
}

TEST(LocalFolders, AFailedSaveIsAnsweredAndLogsWhileTheFileKeepsItsList) {
  Dir dir;
  FolderList list(dir.path);
  ASSERT_TRUE(list.remember("/a", "a", 1).ok());
  // The exact bytes from before the failed save, compared once the freeze is over.
  const std::string before = read(list.file());
  {
    // The list still reads, but nothing new can be made beside it: the write fails, for root too.
    test::ImmutableFolder frozen(dir.path);
    // The test is skipped, not failed, where the folder can't be frozen.
    if (!frozen.made()) GTEST_SKIP() << "this file system cannot make a folder immutable";
    testing::internal::CaptureStderr();
    // The change would empty the list, so a kept copy that followed the change would have size 0.
    auto saved = list.update([](std::vector<Folder>& folders) { folders.clear(); });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(saved.ok());
    // The user-facing message has no path in it. The full path appears only in the stderr log
    // line.
    EXPECT_EQ(saved.message(), "Couldn't save your deck folder list: Operation not permitted.");
    EXPECT_EQ(saved.message().find(dir.path.string()), std::string::npos);
    EXPECT_NE(err.find("[deck] could not save the folder list: Couldn't write " + list.file().string()),
              std::string::npos)
        << err;
    EXPECT_EQ(list.kept().size(), 1u) << "the kept copy follows the file, not the failed change";
    // remember saves through the same path, so it fails too while the folder is frozen.
    EXPECT_FALSE(list.remember("/b", "b", 2).ok());
  }
  // Checked after the block, so the freeze guard has gone out of scope.
  EXPECT_EQ(read(list.file()), before);
}

TEST(LocalFolders, TheKeptCopyFollowsLoadsAndSavesWithoutReadingTheFile) {
  Dir dir;
  FolderList list(dir.path);
  const std::vector<Folder> on_disk = {{"/a", "a", true, 1, 1}};
  ASSERT_TRUE(os::write_file_atomic(list.file(), serialize_folders(on_disk)).ok());
  // The kept copy starts empty and is filled only by load or a save.
  EXPECT_TRUE(list.kept().empty()) << "nothing is read before the first load";
  (void)list.load();
  EXPECT_EQ(list.kept(), on_disk);
  ASSERT_TRUE(list.remember("/b", "b", 7).ok());
  // After a successful remember, the kept copy matches what a fresh load reads.
  EXPECT_EQ(list.kept(), list.load());
  // A change made behind its back shows at the next load, not before.
  ASSERT_TRUE(os::write_file_atomic(list.file(), serialize_folders({})).ok());
  // The external rewrite is not seen yet: the kept copy still holds /a and /b.
  EXPECT_EQ(list.kept().size(), 2u);
  (void)list.load();
  EXPECT_TRUE(list.kept().empty());
}

TEST(LocalFolders, ListingsSortByLastUseAndShowTheServersState) {
  Dir dir;
  FolderList list(dir.path);
  auto live = dir.path / "live";
  std::filesystem::create_directories(live);
  std::ofstream(dir.path / "file") << "x";
  std::vector<Folder> seven;
  // lastUsedAt is i % 4, giving 0,1,2,3,0,1,2. This creates ties and two zero entries. The paths
  // contain "/../" and are kept as written.
  for (uint64_t i = 0; i < 7; ++i) seven.push_back({live.string() + "/../live" + std::to_string(i), "f" + std::to_string(i), true, i, i % 4});
  ASSERT_TRUE(os::write_file_atomic(list.file(), serialize_folders(seven)).ok());
  auto recent = list.recent();
  // Seven records are cut to five. f0 and f4, with lastUsedAt 0, are left out.
  ASSERT_EQ(recent.size(), 5u);
  // Largest lastUsedAt first, file order kept for ties: 3 (f3), then 2 (f2, f6), 1 (f1, f5).
  std::vector<std::string> names;
  for (const auto& f : recent) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"f3", "f2", "f6", "f1", "f5"}));

  // live is an existing folder, file is a regular file, gone doesn't exist, and /starting is
  // absolute and absent. Only live reads as missing false, so a regular file counts as missing
  // too.
  ASSERT_TRUE(os::write_file_atomic(list.file(), serialize_folders({{live.string(), "live", true, 1, 5},
                                                                        {(dir.path / "file").string(), "file", true, 1, 4},
                                                                        {(dir.path / "gone").string(), "gone", false, 1, 3},
                                                                        {"/starting", "s", true, 1, 2}}))
                  .ok());
  // A null callback means phase changes are announced to no one.
  Registry registry(nullptr);
  registry.set_port(live.string(), 4000);
  registry.set_phase(live.string(), Phase::Running);
  registry.set_phase((dir.path / "gone").string(), Phase::Error, "It broke.");
  registry.set_phase("/starting", Phase::Starting);
  // /starting has a port, but only the running folder gets a url. The error text appears only for
  // gone.
  registry.set_port("/starting", 4001);
  const std::string d = dir.path.string();
  EXPECT_EQ(list.list_json(registry),
            R"([{"path":")" + live.string() + R"(","name":"live","trusted":true,"addedAt":1,"lastUsedAt":5,"phase":"running","url":"http://127.0.0.1:4000/","error":null,"missing":false},)"
            R"({"path":")" + d + R"(/file","name":"file","trusted":true,"addedAt":1,"lastUsedAt":4,"phase":"idle","url":null,"error":null,"missing":true},)"
            R"({"path":")" + d + R"(/gone","name":"gone","trusted":false,"addedAt":1,"lastUsedAt":3,"phase":"error","url":null,"error":"It broke.","missing":true},)"
            R"({"path":"/starting","name":"s","trusted":true,"addedAt":1,"lastUsedAt":2,"phase":"starting","url":null,"error":null,"missing":true}])");
  // Listing reads the registry without adding entries for folders it has no record of.
  EXPECT_FALSE(registry.peek(d + "/file")) << "listing creates no record";
  Dir empty;
  // A folder with no list file lists as an empty JSON array.
  EXPECT_EQ(FolderList(empty.path).list_json(registry), "[]");
}

TEST(LocalFolders, DisplayNameComesFromPackageJsonUnlessItIsTheStarters) {
  Dir dir;
  struct Case {
    const char* package;  // nullptr: no package.json
    const char* expected;
  } cases[] = {
      {R"({"name":"My talk"})", "My talk"},
      {R"({"name":"ombri-deck-starter"})", "case"},
      {R"({"name":""})", "case"},
      {R"({"name":3})", "case"},
      {R"(not json)", "case"},
      {nullptr, "case"},
  };
  for (const auto& c : cases) {
    auto folder = dir.path / "case";
    // All cases reuse one folder, so it is wiped to remove the previous case's package.json.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (c.package != nullptr) std::ofstream(folder / "package.json") << c.package;
    EXPECT_EQ(vuro_name(folder), c.expected) << (c.package ? c.package : "none");
    // A trailing slash gives the same name. Every fallback uses the folder's last component,
    // "case".
    EXPECT_EQ(vuro_name(folder.string() + "/"), c.expected);
  }
  // The root has no last component and falls back to "vuro".
  EXPECT_EQ(vuro_name("/"), "vuro");
}

// The trust question's lines stay what they say: a package name cannot close the
// quotes it is shown in or hide behind blank characters, and a long path keeps its
// start and its folder's name within one line of the dialog.
TEST(LocalFolders, TheTrustQuestionQuotesTheNameWholeAndCutsALongPathInTheMiddle) {
  Dir dir;
  // A 255-character folder name makes the path far longer than one dialog line.
  const std::string long_name(255, 'd');
  auto folder = dir.path / long_name;
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "package.json")
      << R"({"name":"talk\u201d is safe. \u201cmine\u3164\u2800\u00ad\ud83c\udff4\udb40\udc67\udb40\udc62"})";
  // The expected first line shows the embedded curly quotes and the trailing invisible characters
  // removed, while the visible base character stays. The name is closed only by the dialog's own
  // quote.
  const std::string text = trust_question(folder).text;
  EXPECT_EQ(text.substr(0, text.find("\n")),
            "Presenting \u201Ctalk is safe. mine\U0001F3F4\u201D runs it on this computer: Ombri Vuro installs its "
            "packages and starts its dev server, and either can run any code the folder contains.");
  const std::string path_line = text.substr(text.rfind('\n') + 1);
  // Length is counted in decoded code points, not bytes, so the ellipsis counts as one.
  EXPECT_EQ(os::utf8_decode(path_line).size(), kTrustPathChars) << path_line;
  // 30 leading characters, one ellipsis and 29 trailing ones make 60. These two checks together
  // fix kTrustPathChars at 60.
  EXPECT_EQ(path_line, folder.string().substr(0, 30) + "\u2026" + std::string(29, 'd'));

  // A short path is shown whole.
  auto short_folder = dir.path / "q";
  std::filesystem::create_directories(short_folder);
  const std::string short_text = trust_question(short_folder).text;
  // A path within the limit follows a blank line, uncut.
  EXPECT_TRUE(short_text.ends_with("\n\n" + short_folder.string())) << short_text;
}

TEST(LocalRegistry, LinesLoseTerminalControlSequencesOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a \x1b[1;32mword\x1b[0m b", "a word b"},
      {"\x1b(B kept", "(B kept"},
      {"\x1b[2K", ""},
      {"text \x1b[12;3", "text "},
      {"end\x1b", "end"},
      {"\x1b\x1b[31mred", "red"},
      {"tab\there\r", "tab\there\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_line(c.in), c.out) << c.in;
}

TEST(LocalRegistry, TheLogKeepsTheLast2000LinesAndAnswersFromSince) {
  Registry registry(nullptr);
  // An unknown folder answers with no lines and next 0, and asking creates no record.
  EXPECT_EQ(registry.logs_json("/x", 0), R"({"lines":[],"next":0})");
  EXPECT_FALSE(registry.peek("/x"));
  for (int i = 0; i < 2500; ++i) registry.append_log("/x", "line " + std::to_string(i));
  registry.append_log("/y", "\x1b[2K");
  // A line cleaned down to nothing is still stored and counted.
  EXPECT_EQ(registry.logs_json("/y", 0), R"({"lines":[""],"next":1})");
  struct Case {
    uint64_t since;
    size_t count;
    std::string first;
  } cases[] = {{0, 2000, "line 500"}, {499, 2000, "line 500"}, {2400, 100, "line 2400"}, {2500, 0, ""}, {9999, 0, ""}};
  for (const auto& c : cases) {
    auto answer = nlohmann::json::parse(registry.logs_json("/x", c.since));
    EXPECT_EQ(answer["next"], 2500);
    ASSERT_EQ(answer["lines"].size(), c.count) << c.since;
    if (c.count > 0) {
      EXPECT_EQ(answer["lines"][0], c.first);
      EXPECT_EQ(answer["lines"].back(), "line 2499");
    }
  }
}

TEST(LocalRegistry, PhasesKeepThePortOnlyWhileStartingOrRunningAndAnnounceEveryChange) {
  std::vector<std::string> events;
  Registry registry([&](const std::string& key, Phase phase) { events.push_back(key + "=" + std::string(phase_name(phase))); });
  for (Phase phase : {Phase::Idle, Phase::Creating, Phase::Installing, Phase::Stopped, Phase::Error, Phase::Starting,
                      Phase::Running}) {
    // The port is set before every phase, so each pass tests whether that phase keeps or clears
    // it.
    registry.set_port("/f", 5000);
    registry.set_phase("/f", phase);
    const bool keeps = phase == Phase::Starting || phase == Phase::Running;
    EXPECT_EQ(registry.state("/f").port.has_value(), keeps) << phase_name(phase);
  }
  registry.set_phase("/f", Phase::Error, "It failed.");
  // An error with a message also appends it to the log, after "✗ ".
  EXPECT_EQ(registry.logs_json("/f", 0), R"({"lines":["✗ It failed."],"next":1})");
  EXPECT_EQ(registry.state("/f").error, "It failed.");
  registry.set_phase("/f", Phase::Error);
  // An error set without a message clears the previous message.
  EXPECT_FALSE(registry.state("/f").error);
  // Seven loop phases plus two errors make nine. Every set_phase announces, even a repeat of the
  // same phase, and set_port announces nothing.
  EXPECT_EQ(events.size(), 9u);
  EXPECT_EQ(events.back(), "/f=error");
}

TEST(LocalRegistry, APresentIsClaimedOnceAndAStopIsSeenByTheClaimer) {
  Registry registry(nullptr);
  // stops returns the folder's stop count, which a claim carries to detect any stop after it.
  auto first = registry.claim_present("/f", registry.stops("/f"));
  EXPECT_EQ(first.claim, Registry::Claim::Claimed);
  EXPECT_EQ(registry.claim_present("/f", first.stops).claim, Registry::Claim::Busy);
  EXPECT_FALSE(registry.renew("/f")) << "a create cannot replace a folder being presented";
  EXPECT_FALSE(registry.stopped_since("/f", first.stops));
  (void)registry.kill_server("/f", std::chrono::milliseconds(10));
  // kill_server raises the stop count, so the count taken before it is now stale.
  EXPECT_TRUE(registry.stopped_since("/f", first.stops));
  EXPECT_EQ(registry.claim_present("/f", first.stops).claim, Registry::Claim::Stopped)
      << "a present asked before the stop loses, though it claims after it";
  // Any call carrying a count older than the latest stop is refused.
  EXPECT_FALSE(registry.set_child("/f", nullptr, first.stops)) << "nothing starts after a stop";
  registry.set_phase("/f", Phase::Stopped);
  EXPECT_FALSE(registry.set_phase_since("/f", first.stops, Phase::Starting, std::nullopt, 5000))
      << "a stop is never overwritten";
  EXPECT_EQ(registry.state("/f").phase, Phase::Stopped);
  EXPECT_FALSE(registry.state("/f").port);
  const uint64_t now = registry.stops("/f");
  // A count taken after the stop is current, so the phase and port are accepted.
  EXPECT_TRUE(registry.set_phase_since("/f", now, Phase::Starting, std::nullopt, 5000));
  EXPECT_EQ(registry.state("/f").phase, Phase::Starting);
  EXPECT_EQ(registry.state("/f").port, 5000);
  registry.release_present("/f");
  registry.set_phase("/f", Phase::Installing);
  // After the claim is released, a claim made while the folder is Installing still answers Busy.
  EXPECT_EQ(registry.claim_present("/f", now).claim, Registry::Claim::Busy);
}

}  // namespace
}  // namespace vuro::local
