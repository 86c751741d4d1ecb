#include "net/http.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <exception>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "os/handle.hpp"
#include "os/json.hpp"
#include "os/strings.hpp"
#include "url/url.hpp"

namespace vuro::net {
namespace {

// libcurl's process-wide set-up, done once before the first handle.
bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

// Every connection's socket, made close-on-exec as it is created: a process
// started while a transfer is open (a web process, a hand-off to the browser)
// must not hold the connection open after the program has let it go. libcurl's
// default close (close()) stays the one that ends it.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// A header line's name or value: white space cut, and the line ending with it.
std::string header_part(std::string_view s) { return std::string(os::trim_end(os::trim_start(s), " \t\r\n")); }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// What the callbacks of one transfer share.
struct Transfer {
  const Request* request;
  Response* response;
  CURL* handle = nullptr;
  bool response_told = false;      // on_response has been called
  bool head_done = false;          // a final status line and its headers are all in
  long head_redirects = 0;         // redirects followed before that head
  curl_off_t moved = -1;           // bytes up and down at the last progress call
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point window_start = last_move;  // the rate floor's current window
  curl_off_t window_moved = 0;                                     // bytes moved before it began
  uint64_t received = 0;
  bool body_skipped = false;       // stopped on purpose at the first body byte
  std::string abort_reason{};      // why a callback ended the transfer
};

// Runs one of the caller's callbacks: false, with the reason kept, when it
// throws or answers false, which ends the transfer.
template <class Callback>
bool ask_caller(Transfer& t, Callback&& callback) {
  bool go_on = false;
  try {
    go_on = callback();
  } catch (const std::exception& e) {
    t.abort_reason = e.what();
    return false;
  }
  if (!go_on) t.abort_reason = "the request was cancelled";
  return go_on;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a redirect or an interim 1xx): keep only the last one's headers.
    t->response->headers.clear();
    t->head_done = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->head_done = status >= 200;  // an interim 1xx is no answer yet
    curl_easy_getinfo(t->handle, CURLINFO_REDIRECT_COUNT, &t->head_redirects);
    // Without redirects this head is the answer: the caller learns it before any body byte.
    const bool final_head = t->head_done || status == 101;
    if (final_head && !t->request->follow_redirects && t->request->on_response && !t->response_told) {
      t->response_told = true;
      if (!ask_caller(*t, [&] { return t->request->on_response(status, t->response->headers); })) return 0;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->response->headers.emplace_back(header_part(line.substr(0, colon)), header_part(line.substr(colon + 1)));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->request->read_body) {
    t->body_skipped = true;
    return 0;  // ends the transfer; the status and headers are already in
  }
  if (t->request->on_response && !t->response_told) {
    t->response_told = true;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!ask_caller(*t, [&] { return t->request->on_response(status, t->response->headers); })) return 0;
  }
  t->received += n;
  if (t->request->max_body_bytes != 0 && t->received > t->request->max_body_bytes) {
    t->abort_reason = "the response is larger than " + std::to_string(t->request->max_body_bytes) + " bytes";
    return 0;
  }
  if (t->request->on_body) {
    return ask_caller(*t, [&] { return t->request->on_body(std::string_view(data, n)); }) ? n : 0;
  }
  t->response->body.append(data, n);
  return n;
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto seconds = (d.count() + 999) / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// libcurl calls this about once a second even when nothing arrives: it ends a
// transfer that has not moved a byte for the request's stall limit, or that
// moved less than the rate floor asks in one of its windows.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = dlnow + ulnow;
  if (moved != t->moved) {
    t->moved = moved;
    t->last_move = now;
  } else if (const auto limit = t->request->stall_timeout; limit.count() > 0 && now - t->last_move >= limit) {
    t->abort_reason = "nothing arrived for " + seconds_text(limit);
    return 1;
  }
  const RateFloor& floor = t->request->min_rate;
  if (floor.bytes_per_second == 0 || floor.window.count() <= 0 || now - t->window_start < floor.window) return 0;
  const auto needed = static_cast<curl_off_t>(floor.bytes_per_second * static_cast<uint64_t>(floor.window.count()) /
                                              1000);
  if (moved - t->window_moved < needed) {
    t->abort_reason = "fewer than " + std::to_string(floor.bytes_per_second) + " bytes a second arrived over " +
                      seconds_text(floor.window);
    return 1;
  }
  t->window_start = now;
  t->window_moved = moved;
  return 0;
}

// A request that failed after its head: the caller learns the status it had
// (when no body byte told it already) and why the rest never came.
void tell_broken(Transfer& t, const std::string& why) {
  if (!t.response_told && t.head_done && t.request->on_response) {
    // A redirect followed after that head makes it no answer to this request.
    long redirects = 0;
    curl_easy_getinfo(t.handle, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects == t.head_redirects) {
      long status = 0;
      curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
      t.response_told = true;
      (void)ask_caller(t, [&] { return t.request->on_response(status, t.response->headers); });
    }
  }
  if (t.response_told && t.request->on_broken) {
    try {
      t.request->on_broken(why);
    } catch (const std::exception&) {
      // Nothing more to end: the request has failed already.
    }
  }
}

}  // namespace

void StopSignal::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

bool StopSignal::attach(void* multi) {
  std::lock_guard lock(mutex_);
  multi_ = multi;
  return !stopped_;
}

void StopSignal::detach() {
  std::lock_guard lock(mutex_);
  multi_ = nullptr;
}

// Runs the transfer to its end, or until stop (when given) is set: the one
// place that drives a libcurl handle.
int HttpClient::perform(void* multi_handle, void* easy_handle, StopSignal* stop) {
  auto* multi = static_cast<CURLM*>(multi_handle);
  auto* easy = static_cast<CURL*>(easy_handle);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  auto stopped = [&] { return stop != nullptr && stop->stopped(); };
  int running = stop == nullptr || stop->attach(multi) ? 1 : 0;
  while (running > 0 && !stopped()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    if (running > 0 && !stopped()) (void)curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  if (stop) stop->detach();
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;  // stopped, or the loop broke off
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  return static_cast<int>(code);
}

HttpClient::HttpClient(std::string_view version)
    : HttpClient(HttpClientOptions{"OmbriVuro/" + std::string(version), std::chrono::milliseconds(8000),
                                   std::chrono::milliseconds(30000)}) {}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { (void)curl_ready(); }

Result<Response> HttpClient::send(const Request& request) const {
  auto parsed = url::Url::parse(request.url);
  if (!parsed) return fail("The address of the request is not a valid URL.");
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return fail("Only http and https addresses can be requested, not " + parsed->scheme() + ".");
  }
  const std::string origin = parsed->origin();
  auto failed = [&](std::string_view why) { return fail("The request to " + origin + " failed: " + std::string(why)); };

  if (request.method.empty() || has_line_break(request.method) || request.method.find(' ') != std::string::npos) {
    return fail("The request method \"" + request.method + "\" is not valid.");
  }
  if (!curl_ready()) return failed("the HTTP library could not start");
  os::Handle<CURL, curl_easy_cleanup> curl(curl_easy_init());
  os::Handle<CURLM, curl_multi_cleanup> multi(curl_multi_init());
  if (!curl || !multi) return failed("the HTTP library could not start");
  CURL* h = curl.get();

  os::Handle<curl_slist, curl_slist_free_all> header_list;
  bool typed = false;
  for (const auto& [name, value] : request.headers) {
    typed = typed || os::iequals(name, "content-type");
    if (name.empty() || has_line_break(name) || name.find(':') != std::string::npos || has_line_break(value)) {
      return fail("The request header \"" + name + "\" is not valid.");
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!os::grow(header_list, curl_slist_append, line.c_str())) return failed("out of memory");
  }
  // "Name:" is libcurl's way to leave out a header it would add.
  if (request.only_given_headers && ((!typed && !os::grow(header_list, curl_slist_append, "Content-Type:")) ||
                                     !os::grow(header_list, curl_slist_append, "Expect:"))) {
    return failed("out of memory");
  }
  os::Handle<curl_slist, curl_slist_free_all> resolve_list;
  for (const std::string& entry : request.resolve) {
    if (!os::grow(resolve_list, curl_slist_append, entry.c_str())) return failed("out of memory");
  }

  Response response;
  Transfer transfer{&request, &response, h};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto timeout = request.timeout.value_or(options_.timeout);

  curl_easy_setopt(h, CURLOPT_URL, parsed->href().c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
  if (!request.use_proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list.get());
  if (!options_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (options_.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (request.stall_timeout.count() > 0 ||
      (request.min_rate.bytes_per_second > 0 && request.min_rate.window.count() > 0)) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    // libcurl reads the body during the transfer: it points into the request itself.
    const char* data = request.body ? request.body->data() : "";
    const size_t size = request.body ? request.body->size() : 0;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const auto rc = static_cast<CURLcode>(perform(multi.get(), h, request.stop));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.body_skipped)) {
    const bool stopped = request.stop && request.stop->stopped();
    const std::string why = stopped                          ? std::string("the request was stopped")
                            : !transfer.abort_reason.empty() ? transfer.abort_reason
                            : errbuf[0]                      ? std::string(errbuf)
                                                             : std::string(curl_easy_strerror(rc));
    tell_broken(transfer, why);
    if (request.on_failed) {
      // With nothing answering, no head came: a time-out before one is the connect's or the whole request's.
      const Failure kind = stopped ? Failure::Stopped
                           : rc == CURLE_COULDNT_CONNECT || (rc == CURLE_OPERATION_TIMEDOUT && !transfer.head_done)
                               ? Failure::NothingAnswering
                               : Failure::Other;
      try {
        request.on_failed(kind, why);
      } catch (const std::exception&) {
        // The request has failed already.
      }
    }
    return failed(why);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<Response> HttpClient::get(const std::string& url, std::optional<std::chrono::milliseconds> timeout) const {
  Request request;
  request.url = url;
  request.timeout = timeout;
  return send(request);
}

Result<Response> HttpClient::get_head(const std::string& url, std::optional<std::chrono::milliseconds> timeout) const {
  Request request;
  request.url = url;
  request.timeout = timeout;
  request.read_body = false;
  return send(request);
}

bool probe_online(const HttpClient& client, std::string_view url) {
  auto response = client.get_head(std::string(url), kProbeTimeout);
  return response.ok() && response->status > 0 && response->status < 500;
}

std::string host_origin(std::string_view vuro_host_text) {
  while (!vuro_host_text.empty() && vuro_host_text.back() == '/') vuro_host_text.remove_suffix(1);
  return std::string(vuro_host_text);
}

std::string launcher_state_json(const HttpClient& client, std::string_view vuro_host_text, std::string_view version) {
  const std::string origin = host_origin(vuro_host_text);
  const bool online = probe_online(client, origin + "/api/health");
  nlohmann::ordered_json state;
  state["vuroHost"] = origin;
  state["online"] = online;
  state["version"] = std::string(version);
  return os::dump_compact(state);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace vuro::net
