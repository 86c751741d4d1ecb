// The status JSON per state, when an automatic check is due, and which
// download chunks report progress.

#include <gtest/gtest.h>

#include "updates/state.hpp"

namespace vuro::updates {
namespace {

TEST(UpdateStatusJson, EachStateHasItsKeysInOrder) {
  struct Case {
    UpdateState state;
    uint64_t last_check;
    const char* json;
  };
  // Keys always start with current and state and end with lastCheck, with each state's own fields
  // between. An unknown total and absent notes are written as null; the error state is named
  // "error".
  const Case cases[] = {
      {Idle{}, 0, R"({"current":"0.3.1","state":"idle","lastCheck":0})"},
      {Checking{}, 0, R"({"current":"0.3.1","state":"checking","lastCheck":0})"},
      {UpToDate{1700000000123}, 1700000000123,
       R"({"current":"0.3.1","state":"upToDate","checkedAt":1700000000123,"lastCheck":1700000000123})"},
      {Downloading{"0.3.2", 0, std::nullopt}, 5,
       R"({"current":"0.3.1","state":"downloading","version":"0.3.2","received":0,"total":null,"lastCheck":5})"},
      {Downloading{"0.3.2", 65536, 1000000}, 5,
       R"({"current":"0.3.1","state":"downloading","version":"0.3.2","received":65536,"total":1000000,"lastCheck":5})"},
      {Ready{"0.3.2", std::nullopt, false, false}, 9,
       R"({"current":"0.3.1","state":"ready","version":"0.3.2","notes":null,"mandatory":false,"deferred":false,"lastCheck":9})"},
      {Ready{"0.3.2", "Fixes \"quotes\"\nand lines", true, true}, 9,
       R"({"current":"0.3.1","state":"ready","version":"0.3.2","notes":"Fixes \"quotes\"\nand lines","mandatory":true,"deferred":true,"lastCheck":9})"},
      {Failed{"Couldn't reach the server."}, 7,
       R"({"current":"0.3.1","state":"error","message":"Couldn't reach the server.","lastCheck":7})"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_json({"0.3.1", c.state, c.last_check}), c.json);
  // Text from the server that is not UTF-8 still gives valid JSON.
  EXPECT_EQ(status_json({"0.3.1", Failed{"bad \xff byte"}, 0}),
            "{\"current\":\"0.3.1\",\"state\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\",\"lastCheck\":0}");
}

TEST(UpdateCheckDue, OnlyAfterSixHoursWithNothingRunningOrHeld) {
  const uint64_t last = 1'700'000'000'000;
  struct Case {
    uint64_t last_check;
    bool busy, held;
    uint64_t now;
    bool due;
  };
  // Due only when a check has finished (last_check not zero), nothing runs or holds, and now is
  // strictly more than kCheckIntervalMs past last_check. A now earlier than last_check never
  // counts as due.
  const Case cases[] = {
      {0, false, false, last + kCheckIntervalMs * 10, false},  // no check has finished yet
      {last, false, false, last + kCheckIntervalMs, false},      // exactly six hours
      {last, false, false, last + kCheckIntervalMs + 1, true},
      {last, true, false, last + kCheckIntervalMs + 1, false},
      {last, false, true, last + kCheckIntervalMs * 100, false},
      {last, false, false, last - 1'000'000, false},  // the clock went back
      {last, false, false, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_due(c.last_check, c.busy, c.held, c.now), c.due)
        << c.last_check << " " << c.busy << c.held << " " << c.now;
  }
}

// The received counts at which a download of `total` reports, fed in equal chunks.
std::vector<uint64_t> reports(uint64_t size, uint64_t chunk, std::optional<uint64_t> total) {
  ProgressThrottle t;
  std::vector<uint64_t> at;
  for (uint64_t got = 0; got < size; got += chunk) {
    if (t.add(std::min(chunk, size - got), total)) at.push_back(t.received());
  }
  return at;
}

TEST(UpdateProgress, StepsFollowTheAnnouncedSize) {
  struct Case {
    std::optional<uint64_t> total;
    uint64_t step;
  };
  // The step depends on the announced total: 10,000,000 bytes step by 200,000, and 1,000,000 or a
  // total of 0 by 65,536. An unknown total steps by 80,000.
  const Case cases[] = {{10'000'000, 200'000}, {1'000'000, 65'536}, {std::nullopt, 80'000}, {0, 65'536}};
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressThrottle::step(c.total), c.step);
    // An unknown or zero total still needs bytes to feed, so 1,000,000 are sent.
    const uint64_t size = c.total && *c.total ? *c.total : 1'000'000;
    auto at = reports(size, 1000, c.total);
    ASSERT_FALSE(at.empty());
    uint64_t previous = 0;
    for (uint64_t r : at) {
      // With 1000-byte chunks a report comes at the first chunk reaching the step since the last
      // report, so each gap is at least step and less than step + 1000.
      EXPECT_GE(r - previous, c.step);
      EXPECT_LT(r - previous, c.step + 1000);
      previous = r;
    }
    // The gap is the step rounded up to whole chunks. For 65,536 that is 66,000, so 1,000,000
    // bytes give 15 reports; 200,000 gives exactly 50 over 10,000,000; 80,000 gives 12 over
    // 1,000,000.
    EXPECT_EQ(at.size(), size / ((c.step + 999) / 1000 * 1000));
  }
}

TEST(UpdateProgress, OneReportPerChunkHoweverLarge) {
  ProgressThrottle t;
  EXPECT_FALSE(t.add(100, 1'000'000));
  // Received goes from 100 to 196,708 in one call, which reports once. The next step is counted
  // from 196,708, not from a multiple of 65,536: 65,535 more stays short, and one more byte
  // reaches it.
  EXPECT_TRUE(t.add(65'536 * 3, 1'000'000));  // crosses three steps: one report
  EXPECT_FALSE(t.add(65'535, 1'000'000));
  EXPECT_TRUE(t.add(1, 1'000'000));
}

}  // namespace
}  // namespace vuro::updates
