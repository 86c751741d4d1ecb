// JSON string literals for evaluated scripts, and the event push text.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "web/events.hpp"

namespace vuro::web {
namespace {

struct QuoteCase {
  std::string text;
  std::string literal;
};

class EventsJsonQuote : public testing::TestWithParam<QuoteCase> {};

TEST_P(EventsJsonQuote, WritesTheLiteral) {
  const auto& c = GetParam();
  EXPECT_EQ(json_quote(c.text), c.literal);
}

INSTANTIATE_TEST_SUITE_P(Events, EventsJsonQuote, testing::Values(
    QuoteCase{"", "\"\""},
    QuoteCase{"update", "\"update\""},
    QuoteCase{"a\"b\\c", R"("a\"b\\c")"},
    QuoteCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
    QuoteCase{"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
    QuoteCase{std::string("a\0b", 3), R"("a\u0000b")"},
    QuoteCase{"\x7f", "\"\x7f\""},
    QuoteCase{"</script><!--", "\"</script><!--\""},
    QuoteCase{"caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE2\x80\xA8\""},
    QuoteCase{"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""}));

// Round trip: every byte from 1 to 0x7f, plus two multibyte sequences, must parse back unchanged
// with nlohmann::json.
TEST(EventsJsonQuote, ReadsBackAsTheSameText) {
  std::string every;
  for (int c = 1; c < 0x80; ++c) every += static_cast<char>(c);
  every += "\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(nlohmann::json::parse(json_quote(every)).get<std::string>(), every);
}

TEST(EventsEmitScript, GuardsTheCallAndQuotesTheName) {
  EXPECT_EQ(emit_script("local", R"({"path":"/d","phase":"running"})"),
            R"(window.__vuroShell&&window.__vuroShell._emit("local",{"path":"/d","phase":"running"}))");
  // A name crafted to close the string and call alert stays inside one string literal, because its
  // quotes come out as \".
  EXPECT_EQ(emit_script("x\")-alert(1)-(\"", "[]"),
            R"(window.__vuroShell&&window.__vuroShell._emit("x\")-alert(1)-(\"",[]))");
}

}  // namespace
}  // namespace vuro::web
