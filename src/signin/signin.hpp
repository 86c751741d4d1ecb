#pragma once
// The desktop sign-in: the program asks the deck host for a short code, the user
// approves it in the system browser, and the program polls the host until the
// code is approved, denied or expired. At most one attempt waits at a time; a
// new start replaces it, and the older attempt's poll ends quietly at its next tick.
//
// The code and the poll value are secrets of the attempt: they go to the host,
// to the page that asked and into the browser address, never into a log line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "os/result.hpp"
#include "web/vuro_url.hpp"

namespace vuro::signin {

// What the sign-in does outside itself. Called from any thread; nothing here
// waits for the work it hands on, and all of it is dropped once the program quits.
class Effects {
 public:
  virtual ~Effects() = default;
  // Pushes the "signin" event (payload compact JSON) to the main window's page.
  virtual void emit(std::string payload_json) = 0;
  // Hands the approval address to the system browser.
  virtual void open_browser(std::string url) = 0;
  // Brings the main window forward and loads url in it.
  virtual void show_main_and_load(std::string url) = 0;
  // Runs tick on the task pool after delay.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> tick) = 0;
  // The monotonic clock deadlines are read from (tests move it by hand).
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() = 0;
};

class SignIn : public std::enable_shared_from_this<SignIn> {
 public:
  // device: the name the host shows the user for this computer.
  SignIn(web::Hosts hosts, std::shared_ptr<const net::HttpClient> http, std::shared_ptr<Effects> effects,
         std::string device);

  // desktop_sign_in, on the task pool: asks the host for a code, makes it the
  // waiting attempt, opens the approval page and starts polling. The answer's
  // JSON, or the sentence; a failure changes nothing.
  [[nodiscard]] Result<std::string> start();
  // desktop_sign_in_cancel: drops the waiting attempt, if any, and says "idle".
  void cancel();
  // desktop_sign_in_reopen: opens the waiting attempt's approval page again.
  [[nodiscard]] Result<void> reopen();
  // Finishes the waiting attempt when its code is exactly code: "approved", and
  // the main window goes to the host's completion address. False when nothing
  // matched (then nothing happens), so an approval seen twice completes once.
  bool complete(const std::string& code);

  // One poll of attempt `attempt`, then the next one after period, until it ends.
  void poll_tick(uint64_t attempt, std::chrono::milliseconds period);

 private:
  struct Pending {
    std::string code;
    std::string poll;
    std::string url;  // the approval page for this code
    std::chrono::steady_clock::time_point deadline;
    uint64_t attempt = 0;
  };

  // Empties the record when it still holds this attempt; true when it did.
  bool clear_pending(uint64_t attempt);
  // The address of path on the deck host with the query pairs appended.
  [[nodiscard]] Result<std::string> host_address(std::string_view path, std::string_view query) const;

  const web::Hosts hosts_;
  const std::shared_ptr<const net::HttpClient> http_;
  const std::shared_ptr<Effects> effects_;
  const std::string device_;
  mutable std::mutex mutex_;  // guards pending_ only; never held across a request or a hand-off
  std::optional<Pending> pending_;
  std::atomic<uint64_t> attempts_{0};
};

}  // namespace vuro::signin
