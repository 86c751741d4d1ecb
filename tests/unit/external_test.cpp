// Links leave the program only as http, https or mailto, in the parser's form.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "shell/external.hpp"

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

// Every hand-off to the browser goes through one gate: one link per 800 ms.
TEST(ExternalGate, LetsOneLinkThroughPer800Milliseconds) {
  using namespace std::chrono;
  std::atomic<int64_t> now_ms{0};
  FakeOpener opener;
  ExternalGate gate(opener.fn(), [&] { return steady_clock::time_point(milliseconds(now_ms.load())); });
  struct Step {
    int64_t at;
    std::string text;
    bool through;
  };
  const std::vector<Step> steps = {
      {0, "https://example.test/a", true},  // the first always goes through
      {500, "https://example.test/b", false},
      {800, "https://example.test/c", false},  // exactly the gap is still too soon
      {900, "javascript:alert(1)", true},      // refused ones did not move the mark; a refused scheme counts
      {1700, "https://example.test/d", false},
      {1701, "mailto:a@example.test", true},
  };
  testing::internal::CaptureStderr();
  for (const auto& s : steps) {
    now_ms = s.at;
    EXPECT_EQ(gate.open(s.text), s.through) << "at " << s.at;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[deck] refused to open a javascript: link outside the app\n");
  EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://example.test/a", "mailto:a@example.test"}));
}

}  // namespace
}  // namespace vuro::shell
