#pragma once
// Where self-updating stands, as pages and the tray see it, and the pure rules
// that decide when to check and when to report download progress.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vuro::updates {

struct Idle {};
struct Checking {};
struct UpToDate {
  uint64_t checked_at = 0;  // ms since the Unix epoch
};
struct Downloading {
  std::string version;
  uint64_t received = 0;
  std::optional<uint64_t> total;  // the size the server announced, if any
};
struct Ready {
  std::string version;
  std::optional<std::string> notes;
  bool mandatory = false;
  bool deferred = false;  // an install was asked for while a deck was presented
};
struct Failed {
  std::string message;  // one sentence for the user
};

using UpdateState = std::variant<Idle, Checking, UpToDate, Downloading, Ready, Failed>;

// What pages receive: the state with the running version and the last check.
struct UpdateStatus {
  std::string current;
  UpdateState state;
  uint64_t last_check = 0;  // 0: no check has finished in this run
};

// Compact JSON with keys in a fixed order: "current", "state", the state's own
// keys, "lastCheck". The answer of the status commands and the "update" event's payload.
[[nodiscard]] std::string status_json(const UpdateStatus& status);

// How long after the last check an automatic one runs: more than six hours.
inline constexpr uint64_t kCheckIntervalMs = 21'600'000;

// Whether an automatic check is due: a check has finished, none runs, nothing
// is held, and more than six hours have passed (a clock set back counts as no time).
[[nodiscard]] bool check_due(uint64_t last_check, bool busy, bool held, uint64_t now_ms);

// Decides which download chunks report progress: with an announced size about
// 50 reports, never closer than 64 KiB; without one every 80,000 bytes.
class ProgressThrottle {
 public:
  // Counts a chunk; true when a report is due (at most one per chunk).
  [[nodiscard]] bool add(uint64_t length, std::optional<uint64_t> total);
  [[nodiscard]] uint64_t received() const { return received_; }

  [[nodiscard]] static uint64_t step(std::optional<uint64_t> total);

 private:
  uint64_t received_ = 0;
  uint64_t last_report_ = 0;
};

}  // namespace vuro::updates
