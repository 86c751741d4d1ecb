/*
 * Tests the single-instance guard. The first acquire on a data folder becomes primary and owns a
 * Unix socket. Later acquires become secondary and hand their arguments and working directory over
 * that socket to the primary's listener. Inbox collects those hand-overs on the listener's side
 * and lets a test block until they arrive, while connect_raw reaches the socket directly to send
 * hand-made bytes. The cases cover a second process, timeouts, a stale socket, damaged messages, a
 * peer of another user, run_second_start's stderr line, and a lock kept in the data folder while
 * sockets sit in separate runtime folders.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vuro::desktop::SingleInstance;

namespace {

using Clock = std::chrono::steady_clock;

// Hand-overs seen by the primary's listener.
struct Inbox {
  // Guards got, which the listener's callback fills while the test reads it.
  std::mutex m;
  std::condition_variable cv;
  // Each hand-over's arguments and working directory, in arrival order.
  std::vector<std::pair<std::vector<std::string>, std::string>> got;

  // The callback passed to listen(). It locks m and notifies cv, so a test blocked in wait() wakes
  // as soon as a hand-over lands.
  SingleInstance::HandoverFn fn() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(m);
      got.emplace_back(std::move(args), std::move(cwd));
      cv.notify_all();
    };
  }
  // False when fewer than n hand-overs arrived within the limit, 5 seconds by default.
  bool wait(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
  size_t count() {
    std::lock_guard lock(m);
    return got.size();
  }
};

// Connects without the class, to send raw bytes, and returns -1 when nothing accepts. The path is
// cut to fit sun_path, keeping its last byte as the terminator.
int connect_raw(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Declared first so it goes last, after whatever the test left in it.
  vuro::test::TempDir temp_dir_{"vuro-instance"};
  // The ASSERT stops the test when the temporary folder could not be made.
  void SetUp() override {
    dir_ = temp_dir_.path();
    ASSERT_FALSE(dir_.empty());
  }

  // A failed acquire is reported through EXPECT and gives null, so callers ASSERT on the pointer.
  std::unique_ptr<SingleInstance> acquire() {
    auto r = SingleInstance::acquire(dir_);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
    return r.ok() ? std::move(r.value()) : nullptr;
  }

  fs::path dir_;
};

TEST_F(SingleInstanceTest, FirstIsPrimaryAndLaterOnesHandOverArgumentsAndCwd) {
  auto primary = acquire();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->role(), SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(primary->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the owner may read or write the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Inbox inbox;
  primary->listen(inbox.fn());

  auto second = acquire();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
  // Includes an empty argument, a newline, and a byte string built with an explicit length so the
  // embedded NUL and the bytes after it survive.
  const std::vector<std::string> args = {"/usr/bin/ombri-vuro", "ombri-deck://open?deck=@me/talk", "",
                                         "two words\nand a line", std::string("bytes \xff\x00 end", 13)};
  auto r = second->hand_over(args, "/home/someone/My Decks", 5000ms);
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(inbox.wait(1));
  EXPECT_EQ(inbox.got[0].first, args);
  EXPECT_EQ(inbox.got[0].second, "/home/someone/My Decks");
  // The primary itself has nothing to hand over to, so its hand_over fails.
  EXPECT_FALSE(primary->hand_over(args, "/", 100ms).ok());
}

TEST_F(SingleInstanceTest, AnotherProcessIsSecondaryAndIsHeard) {
  auto primary = acquire();
  ASSERT_TRUE(primary);
  Inbox inbox;
  primary->listen(inbox.fn());

  // The child leaves only through _exit, so it never runs the parent's test teardown. Exit 2 means
  // it was not secondary, and 1 means the hand-over failed.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto r = SingleInstance::acquire(dir_);
    if (!r.ok() || r.value()->role() != SingleInstance::Role::Secondary) ::_exit(2);
    ::_exit(r.value()->hand_over({"vuro", "ombri-deck://x"}, "/tmp", 5000ms).ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(inbox.wait(1));
  EXPECT_EQ(inbox.got[0].first, (std::vector<std::string>{"vuro", "ombri-deck://x"}));
}

TEST_F(SingleInstanceTest, HandOverFailsWithinItsBoundWhenNobodyAnswers) {
  auto primary = acquire();
  ASSERT_TRUE(primary);
  auto second = acquire();
  ASSERT_TRUE(second);

  // The primary holds the lock but never listens: the message waits unanswered.
  auto start = Clock::now();
  // The socket exists but nothing reads it, so the hand-over waits out its 300 ms bound; the 250
  // ms floor shows it really waited.
  auto r = second->hand_over({"vuro"}, "/", 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "The running program did not answer within 300 ms.");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);

  // The primary is gone altogether: nothing to connect to.
  primary.reset();
  start = Clock::now();
  r = second->hand_over({"vuro"}, "/", 300ms);
  took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("Couldn't reach the running program"), std::string::npos) << r.message();
  EXPECT_LT(took, 3s);
}

TEST_F(SingleInstanceTest, StaleSocketOfADeadPrimaryIsReplaced) {
  // A socket file left by a program that died: bound, never unlinked.
  {
    // Bound, then closed without unlinking, the file stays behind like a crashed primary's socket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir_ / "instance.sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto primary = acquire();
  ASSERT_TRUE(primary);
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  Inbox inbox;
  primary->listen(inbox.fn());
  auto second = acquire();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->hand_over({"vuro"}, "/", 5000ms).ok());

  // A primary that ends cleanly removes its socket and frees the lock for the next start.
  second.reset();
  primary.reset();
  EXPECT_FALSE(fs::exists(dir_ / "instance.sock"));
  auto next = acquire();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->role(), SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, BadMessagesAreDroppedAndTheListenerGoesOn) {
  auto primary = acquire();
  ASSERT_TRUE(primary);
  Inbox inbox;
  primary->listen(inbox.fn());

  // A header the code names oversized, a length of 5 whose body claims 9 arguments, and two bytes
  // shorter than any header. After each, the primary must hang up without acknowledging.
  const std::string oversized_header("\xff\xff\xff\xff", 4);
  const std::string garbage = std::string("\0\0\0\x05", 4) + std::string("\0\0\0\x09z", 5);  // claims 9 args in 5 bytes
  for (const std::string& bytes : {oversized_header, garbage, std::string("\0\0", 2)}) {
    int fd = connect_raw(primary->socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    char ack = 0;
    // A good hand-over gets one byte back; 0 or -1 from recv means the primary closed without one.
    EXPECT_LE(::recv(fd, &ack, 1, 0), 0) << "a bad message was acknowledged";
    ::close(fd);
  }
  // A peer that connects and says nothing does not block the others for long.
  int silent = connect_raw(primary->socket_path());
  ASSERT_GE(silent, 0);

  auto second = acquire();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->hand_over({"vuro", "ok"}, "/", 5000ms).ok());
  ASSERT_TRUE(inbox.wait(1));
  // Exactly one, so none of the bad messages reached the handler.
  EXPECT_EQ(inbox.count(), 1u);
  ::close(silent);
}

// After a round trip, cuts at 0, 3 and one byte short, a trailing extra byte and a lone oversized
// header must all fail to decode.
TEST(HandoverMessage, DecodesWhatWasEncodedAndRejectsDamagedBodies) {
  const std::vector<std::string> args = {"a", "", "ombri-deck://x y"};
  std::string body = vuro::desktop::encode_handover(args, "/cwd");
  std::vector<std::string> got;
  std::string cwd;
  ASSERT_TRUE(vuro::desktop::decode_handover(body, got, cwd));
  EXPECT_EQ(got, args);
  EXPECT_EQ(cwd, "/cwd");

  for (size_t cut : {size_t(0), size_t(3), body.size() - 1}) {
    EXPECT_FALSE(vuro::desktop::decode_handover(std::string_view(body).substr(0, cut), got, cwd)) << cut;
  }
  EXPECT_FALSE(vuro::desktop::decode_handover(body + "x", got, cwd));
  EXPECT_FALSE(vuro::desktop::decode_handover(std::string("\xff\xff\xff\xff", 4), got, cwd));
}

TEST_F(SingleInstanceTest, APeerOfAnotherUserIsRefused) {
  // Only root can switch the forked child to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto primary = acquire();
  ASSERT_TRUE(primary);
  Inbox inbox;
  primary->listen(inbox.fn());
  // Open the way on purpose so that only the peer check stands between.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(primary->socket_path().c_str(), 0666);

  // Frames the body with a 4-byte big-endian length by hand. Setting only the last byte limits
  // this to bodies under 256 bytes.
  const std::string message = [] {
    std::string body = vuro::desktop::encode_handover({"vuro", "ombri-deck://evil"}, "/");
    std::string m(4, '\0');
    m[3] = static_cast<char>(body.size());
    return m + body;
  }();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 3 or 4 means the child could not switch user or connect. Otherwise 0 means no
    // acknowledgement came, and 1 means the primary accepted.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = connect_raw(primary->socket_path());
    if (fd < 0) ::_exit(4);
    // The primary may already have hung up: a failed send is a refusal too.
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char ack = 0;
    ::_exit(::recv(fd, &ack, 1, 0) == 1 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(inbox.count(), 0u);
}

}  // namespace

namespace {

// run_second_start returns 1 and prints one stderr line naming the program and the reason.
TEST_F(SingleInstanceTest, ASecondStartWhoseHandOverFailsSaysWhyAndFails) {
  auto primary = acquire();  // holds the lock and never listens: a first start that hung
  ASSERT_TRUE(primary);
  auto second = acquire();
  ASSERT_TRUE(second);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {"hung", {"vuro"}, "The running program did not answer within 200 ms."},
      {"too long", {"vuro", std::string(SingleInstance::kMaxMessage, 'a')},
       "The arguments are too long to hand over to the running program."},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(vuro::desktop::run_second_start(*second, c.args, "/", "Ombri Vuro", 200ms), 1) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Ombri Vuro is already running, but this start could not hand its request over: ") +
                  c.reason + "\n")
        << c.name;
  }

  // The lock is held by something that never binds the socket at all.
  primary.reset();
  // flock on the lock file without binding a socket: the start becomes secondary and finds nothing
  // to connect to within 200 ms.
  int holder = ::open((dir_ / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  auto third = acquire();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->role(), SingleInstance::Role::Secondary);
  testing::internal::CaptureStderr();
  EXPECT_EQ(vuro::desktop::run_second_start(*third, {"vuro"}, "/", "Ombri Vuro", 200ms), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Couldn't reach the running program within 200 ms"),
            std::string::npos);
  ::close(holder);

  // A primary that listens takes the arguments: success, and nothing said.
  auto listening = acquire();
  ASSERT_TRUE(listening);
  Inbox inbox;
  listening->listen(inbox.fn());
  testing::internal::CaptureStderr();
  EXPECT_EQ(vuro::desktop::run_second_start(*third, {"vuro", "x"}, "/", "Ombri Vuro", 5000ms), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

namespace {

// The lock stays with the data folder: starts that see different runtime folders
// (XDG_RUNTIME_DIR set, unset, not made yet) still find the one running program.
TEST_F(SingleInstanceTest, StartsWithTheirSocketsInDifferentFoldersShareTheDataFoldersLock) {
  const fs::path data = dir_ / "data";
  fs::create_directories(data);
  fs::create_directories(dir_ / "run-a");
  fs::create_directories(dir_ / "run-b");
  // The second argument is the runtime folder for the socket; the lock stays in data.
  auto r = SingleInstance::acquire(data, dir_ / "run-a");
  ASSERT_TRUE(r.ok()) << r.message();
  auto primary = std::move(r.value());
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  Inbox inbox;
  primary->listen(inbox.fn());

  auto other = SingleInstance::acquire(data, dir_ / "run-b");
  ASSERT_TRUE(other.ok()) << other.message();
  ASSERT_EQ(other.value()->role(), SingleInstance::Role::Secondary);
  ASSERT_TRUE(other.value()->hand_over({"vuro", "ombri-deck://x"}, "/", 5000ms).ok());
  ASSERT_TRUE(inbox.wait(1));
  EXPECT_EQ(inbox.got[0].first, (std::vector<std::string>{"vuro", "ombri-deck://x"}));
  // The secondary makes no socket of its own; it finds the primary's socket through the data
  // folder's lock.
  EXPECT_FALSE(fs::exists(dir_ / "run-b" / "instance.sock"));

  // Once the running program ends, the next start of either kind is the running one.
  other.value().reset();
  primary.reset();
  auto next = SingleInstance::acquire(data, dir_ / "run-b");
  ASSERT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(next.value()->role(), SingleInstance::Role::Primary);
}

// Only one absolute path ending in a newline names a socket. Empty, cut-off, relative, two-line or
// NUL-bearing text names none.
TEST(InstanceLock, NamesASocketOnlyOnceItsLineIsWhole) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  } cases[] = {
      {"/run/user/0/io.ombri.vuro/instance.sock\n", "/run/user/0/io.ombri.vuro/instance.sock"},
      {"", std::nullopt},
      {"/run/user/0/io.ombri.vuro/inst", std::nullopt},  // written halfway
      {"relative/instance.sock\n", std::nullopt},
      {"/a\n/b\n", std::nullopt},
      {std::string("/a\0b\n", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = vuro::desktop::socket_path_in_lock(c.text);
    // Compared as strings, so an empty optional matches only nullopt.
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.path);
  }
}

}  // namespace
