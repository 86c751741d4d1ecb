// Links leave the program only as http, https or mailto, in the parser's form.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vuro::shell
