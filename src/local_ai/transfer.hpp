#pragma once
// One request to a model server on its own thread (net::HttpClient): the status line and
// headers are handed to whoever waits for them, then the body moves into the
// request's stream, as fast as the page reads it. No proxy, no redirects, and a
// "localhost" that always means the loopback addresses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "local_ai/stream.hpp"
#include "net/http.hpp"
#include "os/headers.hpp"
#include "url/url.hpp"

namespace vuro::local_ai {

// What goes out: built only from a request that passed the checks.
struct Outgoing {
  url::Url url;  // exactly what is sent
  bool post = false;
  os::Headers headers;  // already filtered
  std::optional<std::string> body;
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{5000};
};

// The model server's status line and headers (names as the server wrote them).
struct Head {
  long status = 0;
  os::Headers headers;
};

// Why no head arrived.
struct SendFailure {
  enum class Kind { NothingAnswering, Stopped, Other } kind = Kind::Other;
  std::string text;  // the HTTP library's words for Other; why it was stopped for Stopped
};

class Transfer {
 public:
  // Starts the request on a thread of its own, which fills the stream with the
  // body. running counts the transfers whose threads have not ended. A transfer
  // stopped before it is launched sends nothing.
  static void launch(const std::shared_ptr<Transfer>& transfer, std::shared_ptr<std::atomic<int>> running);

  // Waits for the head, as long as the model server takes (only the connect is
  // bounded), or until the transfer is stopped.
  [[nodiscard]] std::variant<Head, SendFailure> wait_head();

  // Ends the transfer at once (its connection closes); the stream, and a
  // waiter for a head that has not come, read why.
  void stop(std::string why);

  Transfer(Outgoing outgoing, std::shared_ptr<Stream> stream);
  ~Transfer();

 private:
  void run();
  // Hands the waiter its answer; only the first counts.
  void announce(std::variant<Head, SendFailure> head);

  Outgoing out_;
  std::shared_ptr<Stream> stream_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable head_ready_;
  std::optional<std::variant<Head, SendFailure>> head_;
  net::StopSignal stop_;  // wakes the transfer and closes its connection
};

}  // namespace vuro::local_ai
