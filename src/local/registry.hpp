#pragma once
// The run-time state of every deck folder the program works on (and of the
// managed Bun install, key "runtime"): its phase, its development server, its
// port, its last failure and a bounded log. One lock guards the map; every
// operation holds it only for its own update and calls nothing out under it.
// Each log has a lock of its own, so a reader's answer never holds up the
// other folders' output or the main thread.

#include <chrono>
#include <condition_variable>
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

#include "local/children.hpp"

namespace vuro::local {

enum class Phase : uint8_t { Idle, Creating, Installing, Starting, Running, Stopped, Error };

// "idle", "creating", …, "error".
[[nodiscard]] std::string_view phase_name(Phase phase);
// Creating, installing and starting: a present is refused.
[[nodiscard]] constexpr bool is_busy(Phase phase) {
  return phase == Phase::Creating || phase == Phase::Installing || phase == Phase::Starting;
}

inline constexpr std::string_view kRuntimeKey = "runtime";
inline constexpr size_t kLogLinesMax = 2000;

// A log line without terminal control sequences (ESC "[" … letter, and lone escapes).
[[nodiscard]] std::string clean_line(std::string_view line);

// What the folder list shows of a record.
struct ServerState {
  Phase phase = Phase::Idle;
  std::optional<uint16_t> port;
  std::optional<std::string> error;
};

// Called after every phase change, outside the lock: the "local" event and the tray.
using PhaseListener = std::function<void(const std::string& key, Phase phase)>;

// A stop begun and not yet carried out (ending what it took, then "stopped").
// Carried out once, by whoever needs it first: its own command, or a present that
// came after it; anyone else asking waits for that one. It first waits for the
// stop of its key begun before it, so no "stopped" comes while processes an
// earlier stop took still run.
class PendingStop {
 public:
  PendingStop(std::function<void()> work, std::shared_ptr<PendingStop> before)
      : work_(std::move(work)), before_(std::move(before)) {}
  PendingStop(const PendingStop&) = delete;
  PendingStop& operator=(const PendingStop&) = delete;
  // Carries the stop out, or waits until whoever does has.
  void finish();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool started_ = false;
  bool done_ = false;
  std::function<void()> work_;
  std::shared_ptr<PendingStop> before_;
};

class Registry {
 public:
  explicit Registry(PhaseListener listener) : listener_(std::move(listener)) {}

  // Cleans the line and appends it to the key's log (the ring keeps the last 2,000).
  void append_log(const std::string& key, std::string_view line);
  // Stores the phase and error (clearing the port outside starting and running),
  // logs "✗ error", then tells the listener.
  void set_phase(const std::string& key, Phase phase, std::optional<std::string> error = std::nullopt);
  // set_phase for a run that began at the stop count `stops` (with the port, for
  // starting): stored only while no stop came since, checked in the same hold of
  // the lock, so a stop that lands during a present is never overwritten. False,
  // changing and announcing nothing, when one did.
  [[nodiscard]] bool set_phase_since(const std::string& key, uint64_t stops, Phase phase,
                                     std::optional<std::string> error = std::nullopt,
                                     std::optional<uint16_t> port = std::nullopt);
  // Before a new start: the old child is dropped (not stopped) and the error cleared.
  void reset_server(const std::string& key);
  void set_port(const std::string& key, uint16_t port);
  // The key's server; an earlier one is dropped (not stopped). False (nothing
  // stored) when a stop came since `stops`.
  bool set_child(const std::string& key, std::shared_ptr<Child> child, std::optional<uint64_t> stops = std::nullopt);
  // {"lines":[…],"next":n}: the kept lines from since on. Creates no record.
  [[nodiscard]] std::string logs_json(const std::string& key, uint64_t since) const;

  // The record's state (created when missing).
  [[nodiscard]] ServerState state(const std::string& key);
  // The record's state, or none; creates nothing.
  [[nodiscard]] std::optional<ServerState> peek(const std::string& key) const;
  // Every record's key and phase.
  [[nodiscard]] std::vector<std::pair<std::string, Phase>> phases() const;
  // True when the key's server has been started and has not ended.
  [[nodiscard]] bool server_alive(const std::string& key);

  // What a present may do with a folder, decided and claimed in one hold of the lock.
  // Stopped: a stop came since the present was asked (stops_when_asked, the count
  // read as the present arrived), even one that ran before this claim.
  enum class Claim { Busy, Shown, Claimed, Stopped };
  struct ClaimResult {
    Claim claim = Claim::Busy;
    std::optional<uint16_t> port;  // Shown: the running server's port
    uint64_t stops = 0;            // Claimed: the stop count to compare later
  };
  [[nodiscard]] ClaimResult claim_present(const std::string& key, uint64_t stops_when_asked);
  // Gives the claim back (every way out of a present).
  void release_present(const std::string& key);
  // Whether a stop came for the key since the claim's count.
  [[nodiscard]] bool stopped_since(const std::string& key, uint64_t stops) const;

  // An install or scaffolder run registered so a stop ends it; false when a stop
  // already came since `stops` (the caller must not start it).
  [[nodiscard]] bool set_job(const std::string& key, std::shared_ptr<Child> job, std::optional<uint64_t> stops);
  void clear_job(const std::string& key, const std::shared_ptr<Child>& job);
  // The stop count now: read as a present arrives, and by runs that claim nothing
  // (a scaffold). 0 for a key without a record; creates none.
  [[nodiscard]] uint64_t stops(const std::string& key) const;

  // What a stop took from a record, to be ended outside the lock.
  struct Taken {
    std::optional<uint16_t> port;
    std::vector<std::shared_ptr<Child>> children;
  };
  // Takes the server and any running job out, clears the port and counts a stop
  // (creating the record when missing); ends nothing, so it never waits.
  [[nodiscard]] Taken take_server(const std::string& key);
  // A stop's first half: take_server, recorded as pending until finish_stop, which
  // hands what it took to work. Never waits, so it can run as the command arrives.
  [[nodiscard]] std::shared_ptr<PendingStop> begin_stop(const std::string& key, std::function<void(Taken)> work);
  // Carries the stop out (or waits for whoever does) and clears it from the record.
  void finish_stop(const std::string& key, const std::shared_ptr<PendingStop>& stop);
  // Carries out the key's pending stops, if any: a present does before it claims,
  // so it never starts while an earlier stop's processes end, nor is "stopped" by it.
  void finish_pending_stops(const std::string& key);
  // take_server, then ends what it took (bounded by grace). The port it had, if any.
  std::optional<uint16_t> kill_server(const std::string& key, std::chrono::milliseconds grace);
  // Ends every server and job at once, bounded; phases stay as they are.
  void stop_all(std::chrono::milliseconds grace);
  // Drops the key's record, log and all.
  void remove(const std::string& key);
  // Drops the key's record unless something uses it: a present, a busy phase, a
  // server, a job or a stop not yet carried out.
  void remove_unused(const std::string& key);
  // Replaces the key's record by a new one (its child dropped, not stopped);
  // false, changing nothing, while the key is busy or being presented.
  [[nodiscard]] bool renew(const std::string& key);

 private:
  // A record's last lines, each kept as its JSON string text, so an answer is
  // only joined under the ring's lock.
  struct LogRing {
    std::mutex mutex;
    std::deque<std::string> quoted;
    uint64_t lines = 0;  // every line ever appended
  };
  struct Record {
    std::shared_ptr<Child> child;
    std::shared_ptr<Child> job;
    std::shared_ptr<LogRing> log = std::make_shared<LogRing>();
    std::optional<std::string> error;
    std::optional<uint16_t> port;
    Phase phase = Phase::Idle;
    bool presenting = false;
    uint64_t stops = 0;
    std::shared_ptr<PendingStop> stopping;  // the last stop begun and not yet carried out
  };
  void push_line(const std::string& key, std::string_view line);
  // The key's log, or null (creates nothing).
  [[nodiscard]] std::shared_ptr<LogRing> ring(const std::string& key) const;
  // Stores phase, error and port under the lock (when stops, only if it still
  // matches), then logs the error and tells the listener. False when refused.
  bool store_phase(const std::string& key, Phase phase, std::optional<std::string> error, std::optional<uint64_t> stops,
                   std::optional<uint16_t> port);
  // Whether a present, a busy phase, a server, a job or a pending stop holds the record.
  [[nodiscard]] static bool in_use(const Record& r);
  // Takes the record's server and job out (to be ended outside the lock) and counts a stop.
  static void take_children(Record& r, std::vector<std::shared_ptr<Child>>& taken);

  PhaseListener listener_;
  mutable std::mutex mutex_;
  std::map<std::string, Record, std::less<>> records_;
};

}  // namespace vuro::local
