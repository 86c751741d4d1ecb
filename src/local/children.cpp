#include "local/children.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "os/fd.hpp"
#include "os/log.hpp"
#include "os/system_error.hpp"
#include "os/utf8.hpp"

extern char** environ;

namespace vuro::local {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The signals the keeper takes in turn instead of dying of them.
sigset_t keeper_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGUSR1, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// Everything exec needs, built before the fork (nothing may allocate after it).
struct ExecPlan {
  std::string program;
  std::vector<std::string> storage;  // "NAME=value" and the arguments
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string folder;
};

ExecPlan make_plan(const RuntimeCommand& command, const std::filesystem::path& folder) {
  ExecPlan plan;
  plan.program = command.program.string();
  plan.folder = folder.string();
  auto vars = child_environment(command);
  std::vector<std::string> args;
  args.push_back(plan.program);
  for (const auto& a : command.args) args.push_back(a);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : vars) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  plan.storage = std::move(args);
  const size_t argc = plan.storage.size();
  for (auto& e : env) plan.storage.push_back(std::move(e));
  for (size_t i = 0; i < plan.storage.size(); ++i) {
    (i < argc ? plan.argv : plan.envp).push_back(plan.storage[i].data());
  }
  plan.argv.push_back(nullptr);
  plan.envp.push_back(nullptr);
  return plan;
}

// What the keeper and the program tell the starter through the status pipe.
struct StatusMessage {
  int kind;   // kProgramPid or kExecErrno
  int value;
};
constexpr int kProgramPid = 1;
constexpr int kExecErrno = 2;

void send_status(int fd, int kind, int value) {
  StatusMessage m{kind, value};
  (void)!::write(fd, &m, sizeof m);  // smaller than PIPE_BUF: written whole
}

// In the program's process (a vfork of the keeper, sharing its memory until the
// exec): its own process group, then exec (or report errno). System calls only.
[[noreturn]] void exec_program(const ExecPlan& plan, int status_fd) {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  for (int sig : {SIGCHLD, SIGUSR1, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(plan.folder.c_str()) == 0) ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  send_status(status_fd, kExecErrno, errno);
  ::_exit(127);
}

// The signals the keeper is sent that it passes on to every process below it.
bool passed_on(int sig) { return sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGQUIT; }

// What /proc/<pid>/stat says of a process: its state, parent and group.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Reads /proc/<pid>/stat with plain system calls: the keeper is a fork of a
// threaded program, so it never allocates.
bool read_proc_stat(pid_t pid, ProcStat& out) {
  char path[32] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // "pid (name) S ppid pgrp ...": the name may hold anything, ')' included.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == '\0' || p[3] != ' ') return false;
  out.state = p[2];
  p += 4;
  long fields[2] = {0, 0};
  for (long& field : fields) {
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') field = field * 10 + (*p++ - '0');
    if (*p++ != ' ') return false;
  }
  out.parent = static_cast<pid_t>(fields[0]);
  out.group = static_cast<pid_t>(fields[1]);
  return true;
}

// Calls fn(pid, stat) for every process /proc lists; plain system calls only.
template <class Fn>
void each_process(Fn&& fn) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buffer[8192];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      if (length == 0) break;
      const char* name = buffer + at + 19;
      at += length;
      long pid = 0;
      for (const char* c = name; *c != '\0' && pid >= 0; ++c) {
        pid = (*c >= '0' && *c <= '9' && pid < 100'000'000) ? pid * 10 + (*c - '0') : -1;
      }
      ProcStat stat;
      if (pid > 0 && read_proc_stat(static_cast<pid_t>(pid), stat)) fn(static_cast<pid_t>(pid), stat);
    }
  }
  ::close(dir);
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

// The keeper's own, in static storage: its stack is whatever the forking thread had.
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

// The keeper: runs the program as its child in a group of the program's own,
// passes the stop's signal on to what left that group, and when the program
// ends, or this program dies, ends every process below it.
[[noreturn]] void run_keeper(const ExecPlan& plan, pid_t parent, int status_fd) {
  sigset_t set = keeper_signals();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // vfork: the keeper is a copy of a large program, and copying its page tables
  // again (and tearing the copy down at exec) held every start up by tens of
  // milliseconds. The program's side only makes system calls until exec.
  pid_t program = ::vfork();
  if (program < 0) {
    send_status(status_fd, kExecErrno, errno);
    ::_exit(127);
  }
  if (program == 0) exec_program(plan, status_fd);
  ::setpgid(program, program);
  send_status(status_fd, kProgramPid, program);
  ::close(status_fd);
  const timespec tick{0, 250 * 1000 * 1000};
  for (;;) {
    siginfo_t info;
    const int got = ::sigtimedwait(&set, &info, &tick);
    if (::getppid() != parent) {
      // This program is gone: nothing the program started may stay.
      end_all(program);
      ::_exit(137);
    }
    if (passed_on(got)) pass_on(program, got);
    int status = 0;
    pid_t done = ::waitpid(program, &status, WNOHANG);
    if (done != program) {
      // Orphans handed to the keeper are collected as they end.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      continue;
    }
    end_all(program);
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
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  return -1;
}

// Reads one output pipe into the sink until its end, on a thread of its own.
void start_reader(int fd, LineSink sink) {
  auto read_all = [fd, sink = std::move(sink)]() mutable {
    os::Fd owned(fd);
    LineSplitter lines(std::move(sink));
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
    lines.finish();
  };
  try {
    std::thread(std::move(read_all)).detach();
  } catch (const std::exception& e) {
    // No reader: the pipe closes, and the child's writes fail instead of blocking it.
    log::deck(std::string("could not start an output reader: ") + e.what());
    ::close(fd);
  }
}

ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

}  // namespace

std::string describe_exit(const ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  auto code = static_cast<uint32_t>(status.code);
  if (code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", code);
    return std::string("exit code: 0x") + hex;
  }
  return "exit code: " + std::to_string(status.code);
}

std::vector<std::pair<std::string, std::string>> child_environment(const RuntimeCommand& command) {
  std::vector<std::pair<std::string, std::string>> vars = {
      {"PATH", command.path_var},       {"BROWSER", "none"},
      {"NO_COLOR", "1"},                {"FORCE_COLOR", "0"},
      {"npm_config_yes", "true"},       {"npm_config_fund", "false"},
      {"npm_config_audit", "false"},
  };
  if (command.port) vars.emplace_back("PORT", std::to_string(*command.port));
  return vars;
}

Result<std::shared_ptr<Child>> Child::start(const RuntimeCommand& command, const std::filesystem::path& folder,
                                            LineSink sink) {
  auto failed = [&](int err) {
    return fail("Couldn't start " + command_line(command) + ": " + os::errno_words(err));
  };
  ExecPlan plan = make_plan(command, folder);
  // Standard input is a pipe whose write end the Child holds and never writes:
  // tools that end when their input closes run until they are stopped.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return failed(errno);
  os::Fd in_read(in[0]);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[1]);
    return failed(err);
  }
  os::Fd out_write(out[1]);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(in[1]);
    ::close(out[0]);
    return failed(err);
  }
  os::Fd status_read(status[0]);
  os::Fd status_write(status[1]);
  const pid_t parent = ::getpid();
  sigset_t keep = keeper_signals();
  sigset_t before;
  // Output this process still buffers must not reach the child's log should
  // anything in the child flush it (a sanitizer's exit does).
  (void)std::fflush(nullptr);
  // Blocked across the fork so the keeper never dies of them before it waits.
  ::pthread_sigmask(SIG_BLOCK, &keep, &before);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
    constexpr int kStatusFd = 3;
    if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(out[1], STDERR_FILENO) < 0 ||
        ::dup2(status[1], kStatusFd) < 0) {
      send_status(status[1], kExecErrno, errno);
      ::_exit(127);
    }
    // Nothing of this program's own descriptors stays with the keeper or the program.
    ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, kStatusFd + 1, ~0U, 0);
    ::signal(SIGPIPE, SIG_DFL);
    if (::getppid() != parent) ::_exit(137);
    run_keeper(plan, parent, kStatusFd);
  }
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return failed(fork_err);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  (void)in_read.close();
  (void)out_write.close();
  (void)status_write.close();
  // The keeper names the program (whose pid is its group); an exec that fails says why.
  pid_t group = -1;
  int err = 0;
  for (;;) {
    StatusMessage m{};
    ssize_t n = ::read(status_read.get(), &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.kind == kProgramPid) group = m.value;
    if (m.kind == kExecErrno) err = m.value;
  }
  std::shared_ptr<Child> child(new Child(pid, group > 0 ? group : pid, open_pidfd(pid), in[1]));
  if (err != 0 || group <= 0) {
    ::close(out[0]);
    (void)child->wait_for(milliseconds(3000));
    return failed(err != 0 ? err : ECHILD);
  }
  start_reader(out[0], std::move(sink));
  return child;
}

Child::~Child() {
  std::lock_guard lock(mutex_);
  if (!status_ && !reap_locked()) {
    // Nobody waits any more: a reaper collects the process when it ends.
    pid_t pid = pid_;
    try {
      std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::exception&) {
      ::kill(pid, SIGKILL);
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool Child::reap_locked() {
  if (status_) return true;
  int st = 0;
  pid_t done = ::waitpid(pid_, &st, WNOHANG);
  if (done == pid_) {
    status_ = decode_status(st);
    return true;
  }
  if (done < 0 && errno == ECHILD) {
    status_ = ExitStatus{0, 0};  // collected elsewhere: it is gone all the same
    return true;
  }
  return false;
}

bool Child::alive() {
  std::lock_guard lock(mutex_);
  return !reap_locked();
}

std::optional<ExitStatus> Child::wait_for(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (reap_locked()) return status_;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, milliseconds(20)));
    }
  }
}

void Child::signal_group(int sig) {
  std::lock_guard lock(mutex_);
  // Once the keeper is collected, the group it cleaned up is gone and its number may be reused.
  if (reap_locked()) return;
  ::kill(-group_, sig);
  // The keeper passes it on to the processes that left the group. SIGKILL is
  // never sent to it: it ends those itself once the program has gone.
  if (passed_on(sig)) ::kill(pid_, sig);
}

void Child::stop(milliseconds grace) { stop_children({std::shared_ptr<Child>(std::shared_ptr<Child>(), this)}, grace); }

void stop_children(const std::vector<std::shared_ptr<Child>>& children, milliseconds grace) {
  // Every wait shares one deadline per step, so many children take no longer than one.
  auto wait_all = [](const std::vector<Child*>& some, milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    std::vector<Child*> left_running;
    for (Child* c : some) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (!c->wait_for(std::max(left, milliseconds(0)))) left_running.push_back(c);
    }
    return left_running;
  };
  std::vector<Child*> all;
  for (const auto& c : children) all.push_back(c.get());
  for (Child* c : all) c->signal_group(SIGTERM);
  (void)wait_all(all, grace);
  for (Child* c : all) c->signal_group(SIGKILL);
  // The keeper ends within its own two-second clean-up; one that does not is ended itself.
  auto stuck = wait_all(all, milliseconds(2500));
  for (Child* c : stuck) ::kill(c->pid(), SIGKILL);
  (void)wait_all(stuck, milliseconds(500));
}

std::optional<uint16_t> free_port() {
  os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

bool port_answers(uint16_t port, milliseconds timeout) {
  os::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      while (pending_.size() >= kMaxLine) {
        emit(std::string_view(pending_).substr(0, kMaxLine));
        pending_.erase(0, kMaxLine);
      }
      return;
    }
    if (pending_.empty()) {
      emit(bytes.substr(0, nl));
    } else {
      pending_.append(bytes.substr(0, nl));
      emit(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish() {
  if (!pending_.empty()) emit(pending_);
  pending_.clear();
}

void LineSplitter::emit(std::string_view raw) {
  while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string line = os::utf8_lossy(raw);
  // Most lines show a visible ASCII character early; only the rest are decoded.
  bool blank = true;
  for (unsigned char c : line) {
    if (c < 0x80 && c != ' ' && (c < '\t' || c > '\r')) {
      blank = false;
      break;
    }
  }
  if (blank) {
    for (char32_t cp : os::utf8_decode(line)) {
      if (!os::is_white_space(cp)) {
        blank = false;
        break;
      }
    }
  }
  if (blank) return;
  sink_(line);
}

}  // namespace vuro::local
