#pragma once
// The outside programs a deck folder runs (package installs, the starter, the
// development server). Each is started from an argument vector, never through a
// shell, under a small keeper program (src/local/keeper/) that runs it in a process group of its own:
// when the program ends or this program dies (parent-death signal, also checked
// by polling), the keeper ends every process below it, the group and the helpers
// that left it, so no server outlives us, even after SIGKILL.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local/command_lines.hpp"
#include "os/fd.hpp"
#include "os/result.hpp"

namespace vuro::local {

// Where a child's output lines go, one call per line (from its reader threads).
using LineSink = std::function<void(std::string_view line)>;

// How a child ended.
struct ExitStatus {
  int code = 0;      // exit code, when signal is 0
  int signal = 0;    // the signal that ended it, or 0
  [[nodiscard]] bool success() const { return signal == 0 && code == 0; }
};
// "exit code: 1", "exit code: 0x80000003" (highest bit set), "signal: 9".
[[nodiscard]] std::string describe_exit(const ExitStatus& status);

// The variables set over the inherited environment for a child of this command.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> child_environment(const RuntimeCommand& command);

// Where the keeper program (ombri-vuro-keeper, which runs every child) is for
// the program at `program`: beside it (the build folder, a program folder), else
// at installed_relative from its folder (installed by the install rules); when
// neither exists, the sentence naming both places (the full paths only in its
// detail, for the log). Decided from the program's location alone.
[[nodiscard]] Result<std::filesystem::path> find_keeper(
    const std::filesystem::path& program, std::string_view installed_relative,
    const std::function<bool(const std::filesystem::path&)>& exists);

// One started child: a keeper process (its pid) running the program, whose pid
// is the program's process group, and the write end of the program's standard
// input, held open and never written. Dropping it closes that end but neither
// stops nor waits for the process; a background reaper collects it.
//
// A program that kills its keeper leaves what runs below it to this program,
// which becomes their subreaper at the first start: every process of a run
// carries the run's marker in its environment (kRunVariable), so a stop, and the
// drop of a child whose keeper has ended, end what is left of the run by it, and
// orphans that end on their own are collected (the program gathers no zombies).
class Child {
 public:
  // Starts the command in folder, its output (both streams) line by line into sink.
  // Error: "Couldn't start {command line}: {reason}".
  [[nodiscard]] static Result<std::shared_ptr<Child>> start(const RuntimeCommand& command,
                                                            const std::filesystem::path& folder, LineSink sink);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The program's process group (its pid).
  [[nodiscard]] pid_t group() const { return group_; }
  // True while the process has not ended (never waits).
  [[nodiscard]] bool alive();
  // Waits at most timeout for the end; the status once ended.
  [[nodiscard]] std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // SIGTERM to the whole group (and through the keeper to the processes that left
  // it), up to grace for the end, then SIGKILL to the group, after which the keeper
  // ends the rest, and a short bounded wait. What outlives a program that ends of
  // the SIGTERM (a shell running the server) keeps the grace. Safe to call more than once.
  void stop(std::chrono::milliseconds grace);
  // Signals the group without waiting (the first half of stop, for stopping many
  // at once); SIGTERM, SIGINT, SIGHUP and SIGQUIT also to the keeper, which passes
  // them on to the processes that left the group.
  void signal_group(int sig);

 private:
  Child(pid_t pid, pid_t group, int pidfd, int input, std::string marker)
      : pid_(pid), group_(group), pidfd_(pidfd), input_(input), marker_(std::move(marker)) {}
  friend void stop_children(const std::vector<std::shared_ptr<Child>>& children, std::chrono::milliseconds grace);
  // Collects the status when the process has ended; true when it has.
  bool reap_locked();

  pid_t pid_;
  pid_t group_;
  int pidfd_;  // -1 when the kernel gives none; then waits poll
  os::Fd input_;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;
  const std::string marker_;               // "NAME=value", the run's entry in every environment below it
  std::atomic<bool> leftovers_ended_{false};  // a stop has ended what the run left
};

// The environment variable that marks every process of a run.
inline constexpr std::string_view kRunVariable = "OMBRI_VURO_RUN";

// Stops every child together: SIGTERM to each group, one shared grace period,
// then SIGKILL to those left. Bounded by about grace plus three seconds, however many.
void stop_children(const std::vector<std::shared_ptr<Child>>& children, std::chrono::milliseconds grace);

// A loopback port that is free at this moment (bind to 127.0.0.1:0), or none.
[[nodiscard]] std::optional<uint16_t> free_port();
// Whether something accepts TCP connections on 127.0.0.1:port within timeout.
[[nodiscard]] bool port_answers(uint16_t port, std::chrono::milliseconds timeout);

// Splits a stream into the lines a log keeps: line feeds end lines, carriage
// returns at a line's end go, ill-formed UTF-8 becomes U+FFFD, and lines of white
// space only are dropped. Overlong lines are cut into pieces of kMaxLine bytes.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 16 * 1024;
  explicit LineSplitter(LineSink sink) : sink_(std::move(sink)) {}
  void feed(std::string_view bytes);
  // The end of the stream: a last line without a line feed still goes out.
  void finish();

 private:
  void emit(std::string_view line);
  LineSink sink_;
  std::string pending_;
};

}  // namespace vuro::local
