#pragma once
// The open requests to model servers on this computer: starting one (checks,
// send, wait for the head), reading its body frame by frame, cancelling, and
// dropping requests nobody has read for ten minutes. One instance serves the
// program; every method may block and runs off the main thread, except cancel.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_ai/request.hpp"
#include "local_ai/stream.hpp"
#include "os/result.hpp"

namespace vuro::local_ai {

class Transfer;

// Requests open or starting at once; a start beyond them is refused. Starts and
// reads waiting together are held to the same number, since each holds a worker
// of the task pool: a read beyond it answers "nothing yet" at once. Only the
// current page's count: a page that went takes its places with it.
inline constexpr std::size_t MAX_OPEN_AI_REQUESTS = 8;
// Tickets a page cancelled before their starts reached the proxy, remembered for
// those starts; past this many the oldest is forgotten, so a page that cancels
// tickets it never starts holds no more memory than this.
inline constexpr std::size_t MAX_EARLY_CANCELS = 256;

struct ProxyOptions {
  std::chrono::milliseconds read_wait{15000};    // a read's longest wait for the next frame
  // A start waits for the status line and headers as long as its page does:
  // only the connect is bounded.
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::seconds idle{600};                // an open request unread this long goes at the next start
  // The monotonic clock that idle times are measured with (tests move it).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class Proxy {
 public:
  explicit Proxy(ProxyOptions options = {});
  // Stops every open request.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Checks and sends the request and waits for its head: {"id","status","headers"}
  // as compact JSON, or the sentence for the page. page is current_page() when
  // the page asked; ticket, the page's own name for the start, lets it give up
  // before an id exists (cancel_start). Blocks until the head comes or the page
  // gives up, goes, or the program quits.
  [[nodiscard]] Result<std::string> start(const Request& request, const std::vector<uint16_t>& allowed_ports,
                                          std::string_view user_agent, uint64_t page = 0,
                                          std::optional<uint64_t> ticket = std::nullopt);
  // One read answer (raw bytes) of request id. Blocks up to the read wait.
  [[nodiscard]] std::string read(uint64_t id);
  // Ends request id, if it is open. Does not block.
  void cancel(uint64_t id);
  // The current page gave up on its starts named ticket (its fetch was aborted):
  // those still waiting for their heads end, and one that has not reached the
  // proxy yet (its arguments are still being read) ends as it arrives, sending
  // nothing. A ticket whose start already came in this page is not kept for a
  // later one. Does not block.
  void cancel_start(uint64_t ticket);
  // The page that requests started now belong to.
  [[nodiscard]] uint64_t current_page() const { return page_.load(); }
  // The page that asked for local AI so far is gone (the dashboard reloaded or
  // went elsewhere, its window closed, the program quits): its open requests
  // and its starts still waiting for their heads end. Does not block.
  void page_replaced();

  // Requests in the table.
  [[nodiscard]] std::size_t open_count() const;
  // Reads under way (waiting for their turn or for a frame).
  [[nodiscard]] std::size_t waiting_reads() const;
  // Frames waiting in request id's queue; none when it is not open.
  [[nodiscard]] std::optional<std::size_t> queued(uint64_t id) const;
  // Transfers whose threads are still running (their connections open).
  [[nodiscard]] int running_transfers() const { return running_->load(); }

 private:
  struct Open {
    std::shared_ptr<Stream> stream;
    std::shared_ptr<Transfer> transfer;
    std::chrono::steady_clock::time_point touched;
  };
  // A start waiting for its head.
  struct Starting {
    uint64_t page = 0;
    std::optional<uint64_t> ticket;
    std::shared_ptr<Transfer> transfer;
    bool cancelled = false;  // its page gave up or went: a head that still came is not handed over
  };
  // Takes out every request idle for the idle time or more; the caller stops them.
  std::vector<Open> prune_locked(std::chrono::steady_clock::time_point now);
  void forget_locked(uint64_t id, const std::shared_ptr<Stream>& stream);
  // Whether the current page cancelled ticket before its start came; forgets it.
  bool take_early_cancel_locked(std::optional<uint64_t> ticket);
  // The current page's start named ticket came (a cancel of it is no early one).
  void note_started_locked(std::optional<uint64_t> ticket);
  [[nodiscard]] bool started_locked(uint64_t ticket) const;
  // Starts of the current page still waiting for their heads: with its reads,
  // what the cap counts.
  [[nodiscard]] std::size_t starting_now_locked() const;

  ProxyOptions options_;
  mutable std::mutex mutex_;
  std::map<uint64_t, Open> open_;
  std::map<uint64_t, Starting> starting_;  // by a number of their own
  std::deque<uint64_t> early_cancels_;     // the current page's, oldest first
  // The current page's tickets whose starts came, as runs first -> last: the page
  // numbers its starts in order, so they join into few. Past MAX_EARLY_CANCELS
  // runs the lowest is forgotten.
  std::map<uint64_t, uint64_t> started_tickets_;
  uint64_t next_start_ = 0;
  std::size_t reading_ = 0;      // reads under way
  std::size_t reading_now_ = 0;  // those of them the current page asked for
  std::atomic<uint64_t> next_id_{1};
  std::atomic<uint64_t> page_{0};  // changed under mutex_, read anywhere
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace vuro::local_ai
