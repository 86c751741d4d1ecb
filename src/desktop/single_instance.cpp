/*
 * Lets one copy of the program run per user, and lets later starts pass that copy their arguments
 * and working folder. acquire takes an exclusive flock on a lock file. The holder becomes Primary:
 * it removes any stale socket, listens on a Unix socket, and writes that socket's path into the
 * lock file. A start that finds the lock taken becomes Secondary and keeps the file open. The
 * Primary's listen starts a thread that accepts connections, checks the peer's user, reads a
 * length-prefixed message, calls the handler and replies with one byte. hand_over reads the path,
 * connects, sends the message and waits for that byte. The destructor wakes the thread through a
 * pipe.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>

#include "os/log.hpp"
#include "os/system_error.hpp"

namespace vuro::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The one byte the listener sends after the handler returns. hand_over counts any other byte, or
// none, as a refusal.
constexpr char kAck = 0x06;
// How long the running program gives one later start to send its message.
constexpr std::chrono::milliseconds kPeerTimeout{2000};

std::string reason(int err) { return os::errno_words(err); }


// Big-endian: 0x01020304 is written as bytes 01 02 03 04, the order get_u32 reads back.
void put_u32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// With fewer than four bytes left it fails and consumes nothing. On success it advances in past
// the four bytes.
bool get_u32(std::string_view& in, uint32_t& v) {
  if (in.size() < 4) return false;
  v = (uint32_t(uint8_t(in[0])) << 24) | (uint32_t(uint8_t(in[1])) << 16) | (uint32_t(uint8_t(in[2])) << 8) |
      uint32_t(uint8_t(in[3]));
  in.remove_prefix(4);
  return true;
}

bool get_string(std::string_view& in, std::string& out) {
  uint32_t len = 0;
  // A length larger than the bytes that remain fails the read, so a cut-off message is never taken
  // as whole.
  if (!get_u32(in, len) || len > in.size()) return false;
  out.assign(in.substr(0, len));
  in.remove_prefix(len);
  return true;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The memset leaves the terminating zero, so a path must be shorter than sun_path. A path of
  // exactly sizeof sun_path bytes is refused, as is an empty one.
  if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return true;
}

bool peer_is_this_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the credentials of the process at the other end. If that query fails, the
  // peer is treated as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

enum class Wait { Ready, TimedOut, Woken, Failed };

// Waits until fd is ready for `events`, the deadline passes, or wake_fd (when >= 0) is readable.
Wait wait_for(int fd, short events, Clock::time_point deadline, int wake_fd) {
  for (;;) {
    // The time left is recomputed on every turn, so EINTR and polls that end without events never
    // extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Wait::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    // When wake_fd is negative, only the first entry is polled.
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (n == 0) continue;  // re-check the deadline
    // A wake request wins over readiness on fd reported in the same turn.
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Wait::Woken;
    // POLLERR and POLLHUP count as ready, so the next recv or send reports the failure itself.
    if (fds[0].revents & (events | POLLERR | POLLHUP)) return Wait::Ready;
  }
}

// Reads exactly n bytes from a non-blocking socket before the deadline.
Wait read_exact(int fd, char* buf, size_t n, Clock::time_point deadline, int wake_fd) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got > 0) {
      buf += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    // recv returning 0 means the peer closed before n bytes came.
    if (got == 0) return Wait::Failed;  // peer closed early
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Wait::Failed;
    Wait w = wait_for(fd, POLLIN, deadline, wake_fd);
    if (w != Wait::Ready) return w;
  }
  return Wait::Ready;
}

Wait write_all(int fd, std::string_view data, Clock::time_point deadline, int wake_fd) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Wait::Failed;
    Wait w = wait_for(fd, POLLOUT, deadline, wake_fd);
    if (w != Wait::Ready) return w;
  }
  return Wait::Ready;
}

}  // namespace

// The layout is the argument count, then each argument as a 4-byte length followed by its bytes,
// then cwd the same way. Example: args {"a"} and cwd "/" give 00000001 00000001 'a' 00000001 '/',
// 14 bytes.
std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd) {
  std::string out;
  put_u32(out, static_cast<uint32_t>(args.size()));
  for (const std::string& a : args) {
    put_u32(out, static_cast<uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<uint32_t>(cwd.size()));
  out += cwd;
  return out;
}

bool decode_handover(std::string_view body, std::vector<std::string>& args, std::string& cwd) {
  uint32_t count = 0;
  if (!get_u32(body, count)) return false;
  // Every argument takes at least its 4-byte length, which bounds the count.
  if (count > body.size() / 4) return false;
  std::vector<std::string> parsed(count);
  for (std::string& a : parsed) {
    if (!get_string(body, a)) return false;
  }
  std::string dir;
  // Bytes left over after cwd make the message malformed. args and cwd are assigned only once
  // everything has parsed, so a failure leaves them untouched.
  if (!get_string(body, dir) || !body.empty()) return false;
  args = std::move(parsed);
  cwd = std::move(dir);
  return true;
}

SingleInstance::SingleInstance(Role role, std::filesystem::path socket_path)
    : role_(role), socket_path_(std::move(socket_path)) {}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& lock_dir,
                                                                const std::filesystem::path& socket_dir) {
  const std::filesystem::path lock_path = lock_dir / "instance.lock";
  const std::filesystem::path sock_path = socket_dir / "instance.sock";
  sockaddr_un addr{};
  if (!fill_address(sock_path, addr)) {
    return fail("The folder " + socket_dir.string() + " has too long a path for the single-instance socket.");
  }

  // O_NOFOLLOW refuses a symbolic link at the lock path, and mode 0600 keeps a newly made lock
  // file to this user.
  os::Fd lock_fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_fd.valid()) return fail("Couldn't open the instance lock " + lock_path.string() + ": " + reason(errno));
  struct stat st {};
  if (::fstat(lock_fd.get(), &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) {
    return fail("The instance lock " + lock_path.string() + " is not a file of this user.");
  }
  int rc = 0;
  do {
    // LOCK_NB makes a lock held by a running primary fail at once with EWOULDBLOCK instead of
    // waiting.
    rc = ::flock(lock_fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      // Kept open to read, at each try, where the running program listens.
      std::unique_ptr<SingleInstance> secondary(new SingleInstance(Role::Secondary, {}));
      secondary->lock_fd_ = std::move(lock_fd);
      return secondary;
    }
    return fail("Couldn't lock " + lock_path.string() + ": " + reason(err));
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance(Role::Primary, sock_path));
  self->lock_fd_ = std::move(lock_fd);

  // Holding the lock means no other instance runs: a socket file left here belongs
  // to a program that died, so it is removed before binding anew.
  if (::unlink(sock_path.c_str()) != 0 && errno != ENOENT) {
    return fail("Couldn't remove the old socket " + sock_path.string() + ": " + reason(errno));
  }
  // Non-blocking, so accept4 returns instead of waiting if a pending connection is gone by the
  // time it runs.
  self->listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!self->listen_fd_.valid()) return fail("Couldn't create the single-instance socket: " + reason(errno));
  if (::bind(self->listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("Couldn't bind the socket " + sock_path.string() + ": " + reason(errno));
  }
  // Nothing connects before listen(), so tightening the mode here leaves no window.
  if (::chmod(sock_path.c_str(), 0600) != 0) {
    return fail("Couldn't restrict the socket " + sock_path.string() + ": " + reason(errno));
  }
  // Allows 16 pending connections. hand_over retries refused or EAGAIN connects until its
  // deadline.
  if (::listen(self->listen_fd_.get(), 16) != 0) {
    return fail("Couldn't listen on the socket " + sock_path.string() + ": " + reason(errno));
  }
  // Later starts find the socket through the lock file. A reader that comes between
  // the two calls sees no whole line and tries again.
  const std::string line = sock_path.string() + "\n";
  // Truncating first means a shorter path leaves no tail of an older, longer line behind it.
  if (::ftruncate(self->lock_fd_.get(), 0) != 0 ||
      ::pwrite(self->lock_fd_.get(), line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    return fail("Couldn't write the instance lock " + lock_path.string() + ": " + reason(errno));
  }
  int wake[2];
  // The read end lets the destructor interrupt both the accept poll and any wait on a connection
  // in progress.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("Couldn't create a pipe: " + reason(errno));
  self->wake_read_.reset(wake[0]);
  self->wake_write_.reset(wake[1]);
  return self;
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    // One byte is enough: nothing reads from the pipe, so it stays readable and every later poll
    // in the thread sees it.
    char byte = 1;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    listener_.join();
  }
  listen_fd_.reset();
  wake_read_.reset();
  wake_write_.reset();
  if (role_ == Role::Primary) {
    // Still holding the lock: the socket file can only be ours, and the lock file
    // stops naming it before the next start may take the lock.
    ::unlink(socket_path_.c_str());
    (void)::ftruncate(lock_fd_.get(), 0);
  }
  // The lock is released last, after the socket file is removed and the lock file emptied.
  lock_fd_.reset();
}

void SingleInstance::listen(HandoverFn on_handover) {
  // Only a primary listens, and only once. A second call, or an empty handler, does nothing.
  if (role_ != Role::Primary || listener_.joinable() || !on_handover) return;
  // The handler runs on this thread, not on the caller's. The thread uses this until the
  // destructor joins it.
  listener_ = std::thread([this, fn = std::move(on_handover)] { accept_loop(fn); });
}

void SingleInstance::accept_loop(HandoverFn on_handover) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::deck(std::string("the single-instance listener stopped: ") + reason(errno));
      return;
    }
    // A wake byte ends the loop even when connections are waiting.
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & POLLIN)) continue;
    os::Fd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd.valid()) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
        // Out of resources: give the system a moment instead of spinning.
        pollfd wake = {wake_read_.get(), POLLIN, 0};
        // Returns if woken during the 100 ms pause.
        if (::poll(&wake, 1, 100) > 0) return;
      }
      continue;
    }
    // Connections are served one at a time on this thread, so a slow peer holds up the next until
    // kPeerTimeout ends its reads.
    serve_connection(fd.get(), on_handover);
  }
}

void SingleInstance::serve_connection(int fd, const HandoverFn& on_handover) {
  if (!peer_is_this_user(fd)) {
    log::deck("refused a hand-over from another user");
    return;
  }
  // One deadline covers the header, the body and the reply together.
  const auto deadline = Clock::now() + kPeerTimeout;
  char header[4];
  if (read_exact(fd, header, sizeof header, deadline, wake_read_.get()) != Wait::Ready) return;
  std::string_view header_view(header, sizeof header);
  uint32_t len = 0;
  (void)get_u32(header_view, len);
  // The length is checked before the buffer is allocated, so a forged header cannot make this
  // reserve up to 4 GiB.
  if (len > kMaxMessage) {
    log::deck("dropped a hand-over message that is too large");
    return;
  }
  std::string body(len, '\0');
  if (read_exact(fd, body.data(), body.size(), deadline, wake_read_.get()) != Wait::Ready) return;
  std::vector<std::string> args;
  std::string cwd;
  if (!decode_handover(body, args, cwd)) {
    log::deck("dropped a malformed hand-over message");
    return;
  }
  // Only std::exception is caught. The reply byte goes out only when the handler returned
  // normally.
  try {
    on_handover(std::move(args), std::move(cwd));
  } catch (const std::exception& e) {
    log::deck(std::string("the hand-over handler failed: ") + e.what());
    return;
  }
  (void)write_all(fd, std::string_view(&kAck, 1), deadline, wake_read_.get());
}

Result<void> SingleInstance::hand_over(const std::vector<std::string>& args, const std::string& cwd,
                                       std::chrono::milliseconds timeout) {
  if (role_ != Role::Secondary) return fail("This is the running instance; there is no other to hand over to.");
  std::string body = encode_handover(args, cwd);
  // Uses the same kMaxMessage bound as the listener, so a message that is sent is never dropped
  // for its size.
  if (body.size() > kMaxMessage) return fail("The arguments are too long to hand over to the running program.");
  std::string message;
  put_u32(message, static_cast<uint32_t>(body.size()));
  message += body;

  const auto deadline = Clock::now() + timeout;
  os::Fd fd;
  // The running program may be between taking its lock and binding its socket:
  // keep trying until the deadline.
  for (;;) {
    // The lock file is reread on every turn, because the primary may write its path only after
    // this start opened the file.
    int last_error = try_connect(fd);
    if (last_error == 0) break;
    fd.reset();
    // ENOENT (no path or no socket yet), ECONNREFUSED (not listening yet) and EAGAIN (backlog
    // full) are retried. Any other error ends the hand-over at once.
    if (last_error != ENOENT && last_error != ECONNREFUSED && last_error != EAGAIN) {
      return fail("Couldn't reach the running program: " + reason(last_error) + ".");
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      return fail("Couldn't reach the running program within " + std::to_string(timeout.count()) +
                  " ms: " + reason(last_error) + ".");
    }
    // Waits at most 50 ms between tries, and less near the deadline. ceil keeps a pause under 1 ms
    // from becoming a zero-timeout poll.
    auto pause = std::min<Clock::duration>(left, std::chrono::milliseconds(50));
    ::poll(nullptr, 0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(pause).count()));
  }

  // The listener's user is checked as well, so arguments never go to a socket another user bound
  // at that path.
  if (!peer_is_this_user(fd.get())) return fail("Refused to hand over to a program of another user.");

  auto timed_out = [&] {
    return fail("The running program did not answer within " + std::to_string(timeout.count()) + " ms.");
  };
  // A wake fd of -1 means the waits end only on readiness or at the deadline.
  Wait w = write_all(fd.get(), message, deadline, -1);
  if (w == Wait::TimedOut) return timed_out();
  if (w != Wait::Ready) return fail("The running program closed the connection.");
  char ack = 0;
  w = read_exact(fd.get(), &ack, 1, deadline, -1);
  if (w == Wait::TimedOut) return timed_out();
  if (w != Wait::Ready || ack != kAck) return fail("The running program did not take the arguments.");
  return {};
}

int SingleInstance::try_connect(os::Fd& fd) {
  // Reads up to sun_path's size plus one byte. A longer line is cut off without its newline, so
  // socket_path_in_lock rejects it.
  char text[sizeof(sockaddr_un::sun_path) + 1];
  ssize_t got = 0;
  do {
    got = ::pread(lock_fd_.get(), text, sizeof text, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno;
  auto path = socket_path_in_lock(std::string_view(text, static_cast<size_t>(got)));
  sockaddr_un addr{};
  // No whole line yet: the running program has not bound its socket.
  if (!path || !fill_address(*path, addr)) return ENOENT;
  // socket_path_ keeps the last path read, even if the connect below fails.
  socket_path_ = *path;
  fd.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno;
  int rc = 0;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

std::optional<std::filesystem::path> socket_path_in_lock(std::string_view text) {
  // Accepts only one absolute path ending in a single newline: "/run/x.sock\n" gives /run/x.sock.
  // An empty text, or a line whose newline is not there yet, gives nullopt.
  if (text.size() < 2 || text.front() != '/' || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  if (text.find('\n') != std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::filesystem::path(std::string(text));
}

// Gives the exit status for a second start: 0 when the hand-over succeeded, otherwise 1 after
// logging why.
int run_second_start(SingleInstance& instance, const std::vector<std::string>& args, const std::string& cwd,
                     std::string_view product, std::chrono::milliseconds timeout) {
  auto handed = instance.hand_over(args, cwd, timeout);
  if (handed) return 0;
  log::err_line(std::string(product) + " is already running, but this start could not hand its request over: " +
                handed.message());
  return 1;
}

}  // namespace vuro::desktop
