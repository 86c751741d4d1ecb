#include "local_ai/transfer.hpp"

#include <curl/curl.h>

#include <memory>
#include <thread>
#include <utility>

#include "os/strings.hpp"

namespace vuro::local_ai {
namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// A header value libcurl would send as it stands: no line breaks or other controls.
bool sendable(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

SendFailure failure_of(CURLcode code, const char* errbuf) {
  // No overall time limit is set, so a time-out before the head is the connect's.
  if (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT) {
    return {SendFailure::Kind::NothingAnswering, {}};
  }
  return {SendFailure::Kind::Other, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code))};
}

}  // namespace

struct TransferCallbacks {
  static size_t header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.rfind("HTTP/", 0) == 0) {
      t->pending_head_ = {};
      return n;
    }
    const std::string_view content = os::trim_end(line, "\r\n");
    if (content.empty()) {
      long status = 0;
      curl_easy_getinfo(static_cast<CURL*>(t->easy_), CURLINFO_RESPONSE_CODE, &status);
      // An interim answer (100 Continue, 103 Early Hints) is followed by the real one.
      if (status >= 100 && status < 200 && status != 101) return n;
      t->pending_head_.status = status;
      t->announce(std::move(t->pending_head_));
      return n;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    t->pending_head_.headers.emplace_back(std::string(os::trim(content.substr(0, colon))),
                                          std::string(os::trim(content.substr(colon + 1))));
    return n;
  }

  static size_t body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->stopping_.load()) return 0;
    if (!t->stream_->push({FrameKind::Data, std::string(data, n)})) return 0;
    return n;
  }
};

Transfer::Transfer(Outgoing outgoing, std::shared_ptr<Stream> stream)
    : out_(std::move(outgoing)), stream_(std::move(stream)) {}

Transfer::~Transfer() = default;

std::shared_ptr<Transfer> Transfer::launch(Outgoing outgoing, std::shared_ptr<Stream> stream,
                                           std::shared_ptr<std::atomic<int>> running) {
  auto transfer = std::make_shared<Transfer>(std::move(outgoing), std::move(stream));
  running->fetch_add(1);
  std::thread([transfer, running] {
    transfer->run();
    running->fetch_sub(1);
  }).detach();
  return transfer;
}

void Transfer::announce(std::variant<Head, SendFailure> head) {
  {
    std::lock_guard lock(mutex_);
    if (head_) return;
    head_ = std::move(head);
  }
  head_ready_.notify_all();
}

std::variant<Head, SendFailure> Transfer::wait_head(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!head_ready_.wait_for(lock, limit, [&] { return head_.has_value(); })) {
    head_ = SendFailure{SendFailure::Kind::TimedOut, {}};
    lock.unlock();
    stop("The model server didn't answer in time.");
    lock.lock();
  }
  return *head_;
}

void Transfer::stop(std::string why) {
  stopping_.store(true);
  stream_->stop(std::move(why));
  std::lock_guard lock(mutex_);
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void Transfer::run() {
  char errbuf[CURL_ERROR_SIZE] = {0};
  auto failed = [&](std::string text) {
    announce(SendFailure{SendFailure::Kind::Other, std::move(text)});
    stream_->close();
  };
  if (!curl_ready()) return failed("the HTTP library could not start");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failed("the HTTP library could not start");
  CURL* h = easy.get();
  easy_ = h;

  Slist headers;
  bool typed = false;
  for (const auto& [name, value] : out_.headers) {
    if (!sendable(value)) return failed("the " + os::ascii_lower(name) + " header holds a character that can't be sent");
    typed = typed || os::iequals(name, "content-type");
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!append(headers, value.empty() ? name + ";" : name + ": " + value)) return failed("out of memory");
  }
  // No content type on the body's account, and no waiting for "100 Continue".
  if (!typed && !append(headers, "Content-Type:")) return failed("out of memory");
  if (!append(headers, "Expect:")) return failed("out of memory");

  // "localhost" is the loopback addresses, whatever a resolver would say.
  Slist resolve;
  const std::string port = std::to_string(out_.url.port_or_default().value_or(0));
  if (out_.url.host() == "localhost" && !append(resolve, "localhost:" + port + ":127.0.0.1,[::1]")) {
    return failed("out of memory");
  }

  curl_easy_setopt(h, CURLOPT_URL, out_.url.href().c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(out_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, out_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, TransferCallbacks::header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, TransferCallbacks::body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
  if (out_.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out_.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, out_.body->data());
    if (!out_.post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
  } else if (out_.post) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  curl_multi_add_handle(multi.get(), h);
  {
    std::lock_guard lock(mutex_);
    multi_ = multi.get();
  }
  int running = 1;
  while (running > 0 && !stopping_.load()) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running > 0 && !stopping_.load()) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  CURLcode code = CURLE_OK;
  bool finished = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg == CURLMSG_DONE) {
      code = msg->data.result;
      finished = true;
    }
  }
  {
    std::lock_guard lock(mutex_);
    multi_ = nullptr;
  }
  curl_multi_remove_handle(multi.get(), h);

  if (stopping_.load()) {
    announce(SendFailure{SendFailure::Kind::TimedOut, {}});
  } else if (!finished) {
    announce(SendFailure{SendFailure::Kind::Other, "the transfer did not finish"});
  } else if (code != CURLE_OK) {
    announce(failure_of(code, errbuf));
    // After the head, a failure is the body's.
    (void)stream_->push({FrameKind::Error, "The model server stopped: " +
                                               (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)))});
  } else {
    announce(SendFailure{SendFailure::Kind::Other, "the answer had no status line"});
    (void)stream_->push({FrameKind::End, {}});
  }
  stream_->close();
  easy_ = nullptr;
}

}  // namespace vuro::local_ai
