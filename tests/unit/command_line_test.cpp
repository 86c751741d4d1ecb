// The program's own options, decided before anything starts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/command_line.hpp"

namespace vuro::app {
namespace {

TEST(CommandLine, HelpAndVersionAnswerUnknownOptionsAreRefusedLinksRunTheProgram) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;  // nullopt: the program starts
    std::string starts_with;
    bool to_stderr = false;
  } cases[] = {
      {{"ombri-vuro"}, std::nullopt, ""},
      {{"ombri-vuro", "ombri-deck://open?path=%2Fapp"}, std::nullopt, ""},
      {{"ombri-vuro", "--help"}, 0, "Usage: ombri-vuro [ombri-deck://LINK]\n"},
      {{"ombri-vuro", "--version"}, 0, "Ombri Vuro 0.3.1"},
      // The first option decides.
      {{"ombri-vuro", "ombri-deck://open?path=%2Fapp", "--version", "--help"}, 0, "Ombri Vuro 0.3.1"},
      {{"ombri-vuro", "--bogus", "--help"}, 2, "ombri-vuro: unknown option \"--bogus\". Try ombri-vuro --help.", true},
      {{"ombri-vuro", "-h"}, 2, "ombri-vuro: unknown option \"-h\".", true},
      // An option is named up to its "=": what follows may be a secret.
      {{"ombri-vuro", "--token=s3cr3t"}, 2, "ombri-vuro: unknown option \"--token\". Try ombri-vuro --help.", true},
      {{"ombri-vuro", "-=x"}, 2, "ombri-vuro: unknown option \"-\".", true},
      // "--" ends the options: nothing after it is one.
      {{"ombri-vuro", "--"}, std::nullopt, ""},
      {{"ombri-vuro", "--", "--help"}, std::nullopt, ""},
      {{"ombri-vuro", "--", "-x", "--", "--token=s"}, std::nullopt, ""},
      {{"ombri-vuro", "--version", "--"}, 0, "Ombri Vuro 0.3.1"},
      {{"ombri-vuro", "-x", "--"}, 2, "ombri-vuro: unknown option \"-x\".", true},
      // What is echoed stays on one line.
      {{"ombri-vuro", "-x\n\x1b[2J"}, 2, "ombri-vuro: unknown option \"-x\\n\\u001B[2J\".", true},
      {{"ombri-vuro", "-x\n=\n"}, 2, "ombri-vuro: unknown option \"-x\\n\".", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto early = early_exit(c.args);
    if (!c.status) {
      EXPECT_FALSE(early.has_value());
      continue;
    }
    ASSERT_TRUE(early.has_value());
    EXPECT_EQ(early->status, *c.status);
    EXPECT_EQ(early->text.substr(0, c.starts_with.size()), c.starts_with);
    EXPECT_EQ(early->to_stderr, c.to_stderr);
  }
  const std::string help = early_exit({"ombri-vuro", "--help"})->text;
  for (const char* line : {"  --help ", "  --version ", "  -- "}) EXPECT_NE(help.find(line), std::string::npos) << help;
}

// The program goes on without the "--" that ended the options, so a link after it
// is taken as the one argument; a later "--" is an argument like any other.
TEST(CommandLine, TheFirstDoubleDashIsLeftOutOfTheProgramsArguments) {
  const std::string link = "ombri-deck://open?path=%2Fapp";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> program;
  } cases[] = {
      {{"ombri-vuro"}, {"ombri-vuro"}},
      {{}, {}},
      {{"ombri-vuro", "--"}, {"ombri-vuro"}},
      {{"ombri-vuro", "--", link}, {"ombri-vuro", link}},
      {{"ombri-vuro", link, "--"}, {"ombri-vuro", link}},
      {{"ombri-vuro", "--", "--", link}, {"ombri-vuro", "--", link}},
      {{"ombri-vuro", "--", "-x"}, {"ombri-vuro", "-x"}},
      // The program's own name is never taken for it.
      {{"--", link}, {"--", link}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(program_arguments(c.args), c.program);
  }
  // What is left after "--" is described as any argument the program does not take.
  EXPECT_EQ(ignored_arguments(program_arguments({"ombri-vuro", "--"})), std::nullopt);
  EXPECT_EQ(ignored_arguments(program_arguments({"ombri-vuro", "--", "-x"})),
            "ignored the start's argument (a text of 2 characters): it takes one ombri-deck:// link");
}

// What a start was given other than its link is named in one log line, by kind
// and length only: the text itself (a sign-in link's code) never reaches the log.
TEST(CommandLine, ArgumentsThatAreNotTakenAreNamedByKindAndLengthOnly) {
  const std::string code = "ombri-deck://auth?code=s3cr3t-c0de-0123456789abcdef";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> line;
  } cases[] = {
      {{"ombri-vuro"}, std::nullopt},
      {{"ombri-vuro", "hello"}, "ignored the start's argument (a text of 5 characters): it takes one ombri-deck:// link"},
      {{"ombri-vuro", "x"}, "ignored the start's argument (a text of 1 character): it takes one ombri-deck:// link"},
      {{"ombri-vuro", code, code},
       "ignored the start's arguments (an ombri-deck: link of 51 characters, an ombri-deck: link of 51 characters): "
       "it takes one ombri-deck:// link"},
      // A quotation mark, a control or a line break inside one changes nothing; characters, not bytes, are counted.
      {{"ombri-vuro", R"(https://example.com/", "x)", "a\nb\x1b[2J", "caf\xc3\xa9", "mailto:a@b.c"},
       "ignored the start's arguments (an https: address of 25 characters, a text of 7 characters, "
       "a text of 4 characters, a mailto: address of 12 characters): it takes one ombri-deck:// link"},
      {{"ombri-vuro", "abcdefghijklmnopqrstuvwxyz:secret"},
       "ignored the start's argument (an address of 33 characters): it takes one ombri-deck:// link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(ignored_arguments(c.args), c.line);
  }
  EXPECT_EQ(ignored_arguments({"ombri-vuro", std::string(100'000, 'x')}),
            "ignored the start's argument (a text of 100000 characters): it takes one ombri-deck:// link");
  const auto many = ignored_arguments(std::vector<std::string>(10'001, "x"));
  ASSERT_TRUE(many.has_value());
  EXPECT_LT(many->size(), 1000u);
  EXPECT_NE(many->find(" and 9990 more): "), std::string::npos) << *many;
}

}  // namespace
}  // namespace vuro::app
