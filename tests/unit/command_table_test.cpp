// The command table's rows: what makes a row malformed, lookup by name, and
// the process ending at start on a broken table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/desktop.hpp"
#include "ipc/table.hpp"

namespace vuro::ipc {
namespace {

void answer_null(const Call&, Reply& reply) { reply.json("null"); }

// Builds an inline row open to built-in and deck-host callers, so each case below differs from a
// good row only in its name or handler.
Row row(std::string_view name, Handler handler = answer_null) {
  return {.name = name, .callers = Callers::BuiltInAndDeckHost, .runs = Runs::Inline, .handler = std::move(handler)};
}

// A start that answers null and hands back no work; it gives a row a start without doing anything.
Work no_work(const Call&, Reply& reply) {
  reply.json("null");
  return nullptr;
}

// Task rows are open to built-in callers only; a null handler paired with a start is the
// well-formed shape, as the check near the end shows.
Row task_row(std::string_view name, Handler handler, TaskStart start) {
  return {.name = name,
          .callers = Callers::BuiltIn,
          .runs = Runs::Task,
          .handler = std::move(handler),
          .start = std::move(start)};
}

// kGood is in every checked set, so passing it again as the bad row gives the "listed twice" case.
const Row kGood = row("deck_list");
// Only lowercase letters and underscores, so its length alone makes it no command name.
constexpr std::string_view kLongName = "deck_list_of_every_deck_saved_on_this_computer_with_its_title_too";  // 65

TEST(CommandTable, MalformedRowsAreRefusedWithTheReason) {
  struct Case {
    Row bad;
    std::string reason;
  } cases[] = {
      {row(""), "command row \"\": not a command name"},
      {row("Deck_list"), "command row \"Deck_list\": not a command name"},
      {row("deck-list"), "command row \"deck-list\": not a command name"},
      {row("_deck"), "command row \"_deck\": not a command name"},
      {row("deck_get", nullptr), "command row \"deck_get\": no handler"},
      {task_row("deck_get", answer_null, nullptr), "command row \"deck_get\": no handler"},
      {task_row("deck_get", answer_null, no_work),
       "command row \"deck_get\": a handler and a start; a row runs one way"},
      {[] {
         // A row from row() already has a handler, so adding a start shows the one-way rule holds
         // for inline rows too.
         Row both = row("deck_get");
         both.start = no_work;
         return both;
       }(),
       "command row \"deck_get\": a handler and a start; a row runs one way"},
      {kGood, "command row \"deck_list\": listed twice"},
      // What no call from a page could carry: a name past 64 bytes, arguments past the largest bound.
      {row(kLongName), "command row \"" + std::string(kLongName) + "\": not a command name"},
      {[] {
         Row big = row("deck_put");
         big.max_args = desktop::kMaxCallArgs + 1;
         return big;
       }(),
       "command row \"deck_put\": arguments past what a page may send"},
  };
  for (const auto& c : cases) {
    // The bad row comes after two good ones, so the message must name it rather than stop at an
    // earlier row.
    Result<void> checked = check_rows({kGood, row("deck_set"), c.bad});
    ASSERT_FALSE(checked.ok()) << c.reason;
    EXPECT_EQ(checked.message(), c.reason);
  }
  EXPECT_TRUE(check_rows({kGood, row("deck_set")}).ok());
  EXPECT_TRUE(check_rows({kGood, task_row("deck_get", nullptr, no_work)}).ok());
}

TEST(CommandTable, FindsWholeNamesOnly) {
  // Rows are out of name order, and "deck" is a prefix of the others, so a match must be whole.
  Table table({row("deck_set"), kGood, row("deck")});
  ASSERT_NE(table.find("deck_list"), nullptr);
  EXPECT_EQ(table.find("deck_list")->name, "deck_list");
  EXPECT_EQ(table.find("deck")->name, "deck");
  // Prefixes, a trailing space, case changes, an extension, and names sorting before and after
  // every row all miss.
  for (std::string_view name : {"", "deck_lis", "deck_list ", "Deck_list", "deck_listx", "a", "z"})
    EXPECT_EQ(table.find(name), nullptr) << name;
}

TEST(CommandTableDeathTest, ABrokenTableEndsTheProcessAtStart) {
  // The constructor checks its rows and ends the process with the check's reason after this
  // prefix.
  EXPECT_DEATH(Table({kGood, kGood}), "the command table is broken: command row \"deck_list\": listed twice");
}

}  // namespace
}  // namespace vuro::ipc
