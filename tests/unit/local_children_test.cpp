// Child processes of deck folders: argument vectors, environment, output lines,
// exit status, and stopping the whole process group.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "local/children.hpp"

namespace vuro::local {
namespace {

using namespace std::chrono_literals;

// Collects a child's lines; waits for them from the test's thread.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> wait_for(size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu);
        if (lines.size() >= n) return lines;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    return lines;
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
  auto lines = env.wait_for(8);
  for (const char* expected : {"PATH=/usr/bin:/bin", "BROWSER=none", "NO_COLOR=1", "FORCE_COLOR=0", "npm_config_yes=true",
                               "npm_config_fund=false", "npm_config_audit=false", "PORT=4711"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
  EXPECT_EQ(child_environment(command("x", {})).size(), 7u) << "only development servers get PORT";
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

TEST(LocalChildren, LoopbackPortsAreFoundAndProbed) {
  auto port = free_port();
  ASSERT_TRUE(port);
  EXPECT_FALSE(port_answers(*port, 300ms));
}

}  // namespace
}  // namespace vuro::local
