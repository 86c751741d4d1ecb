/*
 * Covers the settings file format and the store that keeps it. parse_settings either accepts a
 * whole object leniently or rejects it entirely, and settings_to_json writes every key.
 * read_patch_arg decodes the settings_set argument or gives a precise refusal, while apply_patch
 * and allowed_ports filter the local AI ports. The SettingsStore tests go through load, update,
 * apply, update_soon, flush and the store's destruction, each time comparing what sits in memory
 * with what settings.json holds. This includes failed saves, files that are not settings at all,
 * and delayed saves whose timers are collected through set_schedule and run when the test chooses.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/files.hpp"
#include "shell/settings.hpp"
#include "shell/shortcuts.hpp"
#include "support/folder_out_of_reach.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vuro::shell;

namespace {

// Starts from the defaults and applies one edit, so each case states only what differs from them.
Settings with(std::function<void(Settings&)> edit) {
  Settings s;
  edit(s);
  return s;
}

TEST(SettingsFile, ReadsLenientlyAndFailsWhole) {
  const Settings defaults;
  struct Case {
    std::string text;
    std::optional<Settings> expected;  // nullopt: the file fails as a whole
  } cases[] = {
      {"{}", defaults},
      {" \r\n\t{\"shortcutsEnabled\":true}\n ", with([](Settings& s) { s.shortcutsEnabled = true; })},
      {R"({"shortcuts":{"next":"Ctrl+Alt+N"}})", with([](Settings& s) { s.shortcuts.next = "Ctrl+Alt+N"; })},
      {R"({"extra":1,"ShortcutsEnabled":true,"shortcuts":{"more":2},"localAiPorts":[9000,0,9000],
           "recent":[{"url":"https://ombri.io/@a/b","title":"B","at":5,"seen":true}]})",
       with([](Settings& s) {
         // The unknown keys ("extra", the wrongly cased "ShortcutsEnabled", "more" and "seen") are
         // ignored, while ports stay exactly as given, including 0 and the duplicate; filtering
         // happens only later.
         s.localAiPorts = {9000, 0, 9000};
         s.recent = {{"https://ombri.io/@a/b", "B", 5}};
       })},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"{} x", std::nullopt},
      {"{\"shortcutsEnabled\":true}\f", std::nullopt},
      {std::string("{\"shortcutsEnabled\":true}\0garbage", 31), std::nullopt},
      {std::string("{\"shortcutsEnabled\":true}\n\0", 27), std::nullopt},
      {"\xEF\xBB\xBF{\"shortcutsEnabled\":true}", std::nullopt},
      {R"({"shortcutsEnabled":true,"shortcutsEnabled":false})", std::nullopt},
      {R"({"shortcuts":{"next":"A","next":"B"}})", std::nullopt},
      {R"({"shortcutsEnabled":null})", std::nullopt},
      {R"({"shortcuts":{"prev":null}})", std::nullopt},
      {R"({"recent":null})", std::nullopt},
      {R"({"recent":[{"url":"u","at":1}]})", std::nullopt},
      {R"({"recent":[{"url":"u","title":"t","at":-1}]})", std::nullopt},
      {R"({"recent":[{"url":"u","title":"t","at":1.5}]})", std::nullopt},
      {R"({"localAiPorts":[65536]})", std::nullopt},
      {R"({"localAiPorts":[-1]})", std::nullopt},
      {R"({"localAiPorts":["9000"]})", std::nullopt},
  };
  // The failing cases show the rules. Only space, tab, CR and LF may surround the object, so a
  // form feed, a NUL, a BOM or trailing text fails the file. Duplicate keys, null values, an entry
  // without a title, a negative or fractional time, and a port outside 0–65535 or given as text
  // also fail it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_settings(c.text), c.expected);
  }
}

// A hand-edited or foreign settings.json may list any number of recent decks;
// every reader (the tray first) sees the list's own first entries only.
TEST(SettingsFile, ALongRecentListReadsAsItsFirstEntries) {
  // Entry i has time i, so the entries are told apart by their addresses d0, d1 and so on.
  auto entry = [](std::size_t i) {
    return json{{"url", "https://ombri.io/@a/d" + std::to_string(i)}, {"title", ""}, {"at", i}};
  };
  json many = json::array();
  for (std::size_t i = 0; i < 1000; ++i) many.push_back(entry(i));
  auto read = parse_settings(json{{"recent", many}}.dump());
  ASSERT_TRUE(read);
  // The entries kept are the first RECENT_MAX in file order, not the newest by time.
  ASSERT_EQ(read->recent.size(), RECENT_MAX);
  EXPECT_EQ(read->recent.front().url, "https://ombri.io/@a/d0");
  EXPECT_EQ(read->recent.back().url, "https://ombri.io/@a/d" + std::to_string(RECENT_MAX - 1));

  // An ill-formed entry past the cap still fails the file, as before.
  many.push_back(json{{"url", "u"}});
  // The entry without title or time sits beyond the cap, yet the file still fails, so every entry
  // is checked before the cut.
  EXPECT_FALSE(parse_settings(json{{"recent", many}}.dump()));
}

TEST(SettingsFile, WritesEveryKeyPrettyInDeclarationOrder) {
  // The defaults use two-space indentation, keys in declaration order and empty arrays, with no
  // final newline.
  EXPECT_EQ(settings_to_json(Settings{}),
            "{\n"
            "  \"shortcutsEnabled\": false,\n"
            "  \"shortcuts\": {\n"
            "    \"next\": \"Ctrl+Alt+Right\",\n"
            "    \"prev\": \"Ctrl+Alt+Left\",\n"
            "    \"blackout\": \"Ctrl+Alt+B\"\n"
            "  },\n"
            "  \"recent\": [],\n"
            "  \"localAiPorts\": []\n"
            "}");

  Settings s = with([](Settings& s) {
    s.shortcutsEnabled = true;
    // The title holds a quote, a newline and a backslash, all of which must be escaped. The time
    // exceeds 32 bits, so it checks that the full value is written.
    s.recent = {{"https://ombri.io/talk", "Café \"Q\"\n\\", 1700000000123}};
    s.localAiPorts = {9000};
  });
  const std::string text = settings_to_json(s);
  // The searched text fixes the layout of one list entry, nested at four and six spaces.
  EXPECT_NE(text.find("    {\n      \"url\": \"https://ombri.io/talk\",\n      \"title\": \"Café \\\"Q\\\"\\n\\\\\",\n"
                      "      \"at\": 1700000000123\n    }"),
            std::string::npos)
      << text;
  // Whatever is written must parse back to the same settings.
  EXPECT_EQ(parse_settings(text), s);
}

TEST(Patch, DecodesArgumentOrNamesTheFault) {
  // Every refusal begins with this prefix, naming both the argument and the command.
  const std::string prefix = "invalid args `patch` for command `settings_set`: ";
  struct Case {
    std::optional<std::string> payload;  // nullopt: a raw bytes payload
    std::string error;                   // empty: decoded into `expected`
    Patch expected = {};
  } cases[] = {
      {R"({"patch":{}})", ""},
      {R"({"patch":{"shortcutsEnabled":null,"shortcuts":null,"unknown":[1]}})", ""},
      {R"({"patch":{"shortcutsEnabled":true,"launchAtLogin":false,"localAiPorts":[0,65535]}})", "",
       Patch{true, std::nullopt, false, std::vector<uint16_t>{0, 65535}}},
      {R"({"patch":{"shortcuts":{"next":"Ctrl+Alt+N"}}})", "",
       Patch{std::nullopt, Shortcuts{"Ctrl+Alt+N", "Ctrl+Alt+Left", "Ctrl+Alt+B"}, std::nullopt, std::nullopt}},
      {R"({"patch":null})", prefix + "invalid type: null, expected struct Patch"},
      {R"({"patch":"shortcutsEnabled"})", prefix + "invalid type: string \"shortcutsEnabled\", expected struct Patch"},
      {R"({"patch":{"localAiPorts":[70000]}})",
       prefix + "localAiPorts[0]: invalid value: integer `70000`, expected u16"},
      {R"({"patch":{"localAiPorts":[80,-1]}})", prefix + "localAiPorts[1]: invalid value: integer `-1`, expected u16"},
      {R"({"patch":{"localAiPorts":[8.5]}})",
       prefix + "localAiPorts[0]: invalid type: floating point `8.5`, expected u16"},
      {R"({"patch":{"localAiPorts":9000}})", prefix + "localAiPorts: invalid type: integer `9000`, expected a sequence"},
      {R"({"patch":{"shortcutsEnabled":"yes"}})",
       prefix + "shortcutsEnabled: invalid type: string \"yes\", expected a boolean"},
      {R"({"patch":{"shortcuts":{"prev":3}}})", prefix + "shortcuts.prev: invalid type: integer `3`, expected a string"},
      {R"({"patch":{"shortcuts":[]}})", prefix + "shortcuts: invalid type: sequence, expected struct Shortcuts"},
      {R"({})", prefix + "command settings_set missing required key patch"},
      {std::nullopt, prefix + "command settings_set expected a value for key patch but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.value_or("<bytes>"));
    std::optional<json> payload;
    if (c.payload) payload = json::parse(*c.payload);
    // A null pointer is how a bytes payload reaches read_patch_arg; otherwise it gets the parsed
    // JSON.
    auto patch = read_patch_arg(payload ? &*payload : nullptr);
    // An empty expected error marks a case that must decode; a null member or an unknown key
    // decodes as absent, and partial shortcuts fill in the other two defaults.
    if (c.error.empty()) {
      ASSERT_TRUE(patch.ok()) << patch.message();
      EXPECT_EQ(*patch, c.expected);
    } else {
      ASSERT_FALSE(patch.ok());
      EXPECT_EQ(patch.message(), c.error);
    }
  }
}

// A refusal quotes what the page sent as it is when short, and cut in the middle,
// between characters, when long: the sentence stays short whatever was sent.
TEST(Patch, RefusalsQuoteALongValueCutInTheMiddle) {
  const std::string prefix = "invalid args `patch` for command `settings_set`: ";
  // Repeats a piece n times, to build the long values.
  auto times = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // a60k and e60k are both 60000 bytes, but e60k is only 30000 characters, so the cut below is
  // shown to count characters.
  const std::string x80 = times("x", 80), a60k = times("a", 60000), e60k = times("\u00e9", 30000);
  struct Case {
    std::string patch;     // the "patch" argument's JSON text
    std::string refusal;   // what the refusal quotes after the prefix
  } cases[] = {
      {R"({"shortcutsEnabled":")" + x80 + R"("})",
       "shortcutsEnabled: invalid type: string \"" + x80 + "\", expected a boolean"},
      {R"({"shortcutsEnabled":")" + a60k + R"("})",
       "shortcutsEnabled: invalid type: string \"" + times("a", 40) + "\u2026" + times("a", 39) +
           "\", expected a boolean"},
      {"\"" + e60k + "\"",
       "invalid type: string \"" + times("\u00e9", 40) + "\u2026" + times("\u00e9", 39) + "\", expected struct Patch"},
      {R"({"localAiPorts":[80,")" + a60k + R"("]})",
       "localAiPorts[1]: invalid type: string \"" + times("a", 40) + "\u2026" + times("a", 39) + "\", expected u16"},
  };
  for (const auto& c : cases) {
    // Only the first 60 bytes of the patch go into the trace, keeping failure output short.
    SCOPED_TRACE(c.patch.substr(0, 60));
    // Each case's text becomes the value of "patch", just as the page sends it.
    const json payload = json::parse(R"({"patch":)" + c.patch + "}");
    auto patch = read_patch_arg(&payload);
    ASSERT_FALSE(patch.ok());
    EXPECT_EQ(patch.message(), prefix + c.refusal);
  }
  // A refused shortcut is quoted the same way, its controls escaped after the cut.
  EXPECT_EQ(shortcut_echo("Ctrl+" + x80), "Ctrl+" + times("x", 35) + "\u2026" + times("x", 39));
  // The cut keeps 80 raw characters and escapes controls afterwards. "Ctrl+" plus U+202E is six
  // characters, then 34 "a", the ellipsis, 38 "a" and the newline, which makes 80 before escaping.
  EXPECT_EQ(shortcut_echo("Ctrl+\u202e" + a60k + "\n"), "Ctrl+\\u202E" + times("a", 34) + "\u2026" + times("a", 38) + "\\n");
}

TEST(Patch, StoresFilteredPortsAndLeavesTheRestAlone) {
  const Recent deck{"https://ombri.io/a", "A", 1};
  struct Case {
    std::vector<uint16_t> given, stored;
  } cases[] = {
      {{0, 8080, 9000, 9000, 1, 2, 3, 4, 5, 6, 7, 8}, {9000, 1, 2, 3, 4, 5, 6, 7}},
      {{}, {}},
      {{11434}, {}},
      {{1234, 5000, 0, 5000}, {5000}},
  };
  // Zero, the built-in ports 11434, 1234 and 8080, and duplicates are dropped, then eight ports
  // are kept. From the first case, 0, 8080 and the second 9000 go, leaving 9000 and 1 to 7, while
  // 8 is cut.
  for (const auto& c : cases) {
    Settings s = with([&](Settings& s) {
      s.recent = {deck};
      s.localAiPorts = {4000};
    });
    // Settings has no launchAtLogin member, so here the patch changes only the ports, leaving
    // recent and shortcutsEnabled alone.
    apply_patch(s, Patch{std::nullopt, std::nullopt, true, c.given});
    EXPECT_EQ(s.localAiPorts, c.stored);
    EXPECT_EQ(s.recent, std::vector<Recent>{deck});
    EXPECT_FALSE(s.shortcutsEnabled);
  }

  // An absent member changes nothing; shortcuts replace all three texts.
  Settings s = with([](Settings& s) { s.localAiPorts = {4000}; });
  // The patch has no ports, so the stored {4000} survives.
  apply_patch(s, Patch{true, Shortcuts{"Ctrl+Alt+N", "Ctrl+Alt+P", "Ctrl+Alt+K"}, std::nullopt, std::nullopt});
  EXPECT_TRUE(s.shortcutsEnabled);
  EXPECT_EQ(s.shortcuts, (Shortcuts{"Ctrl+Alt+N", "Ctrl+Alt+P", "Ctrl+Alt+K"}));
  EXPECT_EQ(s.localAiPorts, std::vector<uint16_t>{4000});
}

TEST(SettingsView, ListsBuiltInPortsFirstInCompactJson) {
  Settings s = with([](Settings& s) { s.localAiPorts = {0, 8080, 9000, 9000}; });
  // The view is compact JSON. The built-in ports come first, then the stored ones filtered (0 and
  // the duplicate 9000 dropped), and launchAtLogin comes from the argument rather than the
  // settings.
  EXPECT_EQ(settings_view_json(s, true, "1.2.3"),
            R"({"shortcutsEnabled":false,"shortcuts":{"next":"Ctrl+Alt+Right","prev":"Ctrl+Alt+Left",)"
            R"("blackout":"Ctrl+Alt+B"},"launchAtLogin":true,"localAiPorts":[11434,1234,8080,9000],)"
            R"("version":"1.2.3","platform":"linux"})");
  // An empty version argument is replaced by a fixed value.
  EXPECT_EQ(settings_view(Settings{}, false, "").version, "0.3.1");
  // Only the first eight stored entries count.
  EXPECT_EQ(allowed_ports({5, 5, 5, 5, 5, 5, 5, 5, 6}), (std::vector<uint16_t>{11434, 1234, 8080, 5}));
}

// A store over settings.json in a fresh private folder.
class SettingsStoreTest : public ::testing::Test {
 protected:
  // Declared first so it goes last, after whatever the test left in it.
  vuro::test::TempDir temp_dir_{"vuro-settings"};
  void SetUp() override {
    dir_ = temp_dir_.path();
    ASSERT_FALSE(dir_.empty());
    file_ = dir_ / "settings.json";
  }
  std::string on_disk() const { return vuro::os::read_file(file_).ok() ? *vuro::os::read_file(file_) : "<none>"; }

  fs::path dir_, file_;
  SettingsStore store_;
};

TEST_F(SettingsStoreTest, ChangesAreDroppedUntilLoaded) {
  // Before load the store answers ok yet keeps nothing, leaving its current settings at the
  // defaults.
  ASSERT_TRUE(store_.update([](Settings& s) { s.shortcutsEnabled = true; }).ok());
  EXPECT_EQ(store_.current(), Settings{});
  EXPECT_FALSE(store_.loaded());
}

TEST_F(SettingsStoreTest, LoadNeverWritesAndTheFirstChangeSavesEverything) {
  // Loading a missing file gives the defaults and creates nothing on disk.
  store_.load(file_);
  EXPECT_TRUE(store_.loaded());
  EXPECT_EQ(store_.current(), Settings{});
  EXPECT_FALSE(fs::exists(file_));

  // The first change writes the whole settings, not just the changed member.
  ASSERT_TRUE(store_.update([](Settings& s) { s.localAiPorts = {9000}; }).ok());
  EXPECT_EQ(on_disk(), settings_to_json(store_.current()));
  // Only settings.json remains in the folder, so the write leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "a temporary file is left";

  // A second store reading the same file sees the saved port.
  SettingsStore again;
  again.load(file_);
  EXPECT_EQ(again.current().localAiPorts, std::vector<uint16_t>{9000});
}

TEST_F(SettingsStoreTest, ABadFileReadsAsDefaultsAndStaysUntilTheNextSave) {
  // The null recent list fails the whole file, so shortcutsEnabled: true is ignored too.
  std::ofstream(file_) << R"({"shortcutsEnabled":true,"recent":null})";
  store_.load(file_);
  EXPECT_EQ(store_.current(), Settings{});
  // Loading a bad file leaves it untouched on disk.
  EXPECT_EQ(on_disk(), R"({"shortcutsEnabled":true,"recent":null})");

  // The next save writes only the new change over the defaults; the unusable text moves to
  // settings.json.invalid.
  ASSERT_TRUE(store_.update([](Settings& s) { s.shortcuts.next = "Ctrl+Alt+N"; }).ok());
  EXPECT_EQ(*parse_settings(on_disk()), with([](Settings& s) { s.shortcuts.next = "Ctrl+Alt+N"; }));
  // The text that could not be used is kept beside it, not lost.
  EXPECT_EQ(*vuro::os::read_file(dir_ / "settings.json.invalid"), R"({"shortcutsEnabled":true,"recent":null})");
}

TEST_F(SettingsStoreTest, WhatIsNoSettingsFileLoadsTheDefaultsWithALogLineAndNeverWaits) {
  // The cases are a FIFO, whose reading open would block until a writer appears, and a link to an
  // endless device. The rest are a regular file two bytes over MAX_SETTINGS_BYTES and a file with
  // a NUL after the object.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string logged;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "It isn't a regular file."},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "It isn't a regular file."},
      {"huge", [](const fs::path& p) { std::ofstream(p) << "{}" << std::string(MAX_SETTINGS_BYTES, ' '); },
       "It is larger than"},
      {"nul", [](const fs::path& p) { std::ofstream(p) << std::string("{\"shortcutsEnabled\":true}\0x", 28); },
       "isn't valid settings."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / (c.name + "-settings.json");
    c.make(file);
    SettingsStore store;
    testing::internal::CaptureStderr();
    // Loading runs on another thread so that a hang fails the test after ten seconds instead of
    // blocking it forever.
    auto loading = std::async(std::launch::async, [&] { store.load(file); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Give the blocked open its writer so the test ends, then fail.
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      // This waits only after a writer has been opened, so a load blocked on the FIFO can end.
      loading.wait();
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "loading waited on " << file;
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(store.current(), Settings{});
    // Every case must log the default-settings line together with its own reason.
    EXPECT_TRUE(log.starts_with("[deck] using the default settings: ")) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

TEST_F(SettingsStoreTest, AFailedSaveIsReportedKeptInMemoryAndWrittenByTheNextSave) {
  // The folder of settings.json is a regular file at first, so the save fails.
  fs::path folder = dir_ / "data";
  // A regular file takes the folder's place, so writing settings.json beneath it fails.
  std::ofstream(folder) << "not a folder";
  fs::path file = folder / "settings.json";
  // Nothing can be read there, so load gives the defaults.
  store_.load(file);

  testing::internal::CaptureStderr();
  // The failed save returns an error but keeps the change in memory.
  auto saved = store_.update([](Settings& s) { s.shortcutsEnabled = true; });
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(saved.ok());
  // The page reads the reason; only the local log names the file.
  EXPECT_EQ(save_failed_sentence(saved.error()), "Couldn't save your settings: Not a directory.");
  // The local log names the full path and writes one line, while the page's sentence above leaves
  // the path out.
  EXPECT_EQ(log, "[deck] could not save settings: Couldn't write " + file.string() + ": Not a directory.\n");
  EXPECT_TRUE(store_.current().shortcutsEnabled);

  // Replacing the file with a real folder lets the next save succeed, and it writes both changes
  // because the store saves everything it holds.
  fs::remove(folder);
  fs::create_directory(folder);
  ASSERT_TRUE(store_.update([](Settings& s) { s.localAiPorts = {9000}; }).ok());
  auto written = parse_settings(*vuro::os::read_file(file));
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->shortcutsEnabled);
  EXPECT_EQ(written->localAiPorts, std::vector<uint16_t>{9000});
}

// settings_set's way: a save that fails undoes in memory what its own change made,
// back to what settings.json holds, and never what a later change made, nor what a
// save of its own already wrote.
TEST_F(SettingsStoreTest, AFailedApplyUndoesItsOwnChangeAndNoLaterOne) {
  // Builds a change that sets the ports to the given list.
  const auto ports = [](std::vector<uint16_t> p) { return [p](Settings& s) { s.localAiPorts = p; }; };
  const auto enabled = [](Settings& s) { s.shortcutsEnabled = true; };
  using Change = std::function<void(Settings&)>;
  struct Case {
    const char* name;
    Change first;
    Change second;
    bool second_fails;  // the disk is still out of reach when the second save runs
    Settings memory;    // after both saves ran; also what settings.json holds when the second succeeded
  } cases[] = {
      {"a later change of another member stays", ports({9000}), enabled, false,
       with([](Settings& s) { s.shortcutsEnabled = true; s.localAiPorts = {1}; })},
      {"a later change of the same member stays", ports({9000}), ports({9001}), false,
       with([](Settings& s) { s.localAiPorts = {9001}; })},
      {"both failed: back to the file", ports({9000}), ports({9001}), true,
       with([](Settings& s) { s.localAiPorts = {1}; })},
      {"both failed, two members", ports({9000}), enabled, true, with([](Settings& s) { s.localAiPorts = {1}; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vuro::test::TempDir dir("vuro-settings-undo");
    const fs::path file = dir.path() / "data" / "settings.json";
    fs::create_directories(file.parent_path());
    SettingsStore store;
    store.load(file);
    // apply changes memory and returns the save, and calling it at once writes ports {1} as the
    // baseline on disk.
    ASSERT_TRUE(store.apply(ports({1}))().ok());

    // Both changes are in memory now; neither is saved until its returned save runs.
    auto first = store.apply(c.first);
    auto second = store.apply(c.second);
    // Kept in an optional so the folder can be brought back in the middle of a case.
    std::optional<vuro::test::FolderOutOfReach> away(std::in_place, file.parent_path());
    testing::internal::CaptureStderr();
    auto saved = first();
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(save_failed_sentence(saved.error()), "Couldn't save your settings: Not a directory.");
    // In the success cases the folder returns before the second save, which then writes both
    // changes.
    if (!c.second_fails) away.reset();
    EXPECT_EQ(second().ok(), !c.second_fails);
    (void)testing::internal::GetCapturedStderr();
    // The folder must be back before the file is read below.
    away.reset();
    EXPECT_EQ(store.current(), c.memory);
    auto written = parse_settings(*vuro::os::read_file(file));
    ASSERT_TRUE(written);
    // When the second save failed too, the file still holds the baseline ports {1}.
    EXPECT_EQ(*written, c.second_fails ? with([](Settings& s) { s.localAiPorts = {1}; }) : c.memory);
  }

  // A change already on disk through a later save's write stays when a save of its own fails.
  store_.load(file_);
  // The change is in memory but not yet saved by its own call.
  auto early = store_.apply(ports({9000}));
  // This save writes the whole settings, including ports {9000} from the earlier change.
  ASSERT_TRUE(store_.apply(enabled)().ok());
  {
    vuro::test::FolderOutOfReach away(dir_);
    // The disk already holds this change, so its own save answers ok even with the folder out of
    // reach.
    EXPECT_TRUE(early().ok()) << "written already";
  }
  EXPECT_EQ(store_.current().localAiPorts, std::vector<uint16_t>{9000});
}

// A page may change its title hundreds of times a second: such changes are in
// memory at once and on disk at most once per gap, the last one always.
TEST_F(SettingsStoreTest, SoonChangesAreSavedOncePerGapAndTheLastOneLandsAlsoAtTheEnd) {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  // Each n gives a one-entry list whose title is "Slide n".
  auto titled = [](int n) {
    return [n](Settings& s) { s.recent = {{"https://decks.ombri.test/@ana/intro/", "Slide " + std::to_string(n), 1}}; };
  };
  auto title_on_disk = [&] {
    auto read = parse_settings(on_disk());
    return read && !read->recent.empty() ? read->recent[0].title : std::string("<none>");
  };
  {
    SettingsStore store;
    store.load(file_);
    // Delayed saves are collected rather than run, so each one runs only when called below.
    store.set_schedule([&](std::chrono::milliseconds delay, std::function<void()> fn) {
      timers.emplace_back(delay, std::move(fn));
    });
    // A thousand changes set a single timer, while memory already holds the last title.
    for (int n = 1; n <= 1000; ++n) store.update_soon(titled(n));
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, SAVE_GAP);
    EXPECT_EQ(store.current().recent[0].title, "Slide 1000");
    EXPECT_FALSE(fs::exists(file_));
    // Running the timer writes the newest change, not the first.
    timers[0].second();
    EXPECT_EQ(title_on_disk(), "Slide 1000");

    // A flush writes at once; the timer set meanwhile then finds nothing to write.
    store.update_soon(titled(1001));
    // The first timer has run, so a new change sets a second one.
    ASSERT_EQ(timers.size(), 2u);
    store.flush();
    EXPECT_EQ(title_on_disk(), "Slide 1001");
    // With the file gone, the second timer must find nothing pending and leave the disk alone.
    fs::remove(file_);
    timers[1].second();
    EXPECT_FALSE(fs::exists(file_));

    // This change is still pending when the store goes out of scope at the closing brace.
    store.update_soon(titled(1002));
    ASSERT_EQ(timers.size(), 3u);
  }
  // The store's end writes what it held back; its timer firing later touches nothing.
  EXPECT_EQ(title_on_disk(), "Slide 1002");
  fs::remove(file_);
  // The timer runs after its store is gone; the file staying absent shows it wrote nothing.
  timers[2].second();
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
