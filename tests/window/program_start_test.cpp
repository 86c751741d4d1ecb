// How the real program starts: its own options (answered before any window and
// before the single-instance lock), a program folder's page extension and the
// icon theme's window icon, and the folders it writes.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program_harness.hpp"
#include "program_x11.hpp"
#include "support/test_server.hpp"

namespace vuro::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDashboardLoaded = "[deck] page loaded in main: " + host_ports().deck_origin() + "/app/";

// The environment without any display: a program that tried to open a window could not.
std::vector<std::string> without_display(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("WAYLAND_DISPLAY=", 0) != 0) out.push_back(entry);
  }
  return out;
}

TEST(ProgramOptions, HelpVersionAndAnUnknownOptionAnswerWithoutAWindowOrTheLock) {
  ASSERT_TRUE(fs::exists(program_path())) << "no program at " << program_path();
  struct Case {
    std::string option;
    int status;
    std::string out;  // standard output, whole
    std::string err;  // standard error, whole
  } cases[] = {
      {"--version", 0, "Ombri Vuro 0.3.1\n", ""},
      {"--help", 0, "", ""},  // its text is checked below
      {"--bogus", 2, "", "ombri-vuro: unknown option \"--bogus\". Try ombri-vuro --help.\n"},
      // What follows "=" may be a secret: it stays off standard error.
      {"--token=s3cr3t", 2, "", "ombri-vuro: unknown option \"--token\". Try ombri-vuro --help.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    TempUser user;
    auto program = Program::start(program_path(), {c.option}, without_display(user.environment()));
    const auto status = program->wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << program->output();
    EXPECT_EQ(*status, c.status) << program->output();
    const std::string out = program->stdout_text();
    if (c.option == "--help") {
      EXPECT_EQ(out.rfind("Usage: ombri-vuro [ombri-deck://LINK]\n", 0), 0u) << out;
      EXPECT_EQ(program->output(), out) << "nothing on standard error";
    } else {
      EXPECT_EQ(out, c.out);
      EXPECT_EQ(program->output().substr(out.size()), c.err);
    }
    // Neither the single-instance lock nor the data folder was touched.
    EXPECT_FALSE(fs::exists(user.root() / "runtime" / "io.ombri.vuro"));
    EXPECT_FALSE(fs::exists(user.app_data_dir()));
  }
}

// The program copied into a folder of its own: the extension must sit in
// web-extensions/ beside it, and without an icon file beside it the window
// takes io.ombri.vuro from the icon theme.
class ProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: scripts/test runs these under Xvfb";
    fs::create_directories(folder_);
    fs::copy_file(program_path(), folder_ / "ombri-vuro");
    // An icon theme holding the program's icon, as an installed copy has it.
    const fs::path apps = user_.root() / "share" / "icons" / "hicolor" / "256x256" / "apps";
    fs::create_directories(apps);
    fs::copy_file(program_path().parent_path() / "io.ombri.vuro.png", apps / "io.ombri.vuro.png");
  }

  std::vector<std::string> environment() const {
    auto env = user_.environment();
    env.push_back("XDG_DATA_DIRS=" + (user_.root() / "share").string() + ":/usr/local/share:/usr/share");
    return env;
  }

  // A start without its extension, once its message shows (dialog: its windows).
  // A busy Xvfb may hang up during a client's handshake: a start that could not
  // reach the display ends without its message, and is made again, a few times at most.
  std::unique_ptr<Program> start_showing_message(std::vector<TopWindow>& dialog) {
    std::unique_ptr<Program> bare;
    for (int attempt = 0; attempt < 3; ++attempt) {
      bare = Program::start(folder_ / "ombri-vuro", {}, environment());
      dialog = shown_windows(*bare);
      if (!dialog.empty() || bare->running()) break;
    }
    return bare;
  }

  // The windows the program shows, once it shows any (at most 20 s) or has ended.
  static std::vector<TopWindow> shown_windows(Program& program) {
    std::vector<TopWindow> shown;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         (shown = shown_windows_of(program.pid())).empty() && program.running() &&
         std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(50ms);
    }
    return shown;
  }

  TempUser user_;
  const fs::path folder_ = user_.root() / "opt" / "ombri-vuro";
};

TEST_F(ProgramFolder, LoadsOnlyItsOwnExtensionTakesTheThemeIconAndCachesInTheCacheFolder) {
  // Without its extension the start stops with the sentence naming where it looked,
  // on standard error and in a dialog (started from a menu, nobody reads the
  // former); the program ends once the dialog is closed.
  std::vector<TopWindow> dialog;
  auto bare = start_showing_message(dialog);
  ASSERT_EQ(dialog.size(), 1u) << "no dialog; output:\n" << bare->output();
  EXPECT_EQ(dialog.front().title, "Ombri Vuro");
  EXPECT_EQ(bare->wait_exit(500ms), std::nullopt) << "ended before the dialog was closed";
  ASSERT_TRUE(request_close(dialog.front().id));
  auto status = bare->wait_exit(20s);
  ASSERT_TRUE(status.has_value()) << bare->output();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(bare->output().find("Ombri Vuro cannot start: the page extension libvuro-frames.so is in none of " +
                                (folder_ / "web-extensions").string() + ", "),
            std::string::npos)
      << bare->output();

  fs::create_directories(folder_ / "web-extensions");
  fs::copy_file(fs::path(VURO_BUILD_EXTENSION_DIR) / "libvuro-frames.so", folder_ / "web-extensions" / "libvuro-frames.so");
  TestServer deck_host(host_ports().deck);
  deck_host.route("GET", "/api/health", TestResponse::json(200, R"({"ok":true})"));
  deck_host.route("GET", "/app/", TestResponse::text(200, "<!doctype html><title>Dashboard</title>", "text/html"));

  // The launcher hands over to the dashboard only once its launcher_state command answered.
  auto program = Program::start(folder_ / "ombri-vuro", {}, environment());
  ASSERT_TRUE(program->wait_for(kDashboardLoaded, 30s)) << program->output();

  std::vector<TopWindow> shown;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       (shown = shown_windows_of(program->pid())).empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(shown.size(), 1u);
  const auto icon = command_output({"xprop", "-id", std::to_string(shown[0].id), "_NET_WM_ICON"});
  ASSERT_TRUE(icon.has_value()) << "xprop failed";
  EXPECT_NE(icon->find("_NET_WM_ICON(CARDINAL) ="), std::string::npos) << *icon;

  // The engine's caches go to the cache folder; site data stays in the data folder.
  const fs::path cache = user_.root() / "cache" / "io.ombri.vuro";
  const auto nothing_cached = [&] {
    std::error_code ec;
    return fs::is_empty(cache, ec) || ec;
  };
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       nothing_cached() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(nothing_cached()) << "nothing was cached in " << cache;
  EXPECT_TRUE(fs::exists(user_.app_data_dir() / "webdata"));
  EXPECT_FALSE(fs::exists(user_.app_data_dir() / "webdata" / "cache"));
  program->stop();
}

// A start without its extension never takes the single-instance lock: while its
// message shows, a later start becomes the program and keeps its link (it would
// have handed it to the start that cannot run); a quit signal ends the message.
TEST_F(ProgramFolder, AStartThatCannotRunLeavesTheLockToTheNextAndEndsOnASignal) {
  std::vector<TopWindow> dialog;
  auto bare = start_showing_message(dialog);
  ASSERT_EQ(dialog.size(), 1u) << "no dialog; output:\n" << bare->output();
  EXPECT_FALSE(fs::exists(user_.app_data_dir() / "instance.lock")) << "the start that cannot run made the lock";

  const std::string link = "ombri-deck://auth?code=abcd-ef23";
  auto program = Program::start(program_path(), {link}, environment());
  EXPECT_TRUE(program->wait_for("a sign-in deep link for a code this app is not waiting on", 30s))
      << "the later start did not run as the program with its link:\n"
      << program->output() << "\n---\n" << bare->output();
  EXPECT_TRUE(program->running()) << program->output();

  ASSERT_EQ(::kill(bare->pid(), SIGTERM), 0);
  auto status = bare->wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "the message stayed up after the signal:\n" << bare->output();
  EXPECT_EQ(*status, 1) << bare->output();
  EXPECT_TRUE(program->running()) << program->output();
  program->stop();
}

// A quit signal in the first moments of a start, before the main loop runs, ends
// the program as a later one does (status 0) and leaves no single-instance socket
// behind: sent as soon as the program has made its data folder or its socket, and
// at small delays after the start, where it may still come while the system
// loads the program, before any code of its own runs: that ends it by the
// signal itself, before any socket is made.
TEST(ProgramSignals, ASignalBeforeTheMainLoopRunsEndsTheStartAsALaterOneDoes) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: scripts/test runs these under Xvfb";
  enum class Moment { DataFolder, Socket, Delay };
  struct Case {
    int signal_number;
    Moment moment;
    std::chrono::milliseconds delay{0};
  } cases[] = {
      {SIGTERM, Moment::DataFolder}, {SIGTERM, Moment::Socket},     {SIGINT, Moment::Socket},
      {SIGHUP, Moment::Socket},      {SIGTERM, Moment::Delay, 0ms}, {SIGTERM, Moment::Delay, 100ms},
  };
  for (const auto& c : cases) {
    TempUser user;
    const fs::path socket = user.root() / "runtime" / "io.ombri.vuro" / "instance.sock";
    const fs::path made = c.moment == Moment::Socket ? socket : user.app_data_dir();
    SCOPED_TRACE(std::string(strsignal(c.signal_number)) + " after " +
                 (c.moment == Moment::Delay ? std::to_string(c.delay.count()) + " ms" : made.string()));
    auto program = Program::start(program_path(), {}, user.environment());
    if (c.moment == Moment::Delay) {
      std::this_thread::sleep_for(c.delay);
    } else {
      for (auto deadline = std::chrono::steady_clock::now() + 30s;
           !fs::exists(made) && program->running() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(fs::exists(made)) << "never made:\n" << program->output();
    }
    ASSERT_EQ(::kill(program->pid(), c.signal_number), 0);
    const auto status = program->wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "still running 30 s after the signal:\n" << program->output();
    if (c.moment == Moment::Delay) {
      EXPECT_TRUE(*status == 0 || *status == 128 + c.signal_number) << *status << "\n" << program->output();
    } else {
      EXPECT_EQ(*status, 0) << program->output();
    }
    EXPECT_FALSE(fs::exists(socket)) << "the socket was left behind";
  }
}

// A screen of 1024x768 (an Xvfb of the test's own): the first window, 1440x900
// of page and its menu bar when there is room, opens within the screen.
TEST(ProgramScreen, TheFirstWindowFitsASmallScreen) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display: scripts/test runs these under Xvfb";
  TempUser user;
  auto xvfb = Program::start("/usr/bin/Xvfb", {"-screen", "0", "1024x768x24", "-nolisten", "tcp", "-displayfd", "1"},
                             user.environment());
  ASSERT_TRUE(xvfb->wait_for("\n", 20s)) << xvfb->output();
  const std::string display = ":" + xvfb->stdout_text().substr(0, xvfb->stdout_text().find('\n'));
  std::vector<std::string> env;
  for (auto& entry : without_display(user.environment())) env.push_back(entry);
  env.push_back("DISPLAY=" + display);

  auto program = Program::start(program_path(), {}, env);
  ASSERT_TRUE(program->wait_for("[deck] page loaded in main: ", 30s)) << program->output();
  const auto info = command_output({"xwininfo", "-display", display, "-name", "Ombri Vuro"});
  ASSERT_TRUE(info.has_value()) << "no main window on " << display;
  const auto field = [&](const std::string& name) {
    const auto at = info->find(name + ":");
    return at == std::string::npos ? -1 : std::stoi(info->substr(at + name.size() + 1));
  };
  const int x = field("Absolute upper-left X"), y = field("Absolute upper-left Y");
  const int width = field("Width"), height = field("Height");
  EXPECT_GE(x, 0) << *info;
  EXPECT_GE(y, 0) << *info;
  EXPECT_LE(x + width, 1024) << *info;
  EXPECT_LE(y + height, 768) << *info;
  EXPECT_GE(width, 640) << *info;
  EXPECT_GE(height, 420) << *info;
}

}  // namespace
}  // namespace vuro::test
