#pragma once
// Helpers for the program-level window tests: a throw-away user (home, XDG
// folders, a fake xdg-open), the real ombri-vuro binary started in its own
// process group with its output captured, and small outside commands.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vuro::test {

// Path of the ombri-vuro binary under test: $VURO_PROGRAM, else the build's
// own (VURO_PROGRAM_PATH), else ../../ombri-vuro next to this test binary.
[[nodiscard]] std::filesystem::path program_path();

// Where a test keeps what a person would want to look at (screenshots):
// $VURO_TEST_OUTPUT/<name>, else test-output/<name> next to the test binary.
[[nodiscard]] std::filesystem::path output_dir(std::string_view test_name);

// A fresh user for one test: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR (0700) in a private temporary folder, and
// a bin folder first on PATH whose xdg-open appends its arguments to a log.
class TempUser {
 public:
  TempUser();
  TempUser(const TempUser&) = delete;
  TempUser& operator=(const TempUser&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // $XDG_DATA_HOME/io.ombri.vuro
  [[nodiscard]] std::filesystem::path app_data_dir() const;
  // One entry per xdg-open call: its arguments joined by spaces.
  [[nodiscard]] std::vector<std::string> opened_links() const;
  // The program's environment: this process's, with the user's folders, the
  // test hosts on this run's ports (host_ports()), VURO_DEBUG=1,
  // VURO_NO_UPDATES=1, GDK_BACKEND=x11 and no Wayland display.
  [[nodiscard]] std::vector<std::string> environment() const;

 private:
  TempDir home_{"vuro-user"};
  std::filesystem::path root_ = home_.path();
  std::filesystem::path links_log_;
};

// A started program: its own process group, stdout and stderr captured.
// The destructor ends the whole group (web and network processes included).
class Program {
 public:
  // Starts exe with args (argv[0] is exe) and the given environment.
  static std::unique_ptr<Program> start(const std::filesystem::path& exe,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Everything written so far, stdout and stderr interleaved by arrival.
  [[nodiscard]] std::string output() const;
  [[nodiscard]] std::string stdout_text() const;
  // How many times text occurs in the output so far.
  [[nodiscard]] size_t count(std::string_view text) const;
  // Waits until text occurs at least `times` times; false on timeout.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout, size_t times = 1);
  // Waits for the program to end: its exit status, 128+signal when killed,
  // nullopt while it still runs after the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  [[nodiscard]] bool running();
  // SIGTERM to the group, up to 5 s, then SIGKILL; reaps. Safe to repeat.
  void stop();

 private:
  Program() = default;
  void read_loop(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int wake_[2] = {-1, -1};  // ends the reader even if a stray child keeps the pipes open
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable grew_;
  std::string all_;
  std::string out_;
  std::thread reader_;
};

// Runs a command (no shell) and waits; its exit status, or -1 when it could not start.
int run_command(const std::vector<std::string>& argv);

// Runs a command (no shell) and returns what it printed on stdout, or nullopt
// when it could not start or failed.
std::optional<std::string> command_output(const std::vector<std::string>& argv);

// Writes a screenshot of the whole X screen to path (ImageMagick import).
bool screenshot(const std::filesystem::path& path);

// Number of distinct colours in an image (0 when it cannot be read).
[[nodiscard]] long image_colours(const std::filesystem::path& path);

}  // namespace vuro::test
