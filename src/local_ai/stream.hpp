#pragma once
// One request's body on its way to the page: a bounded queue of frames filled by
// the request's own transfer thread and emptied by reads, which take turns in
// the order they came. A read is one long poll: it waits a bounded time for the
// next frame and joins whatever data is already queued.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vuro::local_ai {

// Frames a queue holds before the transfer waits for the page to read.
inline constexpr std::size_t AI_FRAME_SLOTS = 64;
// A read stops joining queued data once it holds this many bytes.
inline constexpr std::size_t AI_READ_JOIN_BYTES = std::size_t{1} << 20;

// The first byte of a read answer, and the kind of a queued frame.
enum class FrameKind : uint8_t { Data = 0, End = 1, Error = 2 };

struct Frame {
  FrameKind kind = FrameKind::Data;
  std::string bytes;  // the body's bytes (Data) or the sentence (Error)
};

// One read answer and whether the request is over with it.
struct ReadAnswer {
  std::string bytes;
  bool finished = false;
};

// The answer for a request that is not open.
[[nodiscard]] ReadAnswer not_open_answer();

class Stream {
 public:
  explicit Stream(std::size_t slots = AI_FRAME_SLOTS) : slots_(slots) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Sender: queues a frame, waiting while the queue is full; false once the
  // stream was stopped (the frame is dropped and the sender should end).
  bool push(Frame frame);
  // Sender: nothing more comes. Frames already queued can still be read.
  void close();
  // Ends the stream from the page's side (cancel, idle): a waiting sender gives
  // up, and once the queued frames are read, reads answer why as an error.
  void stop(std::string why);
  [[nodiscard]] bool stopped() const;

  // One read: waits for its turn behind earlier reads, then up to `wait` for a frame.
  [[nodiscard]] ReadAnswer read(std::chrono::milliseconds wait);

  // Frames waiting in the queue.
  [[nodiscard]] std::size_t queued() const;

 private:
  ReadAnswer take_locked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait);

  const std::size_t slots_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Frame> queue_;
  std::optional<Frame> held_;  // an End or Error met while joining, for the next read
  bool closed_ = false;        // the sender is done
  bool done_ = false;          // a read delivered the last answer
  std::optional<std::string> stopped_;
  uint64_t next_ticket_ = 0;   // reads take turns in the order they came
  uint64_t serving_ = 0;
};

}  // namespace vuro::local_ai
