#include "local_ai/proxy.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "local_ai/transfer.hpp"
#include "os/json.hpp"

namespace vuro::local_ai {
namespace {

constexpr std::string_view kCancelled = "This request was cancelled.";
constexpr std::string_view kIdle = "This request was left unread for too long.";

std::string send_failure_sentence(const SendFailure& failure, const std::string& target) {
  switch (failure.kind) {
    case SendFailure::Kind::NothingAnswering:
      return "Nothing is answering on " + target + ". Start the model server, then try again.";
    case SendFailure::Kind::Stopped:
      return failure.text;
    case SendFailure::Kind::Other:
      break;
  }
  return "Couldn't reach " + target + ": " + failure.text;
}

std::string head_json(uint64_t id, const Head& head) {
  nlohmann::ordered_json out;
  out["id"] = id;
  out["status"] = head.status;
  auto pairs = nlohmann::ordered_json::array();
  for (const auto& [name, value] : response_headers(head.headers)) pairs.push_back({name, value});
  out["headers"] = std::move(pairs);
  return os::dump_compact(out);
}

}  // namespace

Proxy::Proxy(ProxyOptions options) : options_(std::move(options)) {}

Proxy::~Proxy() {
  std::map<uint64_t, Open> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(open_);
  }
  for (auto& [id, request] : open) request.transfer->stop(std::string(kCancelled));
}

std::vector<Proxy::Open> Proxy::prune_locked(std::chrono::steady_clock::time_point now) {
  std::vector<Open> gone;
  for (auto it = open_.begin(); it != open_.end();) {
    // A clock behind the entry cannot tell how long it was idle: it stays.
    if (now >= it->second.touched && now - it->second.touched >= options_.idle) {
      gone.push_back(std::move(it->second));
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

Result<std::string> Proxy::start(const Request& request, const std::vector<uint16_t>& allowed_ports,
                                 std::string_view user_agent, uint64_t page, std::optional<uint64_t> ticket) {
  auto checked = check_model_request(request, allowed_ports);
  if (!checked) {
    std::lock_guard lock(mutex_);
    if (page == page_.load()) {
      (void)take_early_cancel_locked(ticket);  // a refused start's cancel is spent too
      note_started_locked(ticket);
    }
    return checked.error();
  }

  const std::string target = target_of(*checked);
  Outgoing out{std::move(*checked), request.method == "POST", forwarded_headers(request.headers), request.body,
               std::string(user_agent), options_.connect_timeout};
  auto stream = std::make_shared<Stream>();
  auto transfer = std::make_shared<Transfer>(std::move(out), stream);
  std::vector<Open> idle;
  bool full = false;
  bool gone = false;
  uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    idle = prune_locked(options_.now());
    // Its page went (nobody would read or cancel it) or gave up on it before it came.
    gone = page != page_.load() || take_early_cancel_locked(ticket);
    if (page == page_.load()) note_started_locked(ticket);
    // Starts still waiting for their heads count: together they cannot pass the cap.
    // Only the standing page's: a page before it has no open request left, and
    // its starts and reads that were ended are still leaving on their threads.
    const std::size_t starting = starting_now_locked();
    full = open_.size() + starting >= MAX_OPEN_AI_REQUESTS || reading_now_ + starting >= MAX_OPEN_AI_REQUESTS;
    // Listed before it is launched, so that its page giving up or going stops it.
    if (!full && !gone) {
      serial = ++next_start_;
      starting_.emplace(serial, Starting{page, ticket, transfer});
    }
  }
  for (Open& stale : idle) stale.transfer->stop(std::string(kIdle));
  if (gone) return fail(std::string(kCancelled));
  if (full) return fail("Too many requests to the local model at once.");

  Transfer::launch(transfer, running_);
  auto head = transfer->wait_head();

  std::unique_lock lock(mutex_);
  const bool cancelled = starting_.extract(serial).mapped().cancelled;
  if (auto* failure = std::get_if<SendFailure>(&head)) return fail(send_failure_sentence(*failure, target));
  if (cancelled) {
    // The head came as its page gave up or went: nobody would read this request.
    lock.unlock();
    transfer->stop(std::string(kCancelled));
    return fail(std::string(kCancelled));
  }
  const uint64_t id = next_id_.fetch_add(1);
  open_.emplace(id, Open{stream, transfer, options_.now()});
  return head_json(id, std::get<Head>(head));
}

void Proxy::page_replaced() {
  std::map<uint64_t, Open> gone;
  std::vector<std::shared_ptr<Transfer>> starting;
  {
    std::lock_guard lock(mutex_);
    page_.fetch_add(1);
    gone.swap(open_);  // every open request was the old page's
    reading_now_ = 0;  // and so was every read under way
    early_cancels_.clear();  // tickets name starts of the page that asked
    started_tickets_.clear();
    for (auto& [serial, waiting] : starting_) {
      waiting.cancelled = true;
      starting.push_back(waiting.transfer);
    }
  }
  for (auto& [id, request] : gone) request.transfer->stop(std::string(kCancelled));
  for (auto& transfer : starting) transfer->stop(std::string(kCancelled));
}

void Proxy::cancel_start(uint64_t ticket) {
  std::vector<std::shared_ptr<Transfer>> ending;
  {
    std::lock_guard lock(mutex_);
    for (auto& [serial, waiting] : starting_) {
      if (waiting.ticket == ticket && waiting.page == page_.load()) {
        waiting.cancelled = true;
        ending.push_back(waiting.transfer);
      }
    }
    // Its start has not come yet: the command reads its arguments on the task
    // pool, so a cancel sent right after it often arrives first. One that came
    // and was answered needs nothing: the page is done with it.
    if (ending.empty() && !started_locked(ticket) &&
        std::find(early_cancels_.begin(), early_cancels_.end(), ticket) == early_cancels_.end()) {
      if (early_cancels_.size() >= MAX_EARLY_CANCELS) early_cancels_.pop_front();
      early_cancels_.push_back(ticket);
    }
  }
  for (auto& transfer : ending) transfer->stop(std::string(kCancelled));
}

std::size_t Proxy::starting_now_locked() const {
  return static_cast<std::size_t>(std::count_if(starting_.begin(), starting_.end(), [&](const auto& entry) {
    return entry.second.page == page_.load();
  }));
}

bool Proxy::take_early_cancel_locked(std::optional<uint64_t> ticket) {
  if (!ticket) return false;
  auto it = std::find(early_cancels_.begin(), early_cancels_.end(), *ticket);
  if (it == early_cancels_.end()) return false;
  early_cancels_.erase(it);
  return true;
}

void Proxy::note_started_locked(std::optional<uint64_t> ticket) {
  if (!ticket || started_locked(*ticket)) return;
  uint64_t first = *ticket, last = *ticket;
  // Joined with the runs it touches on either side.
  auto after = started_tickets_.upper_bound(*ticket);
  if (after != started_tickets_.end() && after->first == *ticket + 1) {
    last = after->second;
    after = started_tickets_.erase(after);
  }
  if (after != started_tickets_.begin() && std::prev(after)->second + 1 == *ticket) {
    first = std::prev(after)->first;
    started_tickets_.erase(std::prev(after));
  }
  started_tickets_[first] = last;
  if (started_tickets_.size() > MAX_EARLY_CANCELS) started_tickets_.erase(started_tickets_.begin());
}

bool Proxy::started_locked(uint64_t ticket) const {
  auto after = started_tickets_.upper_bound(ticket);
  return after != started_tickets_.begin() && std::prev(after)->second >= ticket;
}

std::string Proxy::read(uint64_t id) {
  std::shared_ptr<Stream> stream;
  uint64_t page = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return not_open_answer().bytes;
    it->second.touched = options_.now();
    // Every read under way holds a pool worker until its frame or its wait ends;
    // past the cap this one takes nothing and the page asks again.
    if (reading_now_ + starting_now_locked() >= MAX_OPEN_AI_REQUESTS) return std::string(1, '\0');
    ++reading_;
    ++reading_now_;
    stream = it->second.stream;
    page = page_.load();
  }
  ReadAnswer answer = stream->read(options_.read_wait);
  std::lock_guard lock(mutex_);
  --reading_;
  if (page == page_.load()) --reading_now_;
  if (answer.finished) forget_locked(id, stream);
  return std::move(answer.bytes);
}

void Proxy::forget_locked(uint64_t id, const std::shared_ptr<Stream>& stream) {
  auto it = open_.find(id);
  if (it != open_.end() && it->second.stream == stream) open_.erase(it);
}

void Proxy::cancel(uint64_t id) {
  std::shared_ptr<Transfer> transfer;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    transfer = std::move(it->second.transfer);
    open_.erase(it);
  }
  transfer->stop(std::string(kCancelled));
}

std::size_t Proxy::open_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

std::size_t Proxy::waiting_reads() const {
  std::lock_guard lock(mutex_);
  return reading_;
}

std::optional<std::size_t> Proxy::queued(uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = open_.find(id);
  if (it == open_.end()) return std::nullopt;
  return it->second.stream->queued();
}

}  // namespace vuro::local_ai
