#pragma once
// The shared HTTP client (libcurl): one user agent and timeout set for the deck
// host and downloads. Safe to use from several threads at once: every request
// has its own connection handle.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/headers.hpp"
#include "os/result.hpp"

namespace vuro::net {

// The final response of a request (redirects followed).
struct Response {
  long status = 0;
  os::Headers headers;  // in arrival order, names as the server wrote them
  std::string body;

  // Value of the first header named `name` (case-insensitive); nullopt when absent.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return os::find_header(headers, name);
  }
};

// The slowest a transfer may be: fewer bytes than bytes_per_second on average over
// one window, counted in back-to-back windows from the start, end it (0: no floor).
struct RateFloor {
  uint64_t bytes_per_second = 0;
  std::chrono::milliseconds window{0};
};

// Ends a request from another thread at once: the transfer wakes, its
// connection closes and send fails with Failure::Stopped. One signal a request.
class StopSignal {
 public:
  void stop();  // any thread; also before the request starts
  [[nodiscard]] bool stopped() const;

 private:
  friend class HttpClient;
  // The transfer to wake, while send runs (its libcurl multi handle).
  bool attach(void* multi);
  void detach();

  mutable std::mutex mutex_;
  bool stopped_ = false;
  void* multi_ = nullptr;
};

// Why a request that went out got no whole answer.
enum class Failure {
  NothingAnswering,  // no connection, or none before the connect limit
  Stopped,           // its StopSignal
  Other,
};

// One request. Only url is required; the rest extends a plain GET.
struct Request {
  std::string method = "GET";
  std::string url;
  os::Headers headers;
  std::optional<std::string> body;  // sent as is, with the headers given
  // Replaces the client's overall timeout for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // False: stop once the status and headers are in; the body is not read.
  bool read_body = true;
  // When set, body bytes are handed here as they arrive instead of kept in
  // Response::body; returning false cancels the request.
  std::function<bool(std::string_view chunk)> on_body;
  // A body larger than this fails the request (0: no limit).
  uint64_t max_body_bytes = 0;
  // Ends the request when no byte moves for this long (0: no limit); with
  // timeout 0 a long download on a slow link still finishes.
  std::chrono::milliseconds stall_timeout{0};
  // Ends a transfer that moves, but too slowly to ever finish: with timeout 0 a
  // trickle of a byte every few seconds would otherwise hold it open for good.
  RateFloor min_rate;
  // Called once with the final status and headers, before the first body byte,
  // or, when the body breaks off before its first byte, before send fails;
  // returning false cancels the request.
  std::function<bool(long status, const os::Headers& headers)> on_response;
  // Called when the request fails after on_response was called (the body broke
  // off, or a callback ended it), with the HTTP library's words for why; send
  // then fails as for any request without an answer.
  std::function<void(std::string_view why)> on_broken;
  // Called on every failure after the request went out, before send returns,
  // with the HTTP library's words for why.
  std::function<void(Failure failure, std::string_view why)> on_failed;
  // Ends the request when stopped; outlives the request.
  StopSignal* stop = nullptr;
  // False: a redirect is the answer, and on_response is called as soon as the
  // final status and headers are in, before any body byte arrives.
  bool follow_redirects = true;
  // False: no proxy, whatever the environment says.
  bool use_proxy = true;
  // Sent as written: no "." or ".." in the path folded away.
  bool path_as_is = false;
  // Only the headers given: none of the library's own Content-Type or "Expect: 100-continue".
  bool only_given_headers = false;
  // Names pinned to addresses, as "host:port:address[,address…]".
  std::vector<std::string> resolve;
};

struct HttpClientOptions {
  std::string user_agent;  // empty: none sent
  std::chrono::milliseconds connect_timeout{8000};
  std::chrono::milliseconds timeout{30000};  // overall, per request
};

class HttpClient {
 public:
  // The program's client: user agent "OmbriVuro/<version>", 8 s to connect, 30 s per request.
  explicit HttpClient(std::string_view version);
  explicit HttpClient(HttpClientOptions options);

  // Performs one request. Any HTTP status is a Response; an Error is a request
  // that got no response (bad URL, connection, TLS, timeout, cancel).
  [[nodiscard]] Result<Response> send(const Request& request) const;

  // GET url, body read in full.
  [[nodiscard]] Result<Response> get(const std::string& url,
                                     std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  // GET url, status and headers only: the body is not read.
  [[nodiscard]] Result<Response> get_head(const std::string& url,
                                          std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  [[nodiscard]] const HttpClientOptions& options() const { return options_; }

 private:
  // Drives one transfer (libcurl's multi and easy handles) until it ends or stop is set.
  static int perform(void* multi, void* easy, StopSignal* stop);
  HttpClientOptions options_;
};

// The standard reason phrase of an HTTP status ("Not Found"); empty for a status without one.
[[nodiscard]] std::string_view reason_phrase(long status);

// How long the health probe waits for the deck host.
inline constexpr std::chrono::milliseconds kProbeTimeout{5000};

// One GET of url (5 s): true when a response arrives with a status below 500.
[[nodiscard]] bool probe_online(const HttpClient& client, std::string_view url);

// The deck host as an origin: every trailing '/' removed.
[[nodiscard]] std::string host_origin(std::string_view vuro_host_text);

// The launcher's view of the deck host, as compact JSON with keys in this order:
// {"vuroHost": origin, "online": probe of origin + "/api/health", "version": version}.
[[nodiscard]] std::string launcher_state_json(const HttpClient& client, std::string_view vuro_host_text,
                                              std::string_view version);

}  // namespace vuro::net
