// Child processes of deck folders: argument vectors, environment, output lines,
// exit status, and stopping the whole process group and the helpers that left it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "local/children.hpp"
#include "support/own_program.hpp"

namespace vuro::local {
namespace {

using namespace std::chrono_literals;

// Collects a child's lines; waits for them from the test's thread. The sink
// shares what it collects, as a reader thread may deliver after the test ends.
struct Lines {
  struct Got {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Got> got = std::make_shared<Got>();
  LineSink sink() {
    return [got = got](std::string_view line) {
      std::lock_guard lock(got->mu);
      got->lines.emplace_back(line);
    };
  }
  // Patient: a sanitized build on a busy machine can take seconds.
  std::vector<std::string> wait_for(size_t n) {
    return wait_until([n](const std::vector<std::string>& lines) { return lines.size() >= n; });
  }
  // Until a line that is the last the child writes has arrived.
  std::vector<std::string> wait_for_line(const std::string& last) {
    return wait_until([&last](const std::vector<std::string>& lines) {
      return std::find(lines.begin(), lines.end(), last) != lines.end();
    });
  }
  template <typename Done>
  std::vector<std::string> wait_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(got->mu);
        if (done(got->lines)) return got->lines;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(got->mu);
    return got->lines;
  }
};

RuntimeCommand command(std::string program, std::vector<std::string> args, std::optional<uint16_t> port = {}) {
  return RuntimeCommand{program, std::move(args), "/usr/bin:/bin", port};
}

bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

TEST(LocalChildren, OutputIsSplitIntoTheLinesALogKeeps) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"one\r\ntwo\r\r\n"}, {"one", "two"}},
      {{" \t \n", "  indented\n"}, {"  indented"}},
      {{"no final", " feed"}, {"no final feed"}},
      {{"bad \xff\xfe byte\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD byte"}},
      {{"\xE2\x80\x83\n", "x\n"}, {"x"}},  // an em space alone is white space
      {{"sp", "lit\nac", "ross\n"}, {"split", "across"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter splitter([&](std::string_view l) { got.emplace_back(l); });
    for (const auto& chunk : c.chunks) splitter.feed(chunk);
    splitter.finish();
    EXPECT_EQ(got, c.lines) << c.chunks[0];
  }
  std::vector<std::string> got;
  LineSplitter splitter([&](std::string_view l) { got.emplace_back(l); });
  splitter.feed(std::string(LineSplitter::kMaxLine * 2 + 5, 'a'));
  splitter.finish();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "aaaaa");
}

TEST(LocalChildren, ArgumentsReachTheProgramAsTheyAreWithTheChildsEnvironment) {
  Lines out;
  auto child = Child::start(command("/bin/echo", {"a; rm -rf x", "$HOME", "`id`"}), "/", out.sink());
  ASSERT_TRUE(child.ok()) << child.message();
  EXPECT_EQ(out.wait_for(1), std::vector<std::string>{"a; rm -rf x $HOME `id`"});

  Lines env;
  auto printed = Child::start(command("/usr/bin/env", {}, 4711), "/tmp", env.sink());
  ASSERT_TRUE(printed.ok());
  ASSERT_TRUE((*printed)->wait_for(5s));
  // The inherited variables come first, ours last: all of them, not just 8 lines.
  auto lines = env.wait_for_line("PORT=4711");
  for (const char* expected : {"PATH=/usr/bin:/bin", "BROWSER=none", "NO_COLOR=1", "FORCE_COLOR=0", "npm_config_yes=true",
                               "npm_config_fund=false", "npm_config_audit=false", "PORT=4711"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  EXPECT_EQ(child_environment(command("x", {})).size(), 7u) << "only development servers get PORT";
}

// The keeper is a small program of its own, never a copy of this one: found
// beside the program or where the install rules put it, and what it runs gets
// none of our descriptors beyond the three standard ones.
TEST(LocalChildren, TheKeeperIsItsOwnProgramAndHandsOnOnlyTheStandardDescriptors) {
  const std::string installed = "../libexec/ombri-vuro/ombri-vuro-keeper";
  // Where none is found, the sentence names both places and only the log's detail the full paths.
  struct Case {
    const char* program;
    std::string installed;
    std::vector<std::string> present;
    std::string found;  // the path, or "sentence | detail"
  } cases[] = {
      {"/opt/v/bin/ombri-vuro", installed,
       {"/opt/v/bin/ombri-vuro-keeper", "/opt/v/libexec/ombri-vuro/ombri-vuro-keeper"},
       "/opt/v/bin/ombri-vuro-keeper"},
      {"/opt/v/bin/ombri-vuro", installed, {"/opt/v/libexec/ombri-vuro/ombri-vuro-keeper"},
       "/opt/v/libexec/ombri-vuro/ombri-vuro-keeper"},
      {"/opt/v/bin/ombri-vuro", installed, {},
       "ombri-vuro-keeper is missing beside the program and at ../libexec/ombri-vuro/ombri-vuro-keeper from its "
       "folder. | ombri-vuro-keeper is in none of /opt/v/bin/ombri-vuro-keeper, "
       "/opt/v/libexec/ombri-vuro/ombri-vuro-keeper."},
      // A build without an installed layout looks beside the program only.
      {"/opt/v/ombri-vuro", "", {"/opt/v/"},
       "ombri-vuro-keeper is missing beside the program. | ombri-vuro-keeper is in none of "
       "/opt/v/ombri-vuro-keeper."},
      {"ombri-vuro", installed, {"ombri-vuro-keeper"},
       "ombri-vuro-keeper could not be looked for: the program's own path is unknown. | ombri-vuro"},
  };
  for (const auto& c : cases) {
    auto found = find_keeper(c.program, c.installed, [&](const std::filesystem::path& p) {
      return std::find(c.present.begin(), c.present.end(), p.string()) != c.present.end();
    });
    EXPECT_EQ(found ? found->string() : found.message() + " | " + found.error().detail, c.found) << c.program;
  }

  Lines fds;
  const int stray = ::dup(STDOUT_FILENO);  // open without close-on-exec, as some library's may be
  ASSERT_GE(stray, 0);
  // ls reads the shell's descriptors (its own listing's are its own). The program
  // then runs on, so its keeper is still there to be read until the test stops it.
  auto child = Child::start(command("/bin/sh", {"-c", "ls /proc/$$/fd; echo done; exec sleep 300"}), "/", fds.sink());
  ASSERT_TRUE(child.ok()) << child.message();
  EXPECT_EQ(fds.wait_for_line("done"), (std::vector<std::string>{"0", "1", "2", "done"}));
  ASSERT_TRUE((*child)->alive());
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string((*child)->pid()) + "/exe", ec).filename(),
            "ombri-vuro-keeper")
      << ec.message();
  ::close(stray);
  (*child)->stop(1s);
  EXPECT_FALSE((*child)->alive());
}

TEST(LocalChildren, ExitStatusAndStartFailuresReadAsSentences) {
  auto failing = Child::start(command("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}), "/", [](std::string_view) {});
  ASSERT_TRUE(failing.ok());
  auto status = (*failing)->wait_for(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe_exit(*status), "exit code: 3");
  EXPECT_EQ(describe_exit({static_cast<int>(0x80000003u), 0}), "exit code: 0x80000003");
  EXPECT_EQ(describe_exit({0, 9}), "signal: 9");

  auto missing = Child::start(command("/nonexistent/vuro-runtime", {"install"}), "/", [](std::string_view) {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "Couldn't start vuro-runtime install: No such file or directory");
}

TEST(LocalChildren, InputIsAPipeHeldOpenAndNeverWrittenUntilTheChildIsDropped) {
  // Like a dev server that ends once its input closes.
  Lines out;
  auto child = Child::start(command("/bin/sh", {"-c", "n=$(wc -c); echo \"input ended after $n bytes\""}), "/",
                            out.sink());
  ASSERT_TRUE(child.ok()) << child.message();
  EXPECT_FALSE((*child)->wait_for(500ms)) << "the program saw its input end at once";
  EXPECT_TRUE(out.wait_for(0).empty());
  child->reset();  // dropped, as a stopped server's record drops it
  EXPECT_EQ(out.wait_for(1), std::vector<std::string>{"input ended after 0 bytes"});
}

TEST(LocalChildren, StopEndsTheWholeGroupWithinItsBound) {
  // A program that ignores SIGTERM and leaves a grandchild behind.
  auto child = Child::start(command("/bin/sh", {"-c", "trap '' TERM; sleep 300 & sleep 300; wait"}), "/",
                            [](std::string_view) {});
  ASSERT_TRUE(child.ok());
  const pid_t group = (*child)->group();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE((*child)->alive());
  const auto started = std::chrono::steady_clock::now();
  (*child)->stop(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_FALSE((*child)->alive());
  for (int i = 0; i < 100 && !group_gone(group); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(group_gone(group)) << "a process of the group was left behind";
}

// A server run by a shell that does not hand over to it (`npm run dev` under
// dash): the shell ends at the stop's SIGTERM, and what it started keeps the
// stop's grace. One server closes in its own time and says so; one that ignores
// the signal is ended when the grace is over.
TEST(LocalChildren, WhatAShellEndedByAStopLeftKeepsTheStopsGrace) {
  struct Case {
    const char* server;
    std::chrono::milliseconds grace;
    bool says_closed;
  } cases[] = {
      {"trap 'sleep 0.2; echo server closed; exit 0' TERM; echo ready; while :; do sleep 1; done", 3s, true},
      {"trap '' TERM; echo ready; while :; do sleep 1; done", 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Lines out;
    auto child = Child::start(command("/bin/sh", {"-c", "/bin/sh -c \"$1\"; echo the shell ran on", "sh", c.server}),
                              "/", out.sink());
    ASSERT_TRUE(child.ok()) << child.message();
    ASSERT_EQ(out.wait_for_line("ready"), std::vector<std::string>{"ready"});
    const pid_t group = (*child)->group();
    (*child)->stop(c.grace);
    EXPECT_FALSE((*child)->alive());
    for (int i = 0; i < 100 && !group_gone(group); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(group_gone(group)) << "a process of the group was left behind";
    const auto lines = c.says_closed ? out.wait_for_line("server closed") : out.wait_for(1);
    // The shell may also say that a command of its own was terminated.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "server closed"), c.says_closed ? 1 : 0)
        << ::testing::PrintToString(lines);
  }
}

// A development server's helpers that leave its process group: one in a session
// of its own while its parent runs, and one double-forked into a session of its
// own (its parent gone at once, so it is handed to the keeper). Each prints its pid.
const char* const kEscapingHelpers =
    "setsid sh -c 'echo \"helper $$\"; exec sleep 300' & "
    "(setsid sh -c 'echo \"helper $$\"; exec sleep 300' &); "
    "wait";

std::vector<pid_t> helper_pids(const std::vector<std::string>& lines) {
  std::vector<pid_t> pids;
  for (const auto& line : lines) {
    if (line.starts_with("helper ")) pids.push_back(static_cast<pid_t>(std::stoi(line.substr(7))));
  }
  return pids;
}

// Ended: no such process, or one that only waits to be collected.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(stat), {});
  } catch (const std::ios_base::failure&) {
    return true;  // it went between the open and the read (ESRCH)
  }
  const size_t name_end = text.rfind(')');
  return name_end == std::string::npos || text.compare(name_end, 3, ") Z") == 0;
}

bool all_end_within(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::all_of(pids.begin(), pids.end(), ended)) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(LocalChildren, StopEndsTheHelpersThatLeftTheGroup) {
  Lines out;
  auto child = Child::start(command("/bin/sh", {"-c", kEscapingHelpers}), "/", out.sink());
  ASSERT_TRUE(child.ok()) << child.message();
  const auto pids = helper_pids(out.wait_for(2));
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_NE(::getpgid(pid), (*child)->group()) << "the helper left the group";
  EXPECT_FALSE(all_end_within(pids, 0ms));
  (*child)->stop(1s);
  EXPECT_FALSE((*child)->alive());
  EXPECT_TRUE(all_end_within(pids, 1s)) << "a helper outlived the stop";
}

// Run by the next test in a program of its own (never alone): starts the
// helpers, prints their pids, and waits to be killed.
TEST(LocalChildren, DISABLED_ProgramThatGetsKilledWhileHelpersRun) {
  if (std::getenv("VURO_TEST_KILLED_HOLDER") == nullptr) GTEST_SKIP();
  Lines out;
  auto child = Child::start(command("/bin/sh", {"-c", kEscapingHelpers}), "/", out.sink());
  ASSERT_TRUE(child.ok()) << child.message();
  std::string line = "PIDS";
  for (pid_t pid : helper_pids(out.wait_for(2))) line += " " + std::to_string(pid);
  test::tell_and_wait(line);
}

TEST(LocalChildren, AProgramKilledWithSigkillLeavesNoHelperBehind) {
  auto holder = test::start_own_test("LocalChildren.DISABLED_ProgramThatGetsKilledWhileHelpersRun",
                                     "VURO_TEST_KILLED_HOLDER", "PIDS", 30s);
  ASSERT_GT(holder.pid, 0);
  std::vector<pid_t> pids;
  if (auto at = holder.text.find("PIDS"); at != std::string::npos) {
    std::istringstream fields(holder.text.substr(at + 4));
    for (int pid = 0; fields >> pid;) pids.push_back(pid);
  }
  ::kill(holder.pid, SIGKILL);
  ::waitpid(holder.pid, nullptr, 0);
  ASSERT_EQ(pids.size(), 2u) << holder.text;
  EXPECT_TRUE(all_end_within(pids, 3s)) << "a helper outlived the program";
}

TEST(LocalChildren, LoopbackPortsAreFoundAndProbed) {
  auto port = free_port();
  ASSERT_TRUE(port);
  EXPECT_FALSE(port_answers(*port, 300ms));
}

}  // namespace
}  // namespace vuro::local
