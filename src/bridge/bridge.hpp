#pragma once
// The bridge: the odshell scheme through which every page, decks included, asks
// for presenting-only services ("odshell://localhost/COMMAND?query"). What a
// request may do is decided only by the label of the window whose web view sent
// it. Window work is done at once on the main thread, where the scheme hands
// requests over; only what blocks (handing a link to the system) goes to a small
// pool of workers behind a bounded queue. Each window's relay bodies ("bc") are
// bounded by a byte budget, so one window's flood cannot hold up the others.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "bridge/services.hpp"
#include "desktop/desktop.hpp"

namespace vuro::bridge {

struct BridgeOptions {
  unsigned workers = 4;
  // Queued requests not yet answered, in all and from one window. A request that
  // would queue past either bound is answered at once with 503 {"error":"busy","ok":false}.
  std::size_t max_pending = 64;
  std::size_t max_pending_per_window = 32;
  // The monotonic clock of the relay budget; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class Bridge {
 public:
  explicit Bridge(Services& app, BridgeOptions options = {});
  // Answers what is still queued with 503 and joins the workers.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The odshell scheme's handler, on the main thread: answers a pre-flight
  // (OPTIONS) with 204 and window work at once; queues what blocks and returns
  // before that is answered.
  void serve_bridge(desktop::SchemeRequest request, std::shared_ptr<desktop::SchemeResponder> responder);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vuro::bridge
