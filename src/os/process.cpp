#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>

#include "os/fd.hpp"
#include "os/log.hpp"
#include "os/system_error.hpp"

extern char** environ;

namespace vuro::os {
namespace {

// Owns the posix_spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;

  SpawnSetup() {
    actions_ok = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Collects the child's exit status so it never lingers as a zombie.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::exception& e) {
    // No thread for the reaper: wait for it now rather than leave a zombie behind.
    log::deck(std::string("could not start a reaper thread (") + e.what() + "); waiting for the child");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Starts argv in its own process group with stdin from /dev/null; the child's pid.
Result<pid_t> start_child(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return fail("Couldn't start a program: no program was named.");
  const std::string& program = argv[0];
  auto failed = [&](int err) { return fail("Couldn't start " + program + ": " + errno_words(err)); };

  SpawnSetup setup;
  if (!setup.actions_ok || !setup.attr_ok) return failed(ENOMEM);

  // stdin from /dev/null; the child's standard output joins standard error, so
  // whatever it prints never mixes with the lines this program writes to stdout;
  // every other descriptor stays with this program.
  int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc != 0) return failed(rc);

  // Its own process group, an empty signal mask, and default dispositions for the
  // signals a socket program ignores (an ignored SIGPIPE or SIGCHLD would be inherited).
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc != 0) return failed(rc);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return failed(rc);
  return pid;
}

}  // namespace

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  auto pid = start_child(argv);
  if (!pid) return pid.error();
  reap_in_background(*pid);
  return {};
}

Result<int> run_and_wait(const std::vector<std::string>& argv) {
  auto pid = start_child(argv);
  if (!pid) return pid.error();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("Couldn't wait for " + argv[0] + ": " + errno_words(errno));
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

Result<std::optional<int>> run_and_wait_for(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  auto pid = start_child(argv);
  if (!pid) return pid.error();
  // A pidfd turns readable when the child ends; without one the child is only reaped.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  if (!exited.valid()) {
    reap_in_background(*pid);
    return std::optional<int>();
  }
  pollfd p{exited.get(), POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) {
      reap_in_background(*pid);
      return std::optional<int>();
    }
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail("Couldn't wait for " + argv[0] + ": " + errno_words(errno));
  }
  if (WIFSIGNALED(status)) return std::optional<int>(128 + WTERMSIG(status));
  return std::optional<int>(WEXITSTATUS(status));
}

Result<void> open_with_system(const std::string& target) {
  if (target.empty()) return fail("Couldn't start xdg-open: nothing to open.");
  // xdg-open takes a leading '-' as an option and has no "--" to end them.
  if (target.front() == '-') return fail("Couldn't start xdg-open: \"" + target + "\" is not a link or a folder.");
  return spawn_detached({"xdg-open", target});
}

}  // namespace vuro::os
