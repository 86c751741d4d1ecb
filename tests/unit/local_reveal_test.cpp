// Showing a deck folder in the file manager: what xdg-open answers reaches the
// page, and reveals go through the main window's top document's gate to the system.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "local/folders.hpp"
#include "local/reveal.hpp"
#include "os/files.hpp"
#include "support/temp_dir.hpp"

namespace vuro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A deck folder listed in the App's list, and local_reveal called on it as the launcher does.
struct Reveals {
  explicit Reveals(const std::function<void(app::AppOptions&)>& adjust = {}) : f(test::test_hosts(), adjust) {
    f.start();
    fs::create_directories(folder);
    EXPECT_TRUE(f.app->deck_folders().folders().remember(folder.string(), "deck", 1).ok());
  }
  std::shared_ptr<desktop::FakeResponse> reveal_async() {
    return f.command("local_reveal", os::dump_compact(nlohmann::json{{"path", folder.string()}}));
  }
  // The answer's body: "null", or the sentence (answered with status 400).
  std::string reveal() {
    auto answer = reveal_async()->wait(f.desktop, 30000);
    return answer ? answer->body : "(no answer)";
  }

  test::AppFixture f;
  fs::path folder = f.dir / "My Decks; one" / "deck";
};

// xdg-open stood in for by a script on PATH: it records its arguments, then
// exits with the status the case gives.
class FakeXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void exits_with(const std::string& how) {
    std::ofstream script(bin_.path() / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << (bin_.path() / "args").string() << "'\n" << how << "\n";
    script.close();
    ::chmod((bin_.path() / "xdg-open").c_str(), 0755);
  }
  std::string args() {
    auto text = os::read_file(bin_.path() / "args", 1 << 16);
    return text ? *text : std::string();
  }

  test::TempDir bin_{"vuro-xdg"};
  std::string old_path_;
};

TEST_F(FakeXdgOpen, TheRevealAnswersWhatXdgOpenSays) {
  Reveals r;
  struct Case {
    std::string script, answer;
  } cases[] = {
      {"exit 0", "null"},
      {"exit 3", "There is no file manager on this computer to show the folder in."},
      {"exit 2", "The folder isn't there any more."},
      {"exit 4", "The file manager couldn't show the folder (xdg-open ended with status 4)."},
      {"kill -9 $$", "The file manager couldn't show the folder (xdg-open ended with status 137)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    exits_with(c.script);
    r.f.now_ms += 1000;  // past the main window's gap since the last reveal
    EXPECT_EQ(r.reveal(), c.answer);
    // The folder is xdg-open's one argument, whatever its characters.
    EXPECT_EQ(args(), "1\n" + r.folder.string() + "\n");
  }
}

TEST(RevealFolder, AnXdgOpenStillRunningAtTheWaitsEndIsShowingTheFolder) {
  test::TempDir bin{"vuro-xdg"};
  const fs::path script = bin.path() / "stays";
  std::ofstream(script) << "#!/bin/sh\nexec sleep 30\n";
  ::chmod(script.c_str(), 0755);
  EXPECT_TRUE(local::reveal_folder("/tmp", script.string(), 50ms).ok());
  // A path xdg-open would read as an option never reaches it; the sentence names no path.
  auto refused = local::reveal_folder("--manual", script.string(), 50ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "That folder can't be shown in the file manager.");
  auto missing = local::reveal_folder("/tmp", (bin.path() / "none").string(), 50ms);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.message().find("No such file or directory"), std::string::npos);
}

// A page calling local_reveal in a loop starts the file manager once a gap: the
// first reveal at once, the last one asked for when the gap ends, and those in
// between answer that they lost their turn.
TEST(LocalReveal, AFloodOfRevealsLaunchesTwice) {
  std::mutex mutex;
  int launches = 0;
  Reveals r([&](app::AppOptions& o) {
    o.reveal = [&](const std::string&) -> Result<void> {
      std::lock_guard lock(mutex);
      ++launches;
      return {};
    };
  });
  std::vector<std::shared_ptr<desktop::FakeResponse>> calls;
  for (int i = 0; i < 1000; ++i) calls.push_back(r.reveal_async());
  // Every reveal but the one waiting for its turn answers without any time passing.
  auto answered = [&] {
    int n = 0;
    for (auto& call : calls) {
      std::lock_guard lock(call->mu);
      n += call->response ? 1 : 0;
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered() < 999 && std::chrono::steady_clock::now() < deadline) r.f.desktop.drain_for(10);
  int shown = 0, superseded = 0;
  std::shared_ptr<desktop::FakeResponse> waiting;
  for (auto& call : calls) {
    std::lock_guard lock(call->mu);
    if (!call->response) {
      EXPECT_EQ(waiting, nullptr) << "two reveals unanswered";
      waiting = call;
    } else if (call->response->body == "null") {
      ++shown;
    } else if (call->response->body == local::kRevealSuperseded) {
      ++superseded;
    }
  }
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(superseded, 998);
  EXPECT_EQ(r.f.timers.fire_all().size(), 1u);
  auto last = waiting->wait(r.f.desktop, 30000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "null");
  std::lock_guard lock(mutex);
  EXPECT_EQ(launches, 2);
}

}  // namespace
}  // namespace vuro
