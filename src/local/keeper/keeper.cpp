// The keeper: a small program of its own (see protocol.hpp) that runs a deck
// folder's program as its child in a process group of the program's own, passes
// a stop's signal on to what left that group, and when the program ends, or the
// program that started it dies, ends every process below it. It links nothing
// but the C library and makes only system calls once it runs the program.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "local/keeper/proc.hpp"
#include "local/keeper/protocol.hpp"

extern char** environ;

namespace {

using namespace vuro::local::keeper;

void send_status(int fd, int kind, int value) {
  StatusMessage m{kind, value};
  (void)!::write(fd, &m, sizeof m);  // smaller than PIPE_BUF: written whole
}

// In the program's process (a vfork of the keeper, sharing its memory until the
// exec): its own process group, then exec (or report errno). System calls only.
[[noreturn]] void exec_program(const char* folder, char** argv, int status_fd) {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  for (int sig : {SIGCHLD, SIGUSR1, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(folder) == 0) ::execve(argv[0], argv, environ);
  send_status(status_fd, kExecErrno, errno);
  ::_exit(127);
}

// Every process below the keeper that has not ended: the program's group and
// whatever left it (a new session, a double fork). As their subreaper the keeper
// inherits every orphan among them, so each one's line of parents leads to it.
constexpr size_t kMaxBelow = 4096;
struct Below {
  pid_t pids[kMaxBelow];
  pid_t groups[kMaxBelow];
  size_t count = 0;
  [[nodiscard]] bool holds(pid_t pid) const {
    for (size_t i = 0; i < count; ++i) {
      if (pids[i] == pid) return true;
    }
    return false;
  }
};

// In static storage rather than on the stack: it holds 32 KiB.
Below keeper_below;

void find_below(pid_t keeper, Below& below) {
  below.count = 0;
  // Each pass adds the children of those found so far, until a pass adds none.
  for (bool grew = true; grew && below.count < kMaxBelow;) {
    grew = false;
    each_process([&](pid_t pid, const ProcStat& stat) {
      if (stat.state == 'Z' || stat.state == 'X' || below.count >= kMaxBelow || below.holds(pid)) return;
      if (stat.parent != keeper && !below.holds(stat.parent)) return;
      below.pids[below.count] = pid;
      below.groups[below.count] = stat.group;
      ++below.count;
      grew = true;
    });
  }
}

// Passes a signal the keeper was sent on to every process below it that left
// the program's group (the sender signals the group itself).
void pass_on(pid_t group, int sig) {
  Below& below = keeper_below;
  find_below(::getpid(), below);
  for (size_t i = 0; i < below.count; ++i) {
    if (below.groups[i] != group) ::kill(below.pids[i], sig);
  }
}

// Ends the program's group and every other process below the keeper, and
// collects each one that was handed to it, for at most two seconds.
void end_all(pid_t group) {
  ::kill(-group, SIGKILL);
  Below& below = keeper_below;
  const timespec pause{0, 10 * 1000 * 1000};
  for (int i = 0; i < 200; ++i) {
    find_below(::getpid(), below);
    for (size_t k = 0; k < below.count; ++k) ::kill(below.pids[k], SIGKILL);
    pid_t done = 0;
    while ((done = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (below.count == 0 && done < 0 && errno == ECHILD) return;
    ::nanosleep(&pause, nullptr);
  }
}

// Whether any process below the keeper has not ended.
bool anything_below() {
  find_below(::getpid(), keeper_below);
  return keeper_below.count > 0;
}

long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / (1000 * 1000);
}

// Ends the keeper as the program ended: its exit code, or its signal.
[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  int killed = WTERMSIG(status);
  ::signal(killed, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, killed);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), killed);
  ::_exit(128 + killed);
}

// The keeper: runs the program as its child in a group of the program's own,
// passes the stop's signal on to what left that group, and when the program
// ends, or the program that started it dies, ends every process below it. A
// program that ends of a stop's signal leaves the rest the stop's grace: a
// shell that runs a server without handing over to it dies at once.
[[noreturn]] void run_keeper(const char* folder, char** argv, pid_t parent, int status_fd) {
  sigset_t set = keeper_signals();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // vfork: the program's side only makes system calls until exec.
  pid_t program = ::vfork();
  if (program < 0) {
    send_status(status_fd, kExecErrno, errno);
    ::_exit(127);
  }
  if (program == 0) exec_program(folder, argv, status_fd);
  ::setpgid(program, program);
  send_status(status_fd, kProgramPid, program);
  ::close(status_fd);
  const timespec tick{0, 250 * 1000 * 1000};
  const timespec short_tick{0, 20 * 1000 * 1000};
  const timespec no_wait{0, 0};
  long stop_ends = -1;  // when a stop's grace ends, once one has come
  bool ended = false;
  int program_status = 0;
  for (;;) {
    siginfo_t info;
    int got = ::sigtimedwait(&set, &info, ended ? &short_tick : &tick);
    // Every waiting signal is taken before the program's end is looked at: a stop
    // signals the keeper before the group, so its signal comes first.
    for (; got > 0; got = ::sigtimedwait(&set, &info, &no_wait)) {
      if (!passed_on(got)) continue;
      pass_on(program, got);
      if (stop_ends < 0) stop_ends = monotonic_ms() + kStopGraceMs;
    }
    if (::getppid() != parent) {
      // The program that started the keeper is gone: nothing it started may stay.
      end_all(program);
      ::_exit(137);
    }
    // Collects what has ended: the program, its status kept, and the orphans
    // handed to the keeper. Looked at before it is collected, so the program's
    // status is never taken by a wait for any child.
    for (;;) {
      siginfo_t done{};
      if (::waitid(P_ALL, 0, &done, WEXITED | WNOHANG | WNOWAIT) != 0 || done.si_pid == 0) break;
      int status = 0;
      if (::waitpid(done.si_pid, &status, 0) == program) {
        ended = true;
        program_status = status;
      }
    }
    if (!ended) continue;
    if (stop_ends >= 0 && monotonic_ms() < stop_ends && anything_below()) continue;
    end_all(program);
    end_as(program_status);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Started by the program only: anything else is told so and ends.
  char* end = nullptr;
  const long parent = argc >= 4 ? std::strtol(argv[1], &end, 10) : 0;
  if (argc < 4 || end == argv[1] || *end != '\0' || parent <= 1 || ::fcntl(kStatusFd, F_GETFD) < 0) {
    static const char usage[] = "ombri-vuro-keeper is started by Ombri Vuro only.\n";
    (void)!::write(STDERR_FILENO, usage, sizeof usage - 1);
    return 2;
  }
  ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
  // The parent-death signal is taken in turn like the others; a parent gone
  // before it was set is seen here.
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (::getppid() != static_cast<pid_t>(parent)) return 137;
  run_keeper(argv[2], &argv[3], static_cast<pid_t>(parent), kStatusFd);
}
