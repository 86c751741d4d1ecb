/*
 * Keeps each key's record in one locked map and its log in a ring with a lock of its own, so
 * appending or reading a log holds the map lock only long enough to find the ring. A stop count on
 * each record acts as a generation: stops raise it, and phase writes and child or job stores
 * carrying an earlier count are refused. Stops take the children and port out under the map lock
 * and end them later, outside it, through stop_children or a PendingStop's work. Dropped or
 * replaced records and children are moved into locals declared before the lock guard, so they are
 * destroyed after it is released.
 */
#include "local/registry.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "os/json.hpp"

namespace vuro::local {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::Creating: return "creating";
    case Phase::Installing: return "installing";
    case Phase::Starting: return "starting";
    case Phase::Running: return "running";
    case Phase::Stopped: return "stopped";
    case Phase::Error: return "error";
  }
  // Reached only for a value outside the named enumerators, since each named one returns above.
  return "idle";
}

std::string clean_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out.push_back(line[i]);
      continue;
    }
    // For ESC "[" the loop skips parameter characters up to the first ASCII letter and sets i to
    // that letter, so the loop's ++i steps past it; "\x1b[31mred" leaves "red".
    if (i + 1 < line.size() && line[i + 1] == '[') {
      size_t j = i + 2;
      while (j < line.size() && !((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) ++j;
      if (j >= line.size()) break;  // cut off: the rest of the line goes
      i = j;
    }
    // Any other escape goes alone; the next character is read as usual.
  }
  return out;
}

void Registry::push_line(const std::string& key, std::string_view line) {
  // The JSON string text is made before any lock is taken, so only the push runs under the ring's
  // lock.
  std::string quoted = os::dump_compact(nlohmann::json(line));
  std::shared_ptr<LogRing> log;
  {
    std::lock_guard lock(mutex_);
    // records_[key] creates the record, and with it a ring, when missing; the ring is used after
    // the map lock is released, kept alive by this shared pointer even if the record is removed
    // meanwhile.
    log = records_[key].log;
  }
  std::lock_guard lock(log->mutex);
  log->quoted.push_back(std::move(quoted));
  // lines counts every line ever pushed and keeps rising after the deque drops its oldest;
  // logs_json derives the first kept line's number from it.
  ++log->lines;
  while (log->quoted.size() > kLogLinesMax) log->quoted.pop_front();
}

std::shared_ptr<Registry::LogRing> Registry::ring(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  return it == records_.end() ? nullptr : it->second.log;
}

void Registry::append_log(const std::string& key, std::string_view line) { push_line(key, clean_line(line)); }

bool Registry::store_phase(const std::string& key, Phase phase, std::optional<std::string> error,
                           std::optional<uint64_t> stops, std::optional<uint16_t> port) {
  {
    std::lock_guard lock(mutex_);
    Record& r = records_[key];
    // A stop since the caller read its count makes the write a no-op, with no log line and no
    // listener call.
    if (stops && r.stops != *stops) return false;
    r.phase = phase;
    r.error = error;
    if (port) r.port = port;
    // Clearing comes after storing, so a port given with any phase other than starting or running
    // is not kept.
    if (phase != Phase::Starting && phase != Phase::Running) r.port.reset();
  }
  // The error line and the listener run after the map lock is released; push_line takes that lock
  // again briefly.
  if (error) push_line(key, clean_line("\u2717 " + *error));
  if (listener_) listener_(key, phase);
  return true;
}

void Registry::set_phase(const std::string& key, Phase phase, std::optional<std::string> error) {
  (void)store_phase(key, phase, std::move(error), std::nullopt, std::nullopt);
}

bool Registry::set_phase_since(const std::string& key, uint64_t stops, Phase phase, std::optional<std::string> error,
                               std::optional<uint16_t> port) {
  return store_phase(key, phase, std::move(error), stops, port);
}

void Registry::reset_server(const std::string& key) {
  std::shared_ptr<Child> dropped;
  std::lock_guard lock(mutex_);
  Record& r = records_[key];
  dropped = std::move(r.child);
  r.error.reset();
}

void Registry::set_port(const std::string& key, uint16_t port) {
  std::lock_guard lock(mutex_);
  records_[key].port = port;
}

bool Registry::set_child(const std::string& key, std::shared_ptr<Child> child, std::optional<uint64_t> stops) {
  std::shared_ptr<Child> dropped;
  std::lock_guard lock(mutex_);
  Record& r = records_[key];
  if (stops && r.stops != *stops) return false;
  dropped = std::exchange(r.child, std::move(child));
  return true;
}

std::string Registry::logs_json(const std::string& key, uint64_t since) const {
  const std::shared_ptr<LogRing> log = ring(key);
  if (!log) return R"({"lines":[],"next":0})";
  std::string answer = R"({"lines":[)";
  std::lock_guard lock(log->mutex);
  // With 2,500 lines appended and 2,000 kept, first is 500: since 2,300 skips 1,800 and returns
  // the last 200, since 100 is before first and returns all 2,000, and since 3,000 is capped at
  // the deque size and returns none. next is the total count, the caller's next since.
  const uint64_t first = log->lines - log->quoted.size();
  const auto skip = static_cast<size_t>(since < first ? 0 : std::min<uint64_t>(since - first, log->quoted.size()));
  // The size is summed first so the answer is reserved once; the 32 covers the closing text and
  // the number.
  size_t size = answer.size() + 32;
  for (size_t i = skip; i < log->quoted.size(); ++i) size += log->quoted[i].size() + 1;
  answer.reserve(size);
  for (size_t i = skip; i < log->quoted.size(); ++i) {
    if (i != skip) answer += ',';
    answer += log->quoted[i];
  }
  answer += R"(],"next":)" + std::to_string(log->lines) + "}";
  return answer;
}

ServerState Registry::state(const std::string& key) {
  std::lock_guard lock(mutex_);
  const Record& r = records_[key];
  return {r.phase, r.port, r.error};
}

std::optional<ServerState> Registry::peek(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return ServerState{it->second.phase, it->second.port, it->second.error};
}

std::vector<std::pair<std::string, Phase>> Registry::phases() const {
  std::vector<std::pair<std::string, Phase>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [key, r] : records_) out.emplace_back(key, r.phase);
  return out;
}

bool Registry::server_alive(const std::string& key) {
  std::lock_guard lock(mutex_);
  Record& r = records_[key];
  return r.child && r.child->alive();
}

Registry::ClaimResult Registry::claim_present(const std::string& key, uint64_t stops_when_asked) {
  std::lock_guard lock(mutex_);
  Record& r = records_[key];
  if (r.stops != stops_when_asked) return {Claim::Stopped, std::nullopt, r.stops};
  if (is_busy(r.phase) || r.presenting) return {Claim::Busy, std::nullopt, r.stops};
  // Shown needs running, a port and a child that still reports alive; a running record whose child
  // ended falls through to a claim.
  if (r.phase == Phase::Running && r.port && r.child && r.child->alive()) return {Claim::Shown, r.port, r.stops};
  r.presenting = true;
  return {Claim::Claimed, std::nullopt, r.stops};
}

void Registry::release_present(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(key); it != records_.end()) it->second.presenting = false;
}

bool Registry::stopped_since(const std::string& key, uint64_t stops) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  return it == records_.end() || it->second.stops != stops;
}

bool Registry::set_job(const std::string& key, std::shared_ptr<Child> job, std::optional<uint64_t> stops) {
  std::lock_guard lock(mutex_);
  Record& r = records_[key];
  if (stops && r.stops != *stops) return false;
  r.job = std::move(job);
  return true;
}

void Registry::clear_job(const std::string& key, const std::shared_ptr<Child>& job) {
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(key); it != records_.end() && it->second.job == job) it->second.job.reset();
}

uint64_t Registry::stops(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(key);
  return it == records_.end() ? 0 : it->second.stops;
}

void Registry::take_children(Record& r, std::vector<std::shared_ptr<Child>>& taken) {
  // Raising the count makes later set_phase_since, set_child, set_job and claim_present calls
  // holding an older count refuse, and stopped_since answer true.
  ++r.stops;
  if (r.child) taken.push_back(std::move(r.child));
  if (r.job) taken.push_back(std::move(r.job));
  r.child.reset();
  r.job.reset();
}

Registry::Taken Registry::take_server(const std::string& key) {
  Taken taken;
  std::lock_guard lock(mutex_);
  Record& r = records_[key];
  taken.port = std::exchange(r.port, std::nullopt);
  take_children(r, taken.children);
  return taken;
}

void PendingStop::finish() {
  {
    std::unique_lock lock(mutex_);
    if (started_) {
      // A later caller blocks until the first caller's Done destructor sets done_ and notifies.
      ended_.wait(lock, [this] { return done_; });
      return;
    }
    started_ = true;
  }
  // Done's destructor runs on return and on an exception from before_ or work_, so waiters are
  // released either way; work_ and before_ are moved out under the lock and destroyed after it,
  // dropping the chain.
  struct Done {
    PendingStop* stop;
    ~Done() {
      std::function<void()> work;
      std::shared_ptr<PendingStop> before;
      {
        std::lock_guard lock(stop->mutex_);
        stop->done_ = true;
        work = std::move(stop->work_);
        before = std::move(stop->before_);
      }
      stop->ended_.notify_all();
    }
  } done{this};
  // Earlier stops finish first, so stops of one key are carried out in the order they began.
  if (before_) before_->finish();
  if (work_) work_();
}

std::shared_ptr<PendingStop> Registry::begin_stop(const std::string& key, std::function<void(Taken)> work) {
  std::lock_guard lock(mutex_);
  Record& r = records_[key];
  Taken taken;
  taken.port = std::exchange(r.port, std::nullopt);
  take_children(r, taken.children);
  auto stop = std::make_shared<PendingStop>(
      [work = std::move(work), taken = std::move(taken)]() mutable { work(std::move(taken)); }, r.stopping);
  r.stopping = stop;
  return stop;
}

void Registry::finish_stop(const std::string& key, const std::shared_ptr<PendingStop>& stop) {
  if (!stop) return;
  stop->finish();
  std::shared_ptr<PendingStop> done;
  std::lock_guard lock(mutex_);
  // The record's pointer is cleared only when it still names this stop; a newer stop begun
  // meanwhile stays pending.
  if (auto it = records_.find(key); it != records_.end() && it->second.stopping == stop) {
    done = std::move(it->second.stopping);
  }
}

void Registry::finish_pending_stops(const std::string& key) {
  std::shared_ptr<PendingStop> pending;
  {
    std::lock_guard lock(mutex_);
    // Only the newest pending stop is finished, but its finish runs its before_ chain first,
    // covering every earlier one.
    if (auto it = records_.find(key); it != records_.end()) pending = it->second.stopping;
  }
  finish_stop(key, pending);
}

std::optional<uint16_t> Registry::kill_server(const std::string& key, std::chrono::milliseconds grace) {
  Taken taken = take_server(key);
  if (!taken.children.empty()) stop_children(taken.children, grace);
  return taken.port;
}

void Registry::stop_all(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<Child>> taken;
  {
    std::lock_guard lock(mutex_);
    // take_children raises every record's stop count, so any run in flight fails its next count
    // check.
    for (auto& [key, r] : records_) take_children(r, taken);
  }
  if (!taken.empty()) stop_children(taken, grace);
}

void Registry::remove(const std::string& key) {
  Record gone;
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(key); it != records_.end()) {
    gone = std::move(it->second);
    records_.erase(it);
  }
}

bool Registry::in_use(const Record& r) {
  // A record with a pending stop counts as in use until finish_stop clears it.
  return is_busy(r.phase) || r.presenting || r.child || r.job || r.stopping;
}

void Registry::remove_unused(const std::string& key) {
  Record gone;
  std::lock_guard lock(mutex_);
  if (auto it = records_.find(key); it != records_.end() && !in_use(it->second)) {
    gone = std::move(it->second);
    records_.erase(it);
  }
}

bool Registry::renew(const std::string& key) {
  Record gone;
  std::lock_guard lock(mutex_);
  Record& r = records_[key];
  if (is_busy(r.phase) || r.presenting) return false;
  // The old record, ring included, is moved into gone and destroyed after the lock; the new record
  // starts with an empty log, no pending stop and a stop count of 0.
  gone = std::exchange(r, Record{});
  return true;
}

}  // namespace vuro::local
