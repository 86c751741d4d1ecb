#pragma once
// Command calls in tests: the one recording reply, and the one way to run a
// command row without the channel around it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/desktop.hpp"
#include "ipc/call.hpp"
#include "ipc/table.hpp"
#include "os/headers.hpp"

namespace vuro::desktop {
class FakeDesktop;
}

namespace vuro::test {

// The answer of a command call: its kind and text, how many answers came (a
// command answers exactly once) and on which thread. Given a responder, it
// passes each answer on to it once noted (a page still gets its answer).
class RecordingReply final : public desktop::CommandResponder {
 public:
  RecordingReply() = default;
  explicit RecordingReply(std::shared_ptr<desktop::CommandResponder> then) : then_(std::move(then)) {}

  void json(std::string text) override { answer("json", std::move(text)); }
  void bytes(std::string data) override { answer("bytes", std::move(data)); }
  void error(std::string sentence) override { answer("error", std::move(sentence)); }

  // "" until answered, then "json", "bytes" or "error" (of the last answer).
  [[nodiscard]] std::string kind() const;
  // The last answer's JSON text, bytes or sentence.
  [[nodiscard]] std::string text() const;
  [[nodiscard]] int answers() const;
  // The thread the last answer came from; none before an answer.
  [[nodiscard]] std::optional<std::thread::id> thread() const;
  // Waits up to timeout for an answer, running the fake desktop's main-thread
  // work meanwhile when one is given; true when one came.
  bool wait(std::chrono::milliseconds timeout, desktop::FakeDesktop* main = nullptr) const;

 private:
  void answer(const char* kind, std::string text);

  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  std::string kind_, text_;
  int answers_ = 0;
  std::optional<std::thread::id> thread_;
  std::shared_ptr<desktop::CommandResponder> then_;
};

// A call as the invoke entry of a page's top frame in the main window makes it,
// with that page and the frame's origin; its body is raw bytes when the content
// type says so. Tests change the rest (label, main_frame) for calls from elsewhere.
[[nodiscard]] desktop::CommandCall top_frame_call(std::string name,
                                                  os::Headers headers = {{"content-type", "application/json"}},
                                                  std::string page = "app://localhost/index.html",
                                                  std::string origin = "app://localhost");

// Runs the row of call.name in table as the command channel runs a granted
// call, the calling thread standing in for the main thread: an inline row
// answers on it; a task row's start runs on it and its work on the thread
// returned (not joinable when there is no work). reply must outlive that thread.
// A name the table lacks fails the test and answers nothing.
[[nodiscard]] std::thread start_row(const ipc::Table& table, ipc::Call call, ipc::Reply& reply);

}  // namespace vuro::test
