// Child processes are started by argument vector, detached and reaped: checked
// with a fake xdg-open placed first on PATH that records what it was given.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/process.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for_file(const fs::path& p, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A private folder holding a fake xdg-open, put first on PATH for the test.
class FakeOpener : public ::testing::Test {
 protected:
  // Declared first so it goes last, after whatever the test left in it.
  vuro::test::TempDir temp_dir_{"vuro-process"};
  void SetUp() override {
    dir_ = temp_dir_.path();
    ASSERT_FALSE(dir_.empty());
    out_ = dir_ / "args";
    info_ = dir_ / "info";
    // Records each argument NUL-terminated, then its pid, process group, stdin
    // and open descriptors; files are renamed into place so a reader never sees half.
    std::ofstream script(dir_ / "xdg-open");
    script << "#!/bin/sh\n"
           << "cd '" << dir_.string() << "'\n"
           << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > args.tmp\n"
           << "set -- $(cat /proc/$$/stat)\n"
           << "{ echo \"pid=$1\"; echo \"pgrp=$5\"; echo \"stdin=$(readlink /proc/$$/fd/0)\";"
           << " echo \"fds=$(ls /proc/$$/fd | tr '\\n' ' ')\"; } > info.tmp\n"
           << "mv info.tmp info\n"
           << "mv args.tmp args\n";
    script.close();
    ::chmod((dir_ / "xdg-open").c_str(), 0755);
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  std::string info_value(const std::string& key) {
    std::istringstream in(slurp(info_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
  }

  fs::path dir_, out_, info_;
  std::string old_path_;
};

TEST_F(FakeOpener, TargetArrivesAsExactlyOneArgument) {
  const std::vector<std::string> targets = {
      "https://example.com/a%20b?q=1&r=2",
      "https://example.com/it's \"quoted\"; touch pwned; $(touch pwned2) `touch pwned3`",
      "/home/someone/My Decks/one;two",
      "mailto:someone@example.com",
  };
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    fs::remove(out_);
    ASSERT_TRUE(vuro::os::open_with_system(target).ok());
    ASSERT_TRUE(wait_for_file(out_));
    EXPECT_EQ(split_nul(slurp(out_)), std::vector<std::string>{target});
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned3"));
}

TEST_F(FakeOpener, ChildLeadsItsOwnGroupReadsNullAndIsReaped) {
  // A descriptor the program holds (like its instance lock) must not reach the child.
  // (Kept high above the few descriptors the shell uses for itself.)
  int opened = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(opened, 0);
  int held = ::fcntl(opened, F_DUPFD, 40);
  ::close(opened);
  ASSERT_GE(held, 40);
  ASSERT_TRUE(vuro::os::open_with_system("https://example.com/").ok());
  ASSERT_TRUE(wait_for_file(out_));
  ::close(held);

  const std::string pid = info_value("pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(info_value("pgrp"), pid);
  EXPECT_NE(info_value("pgrp"), std::to_string(::getpgrp()));
  EXPECT_EQ(info_value("stdin"), "/dev/null");
  std::istringstream fds(info_value("fds"));
  std::string fd;
  while (fds >> fd) EXPECT_NE(fd, std::to_string(held)) << "the child inherited descriptor " << held;

  // Reaped: the process entry (a zombie until waited for) disappears.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (fs::exists("/proc/" + pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "child " << pid << " was not reaped";
}

TEST_F(FakeOpener, MissingProgramIsAnError) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto r = vuro::os::open_with_system("https://example.com/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Couldn't start xdg-open: No such file or directory");

  auto s = vuro::os::spawn_detached({"/nonexistent/tool", "x"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "Couldn't start /nonexistent/tool: No such file or directory");
  EXPECT_FALSE(vuro::os::spawn_detached({}).ok());
}

TEST_F(FakeOpener, TargetThatLooksLikeAnOptionIsRefused) {
  auto r = vuro::os::open_with_system("--manual");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("Couldn't start xdg-open"), std::string::npos);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace

namespace {

TEST(RunAndWait, AnswersTheExitStatusOrWhyItCouldNotStart) {
  EXPECT_EQ(*vuro::os::run_and_wait({"true"}), 0);
  EXPECT_EQ(*vuro::os::run_and_wait({"false"}), 1);
  // The arguments reach the program as they are, with no shell in between.
  EXPECT_EQ(*vuro::os::run_and_wait({"test", "a b;c", "=", "a b;c"}), 0);
  auto missing = vuro::os::run_and_wait({"vuro-no-such-program-here"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message().rfind("Couldn't start vuro-no-such-program-here: ", 0), 0u) << missing.message();
}

}  // namespace
