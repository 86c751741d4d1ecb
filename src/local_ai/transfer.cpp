#include "local_ai/transfer.hpp"

#include <thread>
#include <utility>

#include "net/http.hpp"
#include "os/strings.hpp"

namespace vuro::local_ai {
namespace {

// A header value that can be sent as it stands: no line breaks or other controls.
bool sendable(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

Transfer::Transfer(Outgoing outgoing, std::shared_ptr<Stream> stream)
    : out_(std::move(outgoing)), stream_(std::move(stream)) {}

Transfer::~Transfer() = default;

void Transfer::launch(const std::shared_ptr<Transfer>& transfer, std::shared_ptr<std::atomic<int>> running) {
  running->fetch_add(1);
  std::thread([transfer, running] {
    transfer->run();
    running->fetch_sub(1);
  }).detach();
}

void Transfer::announce(std::variant<Head, SendFailure> head) {
  {
    std::lock_guard lock(mutex_);
    if (head_) return;
    head_ = std::move(head);
  }
  head_ready_.notify_all();
}

std::variant<Head, SendFailure> Transfer::wait_head() {
  std::unique_lock lock(mutex_);
  head_ready_.wait(lock, [&] { return head_.has_value(); });
  return *head_;
}

void Transfer::stop(std::string why) {
  stopping_.store(true);
  announce(SendFailure{SendFailure::Kind::Stopped, why});
  stream_->stop(std::move(why));
  stop_.stop();
}

void Transfer::run() {
  auto failed = [&](std::string text) {
    announce(SendFailure{SendFailure::Kind::Other, std::move(text)});
    stream_->close();
  };
  for (const auto& [name, value] : out_.headers) {
    if (!sendable(value)) return failed("the " + os::ascii_lower(name) + " header holds a character that can't be sent");
  }

  net::Request request;
  request.method = out_.post ? "POST" : "GET";
  request.url = out_.url.href();
  request.headers = out_.headers;
  if (out_.body) {
    request.body = out_.body;
  } else if (out_.post) {
    request.body = std::string();
  }
  // No overall limit: an answer streams for as long as the model writes.
  request.timeout = std::chrono::milliseconds(0);
  request.follow_redirects = false;
  request.use_proxy = false;
  request.path_as_is = true;
  request.only_given_headers = true;
  // "localhost" is the loopback addresses, whatever a resolver would say.
  if (out_.url.host() == "localhost") {
    request.resolve.push_back("localhost:" + std::to_string(out_.url.port_or_default().value_or(0)) +
                              ":127.0.0.1,[::1]");
  }
  request.stop = &stop_;
  request.on_response = [this](long status, const os::Headers& headers) {
    announce(Head{status, headers});
    return !stopping_.load();
  };
  request.on_body = [this](std::string_view chunk) {
    return !stopping_.load() && stream_->push({FrameKind::Data, std::string(chunk)});
  };
  request.on_failed = [this](net::Failure failure, std::string_view why) {
    if (failure == net::Failure::Stopped || stopping_.load()) return;  // stop has told the waiter why
    announce(failure == net::Failure::NothingAnswering ? SendFailure{SendFailure::Kind::NothingAnswering, {}}
                                                       : SendFailure{SendFailure::Kind::Other, std::string(why)});
    // After the head, a failure is the body's.
    (void)stream_->push({FrameKind::Error, "The model server stopped: " + std::string(why)});
  };

  const net::HttpClient client(net::HttpClientOptions{out_.user_agent, out_.connect_timeout, std::chrono::milliseconds(0)});
  auto sent = client.send(request);
  if (sent) {
    announce(SendFailure{SendFailure::Kind::Other, "the answer had no status line"});
    (void)stream_->push({FrameKind::End, {}});
  } else {
    // Counts only for a request refused before it went out (its address or a header).
    announce(SendFailure{SendFailure::Kind::Other, sent.message()});
  }
  stream_->close();
}

}  // namespace vuro::local_ai
