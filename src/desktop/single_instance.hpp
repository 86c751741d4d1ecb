#pragma once
// One running program per data folder: the first start holds a lock file in the
// data folder and listens on a Unix socket (mode 0600, same user only) in a private
// runtime folder, whose path it writes into the lock file; a later start reads that
// path and hands its arguments and working directory over the socket, then ends.
// The lock stays with the data folder because the data folder is what must not be
// shared: two starts that see different runtime folders still find each other.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/fd.hpp"
#include "os/result.hpp"

namespace vuro::desktop {

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Called on the listener thread with the later start's arguments and working directory.
  using HandoverFn = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Largest hand-over message accepted or sent, in bytes.
  static constexpr std::size_t kMaxMessage = 64 * 1024;

  // Takes the lock in lock_dir (the data folder, private to this user): on success this
  // process is Primary, its socket is bound in socket_dir and named in the lock file;
  // when another process holds the lock, Secondary.
  [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& lock_dir,
                                                                       const std::filesystem::path& socket_dir);
  // Lock and socket in one folder.
  [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir) {
    return acquire(dir, dir);
  }

  // Primary: stops listening, removes the socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  [[nodiscard]] Role role() const { return role_; }

  // Primary: accepts hand-overs on a background thread from now on (a later start
  // that came earlier waits in the socket's backlog). Once only; Secondary: no effect.
  void listen(HandoverFn on_handover);

  // Secondary: sends args and cwd to the primary and waits at most `timeout` for its
  // acknowledgement. Ok only when the primary took them.
  [[nodiscard]] Result<void> hand_over(const std::vector<std::string>& args, const std::string& cwd,
                                       std::chrono::milliseconds timeout);

  // Primary: the socket's path (for tests and diagnostics).
  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(Role role, std::filesystem::path socket_path);
  // Secondary: connects to the socket the lock file names, once it names one.
  [[nodiscard]] int try_connect(os::Fd& fd);
  void accept_loop(HandoverFn on_handover);
  void serve_connection(int fd, const HandoverFn& on_handover);

  Role role_;
  std::filesystem::path socket_path_;
  os::Fd lock_fd_;
  os::Fd listen_fd_;
  os::Fd wake_read_;
  os::Fd wake_write_;
  std::thread listener_;
};

// How long a later start waits for the running program to take its arguments.
inline constexpr std::chrono::milliseconds kHandOverTimeout{10'000};

// A later start's whole job: hands args and cwd to the running program (`product`
// names it) within timeout. 0 when it took them; otherwise the reason goes to
// standard error and the answer is 1, so a failed start never looks like success.
[[nodiscard]] int run_second_start(SingleInstance& instance, const std::vector<std::string>& args,
                                   const std::string& cwd, std::string_view product,
                                   std::chrono::milliseconds timeout = kHandOverTimeout);

// The socket path a lock file's text names: one absolute path and a line end;
// none while the running program has not written it whole. Exposed for tests.
[[nodiscard]] std::optional<std::filesystem::path> socket_path_in_lock(std::string_view text);

// Encodes a hand-over message body (without the length prefix); exposed for tests.
[[nodiscard]] std::string encode_handover(const std::vector<std::string>& args, const std::string& cwd);
// Decodes a message body; false when it is malformed.
[[nodiscard]] bool decode_handover(std::string_view body, std::vector<std::string>& args, std::string& cwd);

}  // namespace vuro::desktop
