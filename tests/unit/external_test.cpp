// Links leave the program only as http, https or mailto, in the parser's form.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "shell/external.hpp"
#include "support/manual_timers.hpp"

namespace vuro::shell {
namespace {

struct FakeOpener {
  std::vector<std::string> opened;
  Result<void> answer;
  ExternalOpener fn() {
    return [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      return answer;
    };
  }
};

struct ExternalCase {
  std::string text;
  std::vector<std::string> opened;
  std::string log;
};

void PrintTo(const ExternalCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ExternalLinks : public testing::TestWithParam<ExternalCase> {};

TEST_P(ExternalLinks, OpensOnlyWebAndMailAddresses) {
  const auto& c = GetParam();
  FakeOpener opener;
  testing::internal::CaptureStderr();
  open_external(c.text, opener.fn());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
  EXPECT_EQ(opener.opened, c.opened);
}

INSTANTIATE_TEST_SUITE_P(External, ExternalLinks, testing::Values(
    ExternalCase{"HTTPS://Example.COM", {"https://example.com/"}, ""},
    ExternalCase{"  http://Example.com:80/a?b#c ", {"http://example.com/a?b#c"}, ""},
    ExternalCase{"mailto:Someone@Example.com?subject=Hi", {"mailto:Someone@Example.com?subject=Hi"}, ""},
    ExternalCase{"https://x.io/a b\"c'd?q=1 2&r=\"3\"", {"https://x.io/a%20b%22c'd?q=1%202&r=%223%22"}, ""},
    ExternalCase{"https://x.io/\n--new-window\tfile:///etc", {"https://x.io/--new-windowfile:///etc"}, ""},
    ExternalCase{"javascript:alert(1)", {}, "[deck] refused to open a javascript: link outside the app\n"},
    ExternalCase{"file:///etc/passwd", {}, "[deck] refused to open a file: link outside the app\n"},
    ExternalCase{"FTP://x.io/", {}, "[deck] refused to open a ftp: link outside the app\n"},
    ExternalCase{"", {}, ""},
    ExternalCase{"just some words", {}, ""},
    ExternalCase{"http://exa mple.com/", {}, ""}));

TEST(ExternalLinks, ReportsAHandlerThatCannotStart) {
  FakeOpener opener;
  opener.answer = fail("Couldn't start xdg-open: No such file or directory");
  testing::internal::CaptureStderr();
  open_external("https://ombri.io/desktop/approve", opener.fn());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[deck] could not open a link in the browser: Couldn't start xdg-open: No such file or directory\n");
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://ombri.io/desktop/approve"});
}

// One gate: a launch at once when the gap has passed, else the newest
// hand-off waits for the gap's end and any older waiting one ends unlaunched.
TEST(HandOffGate, LaunchesTheNewestWaitingHandOffWhenTheGapEnds) {
  using namespace std::chrono;
  std::atomic<int64_t> now_ms{0};
  test::ManualTimers timers;
  HandOffGate gate([&] { return steady_clock::time_point(milliseconds(now_ms.load())); }, timers.timer());
  std::vector<std::string> launched, ends;
  auto hand_off = [&](const std::string& name) {
    return gate.hand_off(
        [&launched, name]() -> Result<void> {
          launched.push_back(name);
          if (name.starts_with("bad")) return fail("could not launch " + name);
          return {};
        },
        [&ends, name](HandOffGate::End end) {
          ends.push_back(name + (!end.launched ? " replaced" : end.result ? " ok" : " " + end.result.message()));
        });
  };
  struct Step {
    int64_t at;
    std::string name;  // "" fires the timers
    std::vector<milliseconds> fired = {};
  };
  const std::vector<Step> steps = {
      {0, "a"},                         // the first launches at once
      {100, "b"},                       // waits: its timer is set for the gap's end
      {200, "bad-c"},                   // takes b's place; no second timer
      {800, "", {700ms}},               // bad-c's turn; its failure reaches its end
      {1600, "d"},                      // exactly the gap after bad-c: still waits
      {1600, "", {0ms}},                // d's turn: its gap has ended
      {2401, "e"},                      // more than the gap after d: at once
  };
  for (const auto& s : steps) {
    now_ms = s.at;
    if (s.name.empty()) {
      EXPECT_EQ(timers.fire_all(), s.fired) << "at " << s.at;
    } else {
      (void)hand_off(s.name);
    }
  }
  EXPECT_EQ(launched, (std::vector<std::string>{"a", "bad-c", "d", "e"}));
  EXPECT_EQ(ends, (std::vector<std::string>{"a ok", "b replaced", "bad-c could not launch bad-c", "d ok", "e ok"}));

  // No timer to be had (quitting): what would wait ends unlaunched at once.
  timers.refuse = true;
  EXPECT_EQ(hand_off("f"), HandOffGate::Verdict::Waiting);
  EXPECT_EQ(ends.back(), "f replaced");
  EXPECT_EQ(launched.size(), 4u);
}

// Everything but the program and the main window's top document shares one gate:
// every window's frames, the deck and share windows' pages (and a label that only
// looks like the main window's) flooding together launch once a gap between them,
// the newest of them all, while the sign-in's page and the dashboard's own link
// and reveal keep their own turns.
TEST(HandOffGate, FloodsFromEveryWindowShareOneTurnAGap) {
  using namespace std::chrono;
  std::atomic<int64_t> now_ms{0};
  FakeOpener opener;
  test::ManualTimers timers;
  ExternalGates gates(
      opener.fn(), [&] { return steady_clock::time_point(milliseconds(now_ms.load())); }, timers.timer());
  const std::vector<std::pair<std::string, HandOffFrom>> floods = {
      {"main-frame", {"main", Asker::Frames}},   {"deck-page", {"vuro", Asker::TopDocument}},
      {"deck-frame", {"vuro", Asker::Frames}},   {"share-page", {"share", Asker::TopDocument}},
      {"share-frame", {"share", Asker::Frames}}, {"not-main", {"Main", Asker::TopDocument}},
  };
  const std::string approval = "https://ombri.test/app/desktop?code=AAAA-2222";
  std::vector<std::vector<milliseconds>> fired;
  for (int64_t t = 0; t < 2400; t += 100) {
    now_ms = t;
    if (t > 0 && t % 800 == 0) fired.push_back(timers.fire_all());
    for (const auto& [name, from] : floods) {
      (void)gates.open(from, "https://flood.test/" + name + "/" + std::to_string(t));
    }
    if (t == 1000) {
      EXPECT_EQ(gates.open({{}, Asker::Program}, approval), HandOffGate::Verdict::Launched);
      EXPECT_EQ(gates.open({"main", Asker::TopDocument}, "https://docs.test/"), HandOffGate::Verdict::Launched);
    }
    if (t == 1100) {
      // The dashboard's reveal right after its link waits for its own gap only.
      EXPECT_EQ(gates.hand_off(
                    {"main", Asker::TopDocument}, [&] { return opener.fn()("reveal"); }, nullptr),
                HandOffGate::Verdict::Waiting);
    }
  }
  now_ms = 2400;
  fired.push_back(timers.fire_all());
  // One flood timer a gap (and the reveal's own, 700 ms after 1100).
  EXPECT_EQ(fired, (std::vector<std::vector<milliseconds>>{{800ms}, {800ms, 700ms}, {800ms}}));
  EXPECT_EQ(opener.opened,
            (std::vector<std::string>{"https://flood.test/main-frame/0", "https://flood.test/not-main/700", approval,
                                      "https://docs.test/", "https://flood.test/not-main/1500", "reveal",
                                      "https://flood.test/not-main/2300"}));
}

// What a window's frames hand off (and whatever no frame is proven for) never
// replaces or holds up what the program opens for the user or what the window's
// top document hands off: each has a gate of its own.
TEST(HandOffGate, AFramesFloodTakesNoTurnOfTheProgramOrTheTopDocument) {
  FakeOpener opener;
  test::ManualTimers timers;
  ExternalGates gates(
      opener.fn(), [] { return std::chrono::steady_clock::time_point(); }, timers.timer());
  const HandOffFrom frames{"main", Asker::Frames};
  EXPECT_EQ(gates.open(frames, "mailto:flood@example.test"), HandOffGate::Verdict::Launched);
  for (int i = 0; i < 50; ++i) (void)gates.open(frames, "https://frame.test/" + std::to_string(i));
  // While the frames' hand-offs wait, the sign-in's page and the dashboard's own link open at once...
  const std::string approval = "https://ombri.test/app/desktop?code=AAAA-2222";
  EXPECT_EQ(gates.open({"main", Asker::Program}, approval), HandOffGate::Verdict::Launched);
  EXPECT_EQ(gates.open({"main", Asker::TopDocument}, "https://docs.test/"), HandOffGate::Verdict::Launched);
  // ...and a newer frame hand-off replaces only the frames' own waiting one.
  (void)gates.open(frames, "https://frame.test/last");
  EXPECT_EQ(timers.fire_all().size(), 1u);
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"mailto:flood@example.test", approval, "https://docs.test/",
                                                     "https://frame.test/last"}));
}

}  // namespace
}  // namespace vuro::shell
