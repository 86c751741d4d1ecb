/*
 * Turns an UpdateStatus into ordered JSON for pages, and holds two pure rules: whether an
 * automatic check is due and when a download chunk should report progress. std::visit picks one
 * lambda per UpdateState alternative, and each lambda writes the fields of that alternative
 * between "current" and "lastCheck".
 */
#include "updates/state.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "os/json.hpp"

namespace vuro::updates {
namespace {

// Merges the lambdas into one visitor whose call operator is overloaded on each state type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string status_json(const UpdateStatus& status) {
  nlohmann::ordered_json j;
  j["current"] = status.current;
  std::visit(Overloaded{
                 [&](const Idle&) { j["state"] = "idle"; },
                 [&](const Checking&) { j["state"] = "checking"; },
                 [&](const UpToDate& s) {
                   j["state"] = "upToDate";
                   j["checkedAt"] = s.checked_at;
                 },
                 [&](const Downloading& s) {
                   j["state"] = "downloading";
                   j["version"] = s.version;
                   j["received"] = s.received;
                   // A total the server never announced is written as JSON null rather than left
                   // out.
                   j["total"] = s.total ? nlohmann::ordered_json(*s.total) : nlohmann::ordered_json(nullptr);
                 },
                 [&](const Ready& s) {
                   j["state"] = "ready";
                   j["version"] = s.version;
                   j["notes"] = s.notes ? nlohmann::ordered_json(*s.notes) : nlohmann::ordered_json(nullptr);
                   j["mandatory"] = s.mandatory;
                   j["deferred"] = s.deferred;
                 },
                 [&](const Failed& s) {
                   j["state"] = "error";
                   j["message"] = s.message;
                 },
             },
             status.state);
  j["lastCheck"] = status.last_check;
  return os::dump_compact(j);
}

bool check_due(uint64_t last_check, bool busy, bool held, uint64_t now_ms) {
  if (last_check == 0 || busy || held) return false;
  // A clock set back gives zero elapsed: with last_check 1000 and now_ms 500, elapsed is 0 and no
  // check is due.
  const uint64_t elapsed = now_ms > last_check ? now_ms - last_check : 0;
  return elapsed > kCheckIntervalMs;
}

uint64_t ProgressThrottle::step(std::optional<uint64_t> total) {
  if (!total) return 80'000;
  // With a total of 10,000,000 bytes the step is 200,000. With 1,000,000 bytes it would be 20,000,
  // so the 65,536 floor applies.
  return std::max<uint64_t>(*total / 50, 65'536);
}

bool ProgressThrottle::add(uint64_t length, std::optional<uint64_t> total) {
  received_ += length;
  // A chunk that spans several steps still yields one report, and counting restarts from that
  // chunk's end.
  if (received_ - last_report_ < step(total)) return false;
  last_report_ = received_;
  return true;
}

}  // namespace vuro::updates
