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

// One window's gate: a launch at once when the gap has passed, else the newest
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

TEST(HandOffGate, EachWindowHasItsOwnGate) {
  EXPECT_EQ(hand_off_source("main"), HandOffSource::Main);
  EXPECT_EQ(hand_off_source("share"), HandOffSource::Share);
  for (const char* other : {"vuro", "", "Main", "main "}) {
    EXPECT_EQ(hand_off_source(other), HandOffSource::Deck) << other;
  }

  FakeOpener opener;
  test::ManualTimers timers;
  ExternalGates gates(
      opener.fn(), [] { return std::chrono::steady_clock::time_point(); }, timers.timer());
  const HandOffFrom deck{"vuro", Asker::TopDocument};
  EXPECT_EQ(gates.open(deck, "https://deck.test/0"), HandOffGate::Verdict::Launched);
  for (int i = 1; i <= 100; ++i) {
    EXPECT_EQ(gates.open(deck, "https://deck.test/" + std::to_string(i)), HandOffGate::Verdict::Waiting);
  }
  // However the deck floods, the main and share windows' own first links open at once.
  EXPECT_EQ(gates.open({"main", Asker::TopDocument}, "https://ombri.test/app/x"), HandOffGate::Verdict::Launched);
  EXPECT_EQ(gates.open({"share", Asker::TopDocument}, "mailto:a@example.test"), HandOffGate::Verdict::Launched);
  EXPECT_EQ(gates.hand_off(
                {"main", Asker::TopDocument}, [] { return Result<void>{}; }, nullptr),
            HandOffGate::Verdict::Waiting);
  EXPECT_EQ(timers.fire_all().size(), 2u);
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://deck.test/0", "https://ombri.test/app/x",
                                                     "mailto:a@example.test", "https://deck.test/100"}));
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
