#pragma once
// The body bytes one window's unanswered frame messages may hold at once. The
// GTK backend maps a large body (a sealed memfd) only once the budget holds it,
// so the budget bounds the program's memory; a message past it waits its turn
// instead of being refused, while the page's process keeps its bytes, and the
// answers that give bytes back let the waiting ones in, first come first served.
// The page script keeps what it sends within the budget and holds the rest in
// the page, so the waiting bounds stop only a page that floods the frame function
// itself. Any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vuro::desktop {

struct BodyBudgetLimits {
  std::size_t held = std::size_t{128} << 20;  // body bytes taken at once
  // What may wait, so that a page cannot grow the queue without end.
  std::size_t waiting = 256;
  std::size_t waiting_bytes = std::size_t{512} << 20;
  // A body this small passes the waiting ones when it fits: one already in the
  // program's memory (inline in its message) saves nothing by waiting, and small
  // calls stay quick while large ones queue.
  std::size_t passes = 0;
};

class BodyBudget : public std::enable_shared_from_this<BodyBudget> {
 public:
  // Bytes taken from the budget, given back when the hold goes (or on release).
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release();

   private:
    friend class BodyBudget;
    Hold(std::shared_ptr<BodyBudget> budget, std::size_t size) : budget_(std::move(budget)), size_(size) {}
    std::shared_ptr<BodyBudget> budget_;
    std::size_t size_ = 0;
  };
  // Called once with the hold; `waited` tells whether it runs inside take (false)
  // or later, on the thread whose release made room (true).
  using Start = std::function<void(Hold hold, bool waited)>;

  [[nodiscard]] static std::shared_ptr<BodyBudget> make(BodyBudgetLimits limits = {});

  // Starts at once when `size` fits and no earlier message waits (or the body
  // passes them); else waits its turn. False, and start let go unrun, when the
  // body is larger than the whole budget or the waiting bounds are full.
  [[nodiscard]] bool take(std::size_t size, Start start);
  // The window went, or a new document took it: the waiting starts are let go
  // unrun (what they hold answers their old page, which never sees it).
  void drop_waiting();

  [[nodiscard]] const BodyBudgetLimits& limits() const { return limits_; }
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  explicit BodyBudget(BodyBudgetLimits limits) : limits_(limits) {}
  void give_back(std::size_t size);

  struct Waiting {
    std::size_t size;
    Start start;
  };
  const BodyBudgetLimits limits_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::size_t waiting_bytes_ = 0;
  std::deque<Waiting> waiting_;
};

}  // namespace vuro::desktop
