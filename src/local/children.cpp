#include "local/children.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <set>
#include <thread>

#include "local/keeper/proc.hpp"
#include "local/keeper/protocol.hpp"
#include "os/fd.hpp"
#include "os/log.hpp"
#include "os/system_error.hpp"
#include "os/utf8.hpp"

extern char** environ;

namespace vuro::local {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The keeper's argument vector (its path, this process's pid, the folder, then
// the program's own vector) and the program's environment.
struct SpawnPlan {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

SpawnPlan make_plan(const std::filesystem::path& keeper_program, const RuntimeCommand& command,
                    const std::filesystem::path& folder, const std::string& marker) {
  SpawnPlan plan;
  auto vars = child_environment(command);
  std::vector<std::string> args = {keeper_program.string(), std::to_string(::getpid()), folder.string(),
                                   command.program.string()};
  for (const auto& a : command.args) args.push_back(a);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = entry.starts_with(kRunVariable) && entry.size() > kRunVariable.size() &&
                    entry[kRunVariable.size()] == '=';
    for (const auto& [name, value] : vars) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  env.push_back(marker);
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

// This program's runs: a token of its own (an earlier program with the same pid
// is another), and a count.
std::string next_run_marker() {
  static const std::string token = [] {
    std::random_device random;
    return std::to_string((uint64_t{random()} << 32) | random());
  }();
  static std::atomic<uint64_t> runs{0};
  return std::string(kRunVariable) + "=" + token + "-" + std::to_string(++runs);
}

// The keepers whose status a Child collects, which nothing else may reap.
struct OwnedKeepers {
  std::mutex mutex;
  std::set<pid_t> pids;
};
OwnedKeepers& owned_keepers() {
  static auto* owned = new OwnedKeepers;  // never destroyed: detached reapers use it as the program ends
  return *owned;
}
void own(pid_t pid) {
  std::lock_guard lock(owned_keepers().mutex);
  owned_keepers().pids.insert(pid);
}
void disown(pid_t pid) {
  std::lock_guard lock(owned_keepers().mutex);
  owned_keepers().pids.erase(pid);
}
bool owned(pid_t pid) {
  std::lock_guard lock(owned_keepers().mutex);
  return owned_keepers().pids.count(pid) != 0;
}

// Whether the process's environment holds one of the entries.
bool carries(pid_t pid, const std::vector<std::string>& entries) {
  os::Fd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string text(1, '\0');
  char buffer[8192];
  for (ssize_t n; text.size() < (size_t{1} << 20) && (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    text.append(buffer, static_cast<size_t>(n));
  }
  for (const auto& entry : entries) {
    if (text.find('\0' + entry + '\0') != std::string::npos) return true;
  }
  return false;
}

// Ends every process carrying one of the run markers, with whatever they started,
// and collects those that are, or become as their parents die, this program's
// children (bounded: the orphan collector takes the rest). Keepers are left to
// their Child.
void end_runs(const std::vector<std::string>& markers) {
  if (markers.empty()) return;
  const pid_t self = ::getpid();
  std::vector<pid_t> found;
  auto listed = [&](pid_t pid) { return std::find(found.begin(), found.end(), pid) != found.end(); };
  keeper::each_process([&](pid_t pid, const keeper::ProcStat& st) {
    if (st.state != 'Z' && pid != self && !owned(pid) && carries(pid, markers)) found.push_back(pid);
  });
  // A helper that dropped its environment still has its parent in the run.
  for (bool grew = !found.empty(); grew;) {
    grew = false;
    keeper::each_process([&](pid_t pid, const keeper::ProcStat& st) {
      if (st.state == 'Z' || listed(pid) || owned(pid) || !listed(st.parent)) return;
      found.push_back(pid);
      grew = true;
    });
  }
  if (found.empty()) return;
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  const auto until = Clock::now() + milliseconds(1000);
  while (!found.empty() && Clock::now() < until) {
    std::erase_if(found, [self](pid_t pid) {
      keeper::ProcStat st;
      if (!keeper::read_proc_stat(pid, st)) return true;
      if (st.state != 'Z' || st.parent != self) return false;
      ::waitpid(pid, nullptr, WNOHANG);
      return true;
    });
    if (!found.empty()) std::this_thread::sleep_for(milliseconds(5));
  }
}

// Collects the orphans handed to this program that end on their own. A zombie
// child is collected only when it was one a second ago too and is no keeper's: a
// child someone else waits for (GLib's, the system opener's) is collected by them at once.
[[noreturn]] void collect_orphans() {
  const pid_t self = ::getpid();
  std::set<pid_t> seen;
  for (;;) {
    std::this_thread::sleep_for(milliseconds(1000));
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
      seen.clear();
      continue;
    }
    std::set<pid_t> now;
    keeper::each_process([&](pid_t pid, const keeper::ProcStat& st) {
      if (st.state != 'Z' || st.parent != self || owned(pid)) return;
      if (seen.count(pid) != 0) {
        ::waitpid(pid, nullptr, WNOHANG);
      } else {
        now.insert(pid);
      }
    });
    seen = std::move(now);
  }
}

// From the first start on, what a killed keeper leaves comes to this program
// rather than to init, to be ended by a stop and collected.
void become_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      log::deck("could not collect what deck folder programs leave: " + os::errno_words(errno));
      return;
    }
    try {
      std::thread(collect_orphans).detach();
    } catch (const std::exception& e) {
      log::deck(std::string("could not start the orphan collector: ") + e.what());
    }
  });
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

Result<std::filesystem::path> find_keeper(const std::filesystem::path& program, std::string_view installed_relative,
                                          const std::function<bool(const std::filesystem::path&)>& exists) {
  const std::string name(keeper::kProgramName);
  if (!program.is_absolute() || !program.has_parent_path()) {
    return fail(name + " could not be looked for: the program's own path is unknown.", program.string());
  }
  const auto dir = program.parent_path();
  std::vector<std::filesystem::path> candidates{dir / keeper::kProgramName};
  if (!installed_relative.empty()) candidates.push_back((dir / installed_relative).lexically_normal());
  std::string where;
  for (const auto& candidate : candidates) {
    if (exists(candidate)) return candidate;
    where += (where.empty() ? "" : ", ") + candidate.string();
  }
  std::string places = "beside the program";
  if (!installed_relative.empty()) places += " and at " + std::string(installed_relative) + " from its folder";
  return fail(name + " is missing " + places + ".", name + " is in none of " + where + ".");
}

namespace {

// Where this program's keeper is, looked up once (see find_keeper).
const Result<std::filesystem::path>& keeper_program() {
  static const Result<std::filesystem::path> found = [] {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return find_keeper(self, VURO_INSTALLED_KEEPER_RELATIVE, [](const std::filesystem::path& p) {
      return ::access(p.c_str(), X_OK) == 0;
    });
  }();
  return found;
}

// posix_spawn's attributes and file actions, released however the start ends.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<std::shared_ptr<Child>> Child::start(const RuntimeCommand& command, const std::filesystem::path& folder,
                                            LineSink sink) {
  auto failed = [&](int err) {
    return fail("Couldn't start " + command_line(command) + ": " + os::errno_words(err));
  };
  const auto& keeper_path = keeper_program();
  if (!keeper_path) {
    // The page's sentence names the places as the install rules do; the log, the full paths.
    const std::string start = "Couldn't start " + command_line(command) + ": ";
    log::deck(os::escape_controls(start + keeper_path.error().log_text()));
    return fail(start + keeper_path.message(), start + keeper_path.error().log_text());
  }
  become_subreaper();
  std::string marker = next_run_marker();
  SpawnPlan plan = make_plan(*keeper_path, command, folder, marker);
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

  // The keeper is spawned, not forked: a fork of this program copies its page
  // tables (tens of milliseconds here) and then pins a copy of every page the
  // program writes for as long as the server runs. It starts in a group of its
  // own, with its signals blocked so it never dies of one before it waits, and
  // with nothing of this program's descriptors but the three pipes.
  SpawnSetup setup;
  const sigset_t blocked = keeper::keeper_signals();
  sigset_t defaults = blocked;
  sigaddset(&defaults, SIGPIPE);
  int err = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF);
  if (err == 0) err = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (err == 0) err = posix_spawnattr_setsigmask(&setup.attr, &blocked);
  if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, in[0], STDIN_FILENO);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDOUT_FILENO);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, out[1], STDERR_FILENO);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&setup.actions, status[1], keeper::kStatusFd);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, keeper::kStatusFd + 1);
  // Output this process still buffers must not reach the child's log should
  // anything in the child flush it.
  (void)std::fflush(nullptr);
  pid_t pid = -1;
  if (err == 0) err = posix_spawn(&pid, plan.argv[0], &setup.actions, &setup.attr, plan.argv.data(), plan.envp.data());
  if (err != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return failed(err);
  }
  own(pid);
  (void)in_read.close();
  (void)out_write.close();
  (void)status_write.close();
  // The keeper names the program (whose pid is its group); an exec that fails says why.
  pid_t group = -1;
  int exec_err = 0;
  for (;;) {
    keeper::StatusMessage m{};
    ssize_t n = ::read(status_read.get(), &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.kind == keeper::kProgramPid) group = m.value;
    if (m.kind == keeper::kExecErrno) exec_err = m.value;
  }
  std::shared_ptr<Child> child(new Child(pid, group > 0 ? group : pid, open_pidfd(pid), in[1], std::move(marker)));
  if (exec_err != 0 || group <= 0) {
    ::close(out[0]);
    (void)child->wait_for(milliseconds(3000));
    return failed(exec_err != 0 ? exec_err : ECHILD);
  }
  start_reader(out[0], std::move(sink));
  return child;
}

Child::~Child() {
  std::lock_guard lock(mutex_);
  const bool ended = status_ || reap_locked();
  // What the run left once its keeper has ended (none when the keeper ended it, or a stop did).
  std::vector<std::string> leftovers;
  if (!leftovers_ended_) leftovers.push_back(marker_);
  if (!ended || !leftovers.empty()) {
    // Nobody waits any more: a reaper collects the keeper when it ends, then the rest.
    pid_t pid = ended ? 0 : pid_;
    auto reap = [pid, leftovers] {
      if (pid > 0) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        disown(pid);
      }
      end_runs(leftovers);
    };
    try {
      std::thread(reap).detach();
    } catch (const std::exception&) {
      if (pid > 0) ::kill(pid, SIGKILL);
      reap();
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
    disown(pid_);
    return true;
  }
  if (done < 0 && errno == ECHILD) {
    status_ = ExitStatus{0, 0};  // collected elsewhere: it is gone all the same
    disown(pid_);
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
  // The keeper passes it on to the processes that left the group. SIGKILL is
  // never sent to it: it ends those itself once the program has gone. It is
  // told first, so it knows of a stop before the program can end of it and gives
  // what the program leaves the stop's grace.
  if (keeper::passed_on(sig)) ::kill(pid_, sig);
  ::kill(-group_, sig);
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
  // A keeper that was killed ended nothing: what its run left is ended here.
  std::vector<std::string> markers;
  for (Child* c : all) {
    if (!c->leftovers_ended_.exchange(true)) markers.push_back(c->marker_);
  }
  end_runs(markers);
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
