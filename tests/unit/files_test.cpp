/*
 * Checks the helpers in os/files.hpp inside a fresh temporary folder. It covers atomic writes,
 * read limits, and how the data, cache and runtime folders are chosen from the XDG variables and
 * HOME. The write tests include concurrent writers and a concurrent stale-temporary sweep.
 * FilesTest saves four environment variables in SetUp and restores them in TearDown, so tests may
 * change them freely.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vuro::os::app_cache_dir;
using vuro::os::app_data_dir;
using vuro::os::read_file;
using vuro::os::runtime_dir;
using vuro::os::write_file_atomic;

namespace {

// A fresh folder under the system's temporary folder, removed afterwards; the
// environment variables the folder lookups read are restored too.
class FilesTest : public ::testing::Test {
 protected:
  // Declared first so it goes last, after whatever the test left in it.
  vuro::test::TempDir temp_dir_{"vuro-files"};
  // Records each variable, or its absence as nullopt, before any test can change it; only names
  // recorded here are restored.
  void SetUp() override {
    root_ = temp_dir_.path();
    ASSERT_FALSE(root_.empty());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME", "XDG_RUNTIME_DIR"}) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  // Puts back the saved value, or unsets the variable when it had none, so later tests see the
  // environment as it was.
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // The temporary ofstream closes at the end of the statement, so the file is complete before the
  // next line reads or changes it.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  // Keeps only the permission bits, so a regular file with mode 0100600 gives 0600. A failed stat
  // fails the test and leaves st zeroed, which gives 0.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The old text is longer than "new", so reading back exactly "new" proves the file was replaced,
// not overwritten in place. The chmod to 0644 shows that the final 0600 comes from the write
// itself.
TEST_F(FilesTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
  fs::path file = root_ / "settings.json";
  write(file, "old text that is longer than the new one");
  ::chmod(file.c_str(), 0644);

  ASSERT_TRUE(write_file_atomic(file, "new").ok());

  auto text = read_file(file);
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(*text, "new");
  // Only the target remains, so no temporary file was left behind.
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(mode_of(file), 0600u);
}

// Writers of one file at once (two programs on one data folder, two threads) each
// write through a temporary file of their own: every write lands whole.
TEST_F(FilesTest, WritersOfOneFileAtOnceNeverTakeEachOthersTemporaryFile) {
  // Each of four threads writes 1000 copies of its own letter ('a' to 'd') 150 times. A torn or
  // interleaved result would mix letters.
  const fs::path file = root_ / "settings.json";
  constexpr int kWriters = 4;
  constexpr int kWrites = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string text = std::string(1000, static_cast<char>('a' + w));
      for (int i = 0; i < kWrites; ++i) {
        if (!write_file_atomic(file, text).ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string last = *read_file(file);
  ASSERT_EQ(last.size(), 1000u);
  // The last write must be entirely one writer's letter, so it is compared with its own first byte
  // repeated.
  EXPECT_EQ(last, std::string(1000, last[0])) << "a torn file";
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});
}

// What a crashed write left goes; the temporary file of a write under way in
// this process never does, however the two meet.
TEST_F(FilesTest, StaleTemporariesGoButNoWriteUnderWayLosesItsFile) {
  const fs::path file = root_ / "settings.json";
  // This file exists before any write and is named like a temporary of settings.json; it must be
  // the only path the sweep ever removes.
  write(root_ / "settings.json.tmp-St4le1", "torn");
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<fs::path> removed;
  // Sweeps in a tight loop for as long as the writers run, so sweeps overlap writes at every
  // stage. Only this thread touches removed until the join.
  std::thread remover([&] {
    while (writing) {
      for (auto& path : vuro::os::remove_stale_temporaries(root_, {"settings.json"})) removed.push_back(path);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!write_file_atomic(file, "{}").ok()) ++failures;
      }
    });
  }
  for (auto& t : writers) t.join();
  writing = false;
  remover.join();
  // A failed write here means the sweep deleted a temporary file that a write was still using.
  EXPECT_EQ(failures.load(), 0) << "a write lost its temporary file";
  EXPECT_EQ(removed, std::vector<fs::path>{root_ / "settings.json.tmp-St4le1"});
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, FailedWriteGivesTheReasonAloneAndThePathOnlyToTheLogAndLeavesNoTemporary) {
  // Tests run as root, so permissions cannot make a folder unwritable: a parent
  // that is a regular file, and a target that is a folder with something in it, fail instead.
  write(root_ / "plain-file", "x");
  // A directory that holds something cannot be replaced by renaming a file onto it.
  fs::create_directories(root_ / "meta.json" / "occupied");

  struct Case {
    fs::path target;
    std::string message;
  } cases[] = {
      {root_ / "plain-file" / "settings.json", "Not a directory."},
      {root_ / "meta.json", "Is a directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto written = write_file_atomic(c.target, "new");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.message(), c.message);
    // message() holds only the reason, while log_text() must also name the target path.
    EXPECT_NE(written.error().log_text().find(c.target.string()), std::string::npos) << written.error().log_text();
  }
  // Neither failure leaves a temporary file beside the two prepared entries.
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"meta.json", "plain-file"}));
}

TEST_F(FilesTest, ReadFileReadsOnlyRegularFilesUpToTheLimit) {
  write(root_ / "settings.json", "{}");
  write(root_ / "big.json", std::string(101, ' '));
  // Opening a FIFO for reading would block until a writer appears, so it must be refused without
  // being opened.
  ASSERT_EQ(::mkfifo((root_ / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "zero.json");
  fs::create_symlink(root_ / "settings.json", root_ / "link.json");
  fs::create_directory(root_ / "folder.json");

  struct Case {
    std::string name;
    vuro::os::Links links;
    std::string message;  // empty: reads "{}"
  } cases[] = {
      {"settings.json", vuro::os::Links::refuse, ""},
      {"link.json", vuro::os::Links::follow, ""},
      {"link.json", vuro::os::Links::refuse, "It is a symbolic link."},
      {"absent.json", vuro::os::Links::follow, "No such file or directory."},
      {"fifo.json", vuro::os::Links::follow, "It isn't a regular file."},  // must not wait for a writer
      {"zero.json", vuro::os::Links::follow, "It isn't a regular file."},
      {"folder.json", vuro::os::Links::follow, "It isn't a regular file."},
      {"big.json", vuro::os::Links::follow, "It is larger than 100 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = read_file(root_ / c.name, 100, c.links);
    if (c.message.empty()) {
      ASSERT_TRUE(text.ok()) << text.message();
      EXPECT_EQ(*text, "{}");
      continue;
    }
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.message(), c.message);
    // The log text always has the form "Couldn't read <path>: <reason>".
    EXPECT_EQ(text.error().log_text(), "Couldn't read " + (root_ / c.name).string() + ": " + c.message);
  }
  // The limit allows equality: the 101-byte file is refused at limit 100 but read at limit 101.
  EXPECT_TRUE(read_file(root_ / "big.json", 101).ok());
}

TEST_F(FilesTest, AppDataDirHonoursXdgDataHomeAndIsPrivate) {
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  auto dir = app_data_dir("io.ombri.vuro");
  ASSERT_TRUE(dir.ok()) << dir.message();
  EXPECT_EQ(*dir, root_ / "data" / "io.ombri.vuro");
  EXPECT_EQ(mode_of(*dir), 0700u);

  // An existing folder that others can read is closed again.
  ::chmod(dir->c_str(), 0755);
  // A second call on an existing folder tightens 0755 back to 0700 instead of only checking it.
  ASSERT_TRUE(app_data_dir("io.ombri.vuro").ok());
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST_F(FilesTest, AppDataDirIgnoresARelativeXdgDataHome) {
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  auto dir = app_data_dir("io.ombri.vuro");
  ASSERT_TRUE(dir.ok()) << dir.message();
  // A relative XDG_DATA_HOME is skipped, so the folder falls back to HOME/.local/share, and the
  // .local folder is also created with mode 0700.
  EXPECT_EQ(*dir, root_ / "home" / ".local" / "share" / "io.ombri.vuro");
  EXPECT_EQ(mode_of(root_ / "home" / ".local"), 0700u);
}

TEST_F(FilesTest, AppDataDirRefusesAFolderItCannotKeepPrivate) {
  ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
  write(root_ / "as-file", "x");
  fs::create_directory(root_ / "foreign");
  // chown succeeds only for root; the result decides whether the foreign-owner case can run.
  bool can_chown = ::chown((root_ / "foreign").c_str(), 4242, 4242) == 0;

  struct Case {
    std::string identifier;
    std::string reason;
  } cases[] = {
      {"as-file", "is not a folder."},
      {"foreign", "belongs to another user."},
  };
  for (const auto& c : cases) {
    if (c.identifier == "foreign" && !can_chown) continue;  // only root can hand a folder to another user
    SCOPED_TRACE(c.identifier);
    auto dir = app_data_dir(c.identifier);
    ASSERT_FALSE(dir.ok());
    // The refusal names the data folder's purpose, the full path and the reason.
    EXPECT_EQ(dir.message(), "Couldn't find a private folder for Ombri Vuro's data: " +
                                 (root_ / c.identifier).string() + " " + c.reason);
  }
}

TEST_F(FilesTest, AppCacheDirHonoursAnAbsoluteXdgCacheHomeElseHomeAndIsPrivate) {
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  write(root_ / "as-file", "x");
  struct Case {
    std::string xdg_cache_home;  // empty: unset
    fs::path expected;           // empty: refused with `message`
    std::string message;
  } cases[] = {
      {(root_ / "cache").string(), root_ / "cache" / "io.ombri.vuro", ""},
      {"", root_ / "home" / ".cache" / "io.ombri.vuro", ""},
      {"relative/cache", root_ / "home" / ".cache" / "io.ombri.vuro", ""},
      {(root_ / "as-file").string(), {},
       "Couldn't find a private folder for Ombri Vuro's cache: couldn't create " +
           (root_ / "as-file" / "io.ombri.vuro").string() + " (Not a directory)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg_cache_home);
    // An empty xdg_cache_home means the variable is unset, which makes the call fall back to
    // HOME/.cache, just as the relative value does.
    if (c.xdg_cache_home.empty()) ::unsetenv("XDG_CACHE_HOME");
    else ::setenv("XDG_CACHE_HOME", c.xdg_cache_home.c_str(), 1);
    auto dir = app_cache_dir("io.ombri.vuro");
    if (c.expected.empty()) {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.message(), c.message);
      continue;
    }
    ASSERT_TRUE(dir.ok()) << dir.message();
    EXPECT_EQ(*dir, c.expected);
    EXPECT_EQ(mode_of(*dir), 0700u);
  }
}

TEST_F(FilesTest, RuntimeDirUsesAPrivateXdgRuntimeDirElseTheDataFolder) {
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  fs::create_directory(root_ / "run-private");
  ::chmod((root_ / "run-private").c_str(), 0700);
  fs::create_directory(root_ / "run-shared");
  ::chmod((root_ / "run-shared").c_str(), 0777);

  ::setenv("XDG_RUNTIME_DIR", (root_ / "run-private").c_str(), 1);
  // A runtime folder with mode 0700 is used directly, with the identifier appended.
  auto dir = runtime_dir("io.ombri.vuro");
  ASSERT_TRUE(dir.ok()) << dir.message();
  EXPECT_EQ(*dir, root_ / "run-private" / "io.ombri.vuro");
  EXPECT_EQ(mode_of(*dir), 0700u);

  ::setenv("XDG_RUNTIME_DIR", (root_ / "run-shared").c_str(), 1);
  // A runtime folder that everyone can write to (0777) is rejected, and the fallback is a "run"
  // folder inside the app's data folder.
  dir = runtime_dir("io.ombri.vuro");
  ASSERT_TRUE(dir.ok()) << dir.message();
  EXPECT_EQ(*dir, root_ / "data" / "io.ombri.vuro" / "run");
  EXPECT_EQ(mode_of(*dir), 0700u);
}

}  // namespace
