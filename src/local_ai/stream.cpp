/*
 * Keeps the stream's state under one mutex and one condition variable that every change notifies.
 * push blocks while slots_ frames are queued. read hands out tickets so that concurrent reads are
 * served strictly in arrival order. Each answer starts with a kind byte followed by data or a
 * sentence. Once an End or Error has been delivered, done_ makes every later read get the not-open
 * answer.
 */
#include "local_ai/stream.hpp"

#include <utility>

namespace vuro::local_ai {
namespace {

// The sentence of a queue that ended without its End: never a complete body.
constexpr std::string_view kEndedEarly = "The model server's answer ended before it was complete.";

// An End answer is only its kind byte, and an Error answer is byte 2 followed by its sentence. Any
// kind but Data finishes the request.
ReadAnswer answer_of(const Frame& frame) {
  std::string bytes(1, static_cast<char>(frame.kind));
  if (frame.kind != FrameKind::End) bytes += frame.bytes;
  return {std::move(bytes), frame.kind != FrameKind::Data};
}

}  // namespace

// Byte 0x02 is FrameKind::Error, so the page reads this as an error that finishes the request.
ReadAnswer not_open_answer() { return {std::string(1, '\x02') + "This request is no longer open.", true}; }

bool Stream::push(Frame frame) {
  std::unique_lock lock(mutex_);
  // Stop wakes this wait, so a sender blocked on a full queue can give up.
  changed_.wait(lock, [&] { return stopped_ || queue_.size() < slots_; });
  if (stopped_) return false;
  queue_.push_back(std::move(frame));
  lock.unlock();
  changed_.notify_all();
  return true;
}

void Stream::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

void Stream::stop(std::string why) {
  {
    std::lock_guard lock(mutex_);
    // Only the first reason is kept, but later stops still wake waiters.
    if (!stopped_) stopped_ = std::move(why);
  }
  changed_.notify_all();
}

bool Stream::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_.has_value();
}

std::size_t Stream::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

ReadAnswer Stream::read(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_ticket_++;
  // serving_ advances even after a timeout answer, so a later read never overtakes one that is
  // still polling.
  changed_.wait(lock, [&] { return serving_ == ticket; });
  ReadAnswer answer = take_locked(lock, wait);
  ++serving_;
  lock.unlock();
  changed_.notify_all();
  return answer;
}

ReadAnswer Stream::take_locked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
  if (done_) return not_open_answer();
  if (held_) {
    done_ = true;
    return answer_of(*std::exchange(held_, std::nullopt));
  }
  // A stopped stream's sender may never close it: stopping counts as closing here.
  const bool arrived =
      changed_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_ || stopped_.has_value(); });
  // On timeout the answer is kind byte 0 with no data, and the request stays open.
  if (!arrived) return {std::string(1, '\0'), false};
  if (queue_.empty()) {
    done_ = true;
    // The queue is empty and the stream is closed or stopped: the stop's reason is used if there
    // is one. Otherwise the close came without an End, so the body was cut short.
    return answer_of({FrameKind::Error, stopped_ ? *stopped_ : std::string(kEndedEarly)});
  }
  Frame first = std::move(queue_.front());
  queue_.pop_front();
  if (first.kind != FrameKind::Data) {
    done_ = true;
    changed_.notify_all();
    return answer_of(first);
  }
  std::string joined(1, '\0');
  joined += first.bytes;
  // Joins queued Data until the joined bytes, not counting the kind byte, reach 1 MiB; one large
  // frame can go past that. An End or Error met here is held, and the next read delivers it at
  // once without waiting.
  while (joined.size() - 1 < AI_READ_JOIN_BYTES && !queue_.empty()) {
    Frame next = std::move(queue_.front());
    queue_.pop_front();
    if (next.kind != FrameKind::Data) {
      held_ = std::move(next);
      break;
    }
    joined += next.bytes;
  }
  // Room in the queue: the sender may go on.
  changed_.notify_all();
  return {std::move(joined), false};
}

}  // namespace vuro::local_ai
