/*
 * Starts the program under test and outside commands with posix_spawn, and sets up a throw-away
 * user for them. Program::start gives the child fresh stdout and stderr pipes and a process group
 * of its own, then hands the read ends to a reader thread. That thread fills shared buffers under
 * mutex_ and signals grew_, which is what wait_for sleeps on. wait_exit reaps the child once and
 * keeps its status, and stop signals the whole group. The destructor stops the child, wakes the
 * reader through the wake pipe and joins it before closing anything.
 */
#include "program_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_server.hpp"

// Read directly so environment() can copy this process's variables and the outside commands can
// inherit them unchanged.
extern char** environ;

namespace vuro::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Uses the folder of the running test binary; if /proc/self/exe cannot be read, it falls back to
// the current folder.
fs::path self_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

// The pointers point into the strings' own buffers, so items must outlive the result and must not
// change while it is used. The trailing nullptr ends the array, as exec-style calls need.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void write_file(const fs::path& path, std::string_view text, fs::perms perms) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  // Set after the stream is closed, so the requested mode replaces the one the umask gave at
  // creation.
  fs::permissions(path, perms);
}

// Spawn attributes shared by every child: default signal dispositions, an
// empty signal mask, and optionally a process group of its own.
struct SpawnAttr {
  posix_spawnattr_t attr;
  explicit SpawnAttr(bool own_group) {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Resetting every signal to its default keeps signals this process ignores from staying
    // ignored in the child, and the empty mask unblocks them all.
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // A group id of 0 makes the child lead a new group numbered by its own pid, so kill(-pid)
      // reaches it and every descendant that stays in the group.
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

fs::path program_path() {
  // A set but empty VURO_PROGRAM is ignored.
  if (const char* env = std::getenv("VURO_PROGRAM"); env && *env) return env;
#ifdef VURO_PROGRAM_PATH
  return VURO_PROGRAM_PATH;
#else
  return (self_dir() / ".." / ".." / "ombri-vuro").lexically_normal();
#endif
}

fs::path output_dir(std::string_view test_name) {
  fs::path base;
  if (const char* env = std::getenv("VURO_TEST_OUTPUT"); env && *env)
    base = env;
  else
    base = self_dir() / "test-output";
  auto dir = base / std::string(test_name);
  fs::create_directories(dir);
  return dir;
}

// ---- TempUser ---------------------------------------------------------------

TempUser::TempUser() {
  // root_ is initialised from home_, which is declared before it, so it is already set here; an
  // empty path means no temporary folder was made.
  if (root_.empty()) throw std::runtime_error("no private temporary folder for the test user");
  for (const char* sub : {"home", "data", "config", "cache", "runtime", "bin"})
    fs::create_directories(root_ / sub);
  // Mode 0700, the owner-only access expected of an XDG runtime folder.
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
  links_log_ = root_ / "xdg-open.log";
  // The program hands links to xdg-open; this one only writes them down.
  write_file(root_ / "bin" / "xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + links_log_.string() + "'\n",
             fs::perms::owner_all);
}

fs::path TempUser::app_data_dir() const { return root_ / "data" / "io.ombri.vuro"; }

// A missing log (xdg-open never called) reads as an empty list, and blank lines are skipped.
std::vector<std::string> TempUser::opened_links() const {
  std::vector<std::string> out;
  std::ifstream f(links_log_);
  for (std::string line; std::getline(f, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> TempUser::environment() const {
  const std::vector<std::pair<std::string, std::string>> overrides = {
      {"HOME", (root_ / "home").string()},
      {"XDG_DATA_HOME", (root_ / "data").string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()},
      {"XDG_CACHE_HOME", (root_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
      {"PATH", (root_ / "bin").string() + ":" +
                   (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
      {"VURO_DECK_HOST", host_ports().deck_origin()},
      {"VURO_DECKS_HOST", host_ports().decks_origin()},
      {"VURO_DEBUG", "1"},
      {"VURO_NO_UPDATES", "1"},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    // WAYLAND_DISPLAY is dropped and nothing replaces it, so GTK has only X11 to use. An entry
    // with no '=' is compared whole.
    bool replaced = name == "WAYLAND_DISPLAY";
    for (const auto& [k, v] : overrides) replaced = replaced || name == k;
    if (!replaced) env.emplace_back(entry);
  }
  // Overrides go after the inherited entries, and each overridden name appears exactly once.
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// ---- Program ----------------------------------------------------------------

std::unique_ptr<Program> Program::start(const fs::path& exe, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these ends out of every spawned child; dup2 in the file actions gives the
  // child its own non-close-on-exec copies as 1 and 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions.fa, err_pipe[1], 2);
  SpawnAttr attr(/*own_group=*/true);

  std::vector<std::string> argv_s{exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  auto argv = c_strings(argv_s);
  auto envp = c_strings(env_s);

  // Built with new because the constructor is private. The wake pipe exists before the reader
  // starts.
  std::unique_ptr<Program> p(new Program());
  if (pipe2(p->wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int rc = posix_spawn(&p->pid_, exe.c_str(), &actions.fa, &attr.attr, argv.data(), envp.data());
  // The parent drops its write ends at once, so the reader sees end-of-file once the child and its
  // descendants close theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    // With pid_ at -1, the destructor's stop() sends nothing; the reader was never started, so
    // there is nothing to join.
    p->pid_ = -1;
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("could not start " + exe.string() + ": " + std::strerror(rc));
  }
  // The raw pointer stays valid because the destructor joins this thread before the Program goes
  // away.
  p->reader_ = std::thread([raw = p.get(), o = out_pipe[0], e = err_pipe[0]] { raw->read_loop(o, e); });
  return p;
}

// Runs until both output pipes have closed, the wake pipe becomes readable, or poll fails with
// anything but EINTR. Each chunk goes to all_ in arrival order, and stdout chunks also go to out_;
// for example, "abc" on stderr lands only in all_.
void Program::read_loop(int out_fd, int err_fd) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake pipe wins over pending output, so data still unread at that moment is dropped.
    if (fds[2].revents) break;
    for (int i = 0; i < 2; ++i) {
      auto& f = fds[i];
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        // poll skips a negative fd, so a closed stream stays in the array without being polled.
        f.fd = -1;
        --open_count;
        continue;
      }
      std::lock_guard lock(mutex_);
      all_.append(buf, static_cast<size_t>(n));
      if (i == 0) out_.append(buf, static_cast<size_t>(n));
      grew_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) close(fds[i].fd);
}

std::string Program::output() const {
  std::lock_guard lock(mutex_);
  return all_;
}

std::string Program::stdout_text() const {
  std::lock_guard lock(mutex_);
  return out_;
}

static size_t occurrences(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // Matches may overlap, because the search resumes one character on: "aa" occurs 3 times in
  // "aaaa".
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

size_t Program::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return occurrences(all_, text);
}

bool Program::wait_for(std::string_view text, std::chrono::milliseconds timeout, size_t times) {
  std::unique_lock lock(mutex_);
  // The predicate is checked first under the lock, so text already present (or times 0) returns
  // true at once.
  return grew_.wait_for(lock, timeout, [&] { return occurrences(all_, text) >= times; });
}

std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Once status_ is set it is returned as is, so the child is reaped at most once.
  while (!status_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (r < 0) {
      status_ = -1;
      break;
    }
    // A 0 ms timeout makes exactly one non-blocking check.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

bool Program::running() { return !wait_exit(0ms).has_value(); }

void Program::stop() {
  if (pid_ > 0 && running()) {
    // Sent to the negative pid, so every process in the child's group gets it.
    kill(-pid_, SIGTERM);
    if (!wait_exit(5s)) {
      kill(-pid_, SIGKILL);
      wait_exit(10s);
    }
  }
  // Web and network processes may outlive the program for a moment; they share
  // its process group, so end whatever is left of it.
  if (pid_ > 0) kill(-pid_, SIGKILL);
}

Program::~Program() {
  stop();
  // Wakes the reader even when a stray descendant keeps the output pipes open, which would
  // otherwise block its poll forever.
  if (wake_[1] >= 0) {
    char c = 0;
    (void)!write(wake_[1], &c, 1);
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

// ---- outside commands -------------------------------------------------------

int run_command(const std::vector<std::string>& argv_in) {
  std::vector<std::string> argv_s = argv_in;
  auto argv = c_strings(argv_s);
  SpawnAttr attr(/*own_group=*/false);
  pid_t pid;
  // posix_spawnp searches PATH for argv[0]. No file actions are given, so the command shares this
  // process's standard streams.
  if (posix_spawnp(&pid, argv[0], nullptr, &attr.attr, argv.data(), environ) != 0) return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::optional<std::string> command_output(const std::vector<std::string>& argv_in) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  FileActions actions;
  posix_spawn_file_actions_adddup2(&actions.fa, fds[1], 1);
  SpawnAttr attr(/*own_group=*/false);
  std::vector<std::string> argv_s = argv_in;
  auto argv = c_strings(argv_s);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions.fa, &attr.attr, argv.data(), environ);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // Reads to end-of-file before waiting, so a child that fills the pipe is never left blocked
  // while the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A non-zero exit or a signal discards whatever the command printed.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return std::nullopt;
  return out;
}

bool screenshot(const fs::path& path) {
  // Needs ImageMagick's import on PATH; success also requires a non-empty file at path.
  return run_command({"import", "-window", "root", path.string()}) == 0 && fs::exists(path) &&
         fs::file_size(path) > 0;
}

long image_colours(const fs::path& path) {
  auto out = command_output({"identify", "-format", "%k", path.string()});
  if (!out) return 0;
  try {
    // identify prints the count for format %k. std::stol reads the leading number, and any parse
    // failure counts as 0.
    return std::stol(*out);
  } catch (...) {
    return 0;
  }
}

}  // namespace vuro::test
