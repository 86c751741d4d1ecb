/*
 * RecordingReply notes each answer under its mutex, wakes any waiters and then forwards the answer
 * to an optional responder. wait polls in 5 ms steps and drains a fake desktop between steps.
 * top_frame_call builds a CommandCall shaped like one from the main window's top frame. start_row
 * runs one table row directly, either inline or by starting its work on a new thread.
 */
#include "support/command_call.hpp"

#include <gtest/gtest.h>

#include "desktop/fake/fake_desktop.hpp"

namespace vuro::test {

void RecordingReply::answer(const char* kind, std::string text) {
  // Noted and told under the lock, then passed on through a copy of the
  // forwarder: once a waiter sees the answer, this thread touches the reply no
  // more (tests free it then).
  const std::shared_ptr<desktop::CommandResponder> then = then_;
  {
    std::lock_guard lock(mutex_);
    kind_ = kind;
    // Stored as a copy, because `text` is still moved into the forwarder afterwards.
    text_ = text;
    ++answers_;
    thread_ = std::this_thread::get_id();
    answered_.notify_all();
  }
  if (!then) return;
  // Any kind other than "json" or "bytes" is forwarded as an error.
  if (std::string_view(kind) == "json") {
    then->json(std::move(text));
  } else if (std::string_view(kind) == "bytes") {
    then->bytes(std::move(text));
  } else {
    then->error(std::move(text));
  }
}

std::string RecordingReply::kind() const {
  std::lock_guard lock(mutex_);
  return kind_;
}

std::string RecordingReply::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

int RecordingReply::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

std::optional<std::thread::id> RecordingReply::thread() const {
  std::lock_guard lock(mutex_);
  return thread_;
}

bool RecordingReply::wait(std::chrono::milliseconds timeout, desktop::FakeDesktop* main) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Draining happens before the lock is taken, so main-thread work that answers this reply can
    // take the mutex without a deadlock.
    if (main) main->drain();
    std::unique_lock lock(mutex_);
    if (answers_ > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The 5 ms bound brings the loop back to drain and to check the deadline even when no
    // notification comes.
    answered_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

desktop::CommandCall top_frame_call(std::string name, os::Headers headers, std::string page, std::string origin) {
  desktop::CommandCall c;
  c.label = "main";
  c.frame_url = page;  // the top frame's document, loaded at the page's address
  c.page_url = std::move(page);
  c.frame_origin = std::move(origin);
  c.main_frame = true;
  c.command = std::move(name);
  // The header value is compared for equality with "application/octet-stream" only.
  c.raw = os::find_header(headers, "content-type") == "application/octet-stream";
  c.headers = std::move(headers);
  return c;
}

std::thread start_row(const ipc::Table& table, ipc::Call call, ipc::Reply& reply) {
  const ipc::Row* row = table.find(call.name);
  EXPECT_NE(row, nullptr) << call.name;
  // A default-constructed thread is not joinable, so callers can tell that there is no work to
  // join.
  if (row == nullptr) return {};
  if (row->runs == ipc::Runs::Inline) {
    row->handler(call, reply);
  } else if (ipc::Work work = row->start(call, reply)) {
    // The lambda captures reply by reference, so reply must outlive the returned thread.
    return std::thread([work = std::move(work), &reply] { work(reply); });
  }
  return {};
}

}  // namespace vuro::test
