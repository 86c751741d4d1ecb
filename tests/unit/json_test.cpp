// The strict JSON reader every stored file and command body goes through.

#include <gtest/gtest.h>

#include <string>

#include "os/json.hpp"

namespace {

using namespace std::string_literals;

TEST(StrictJson, AcceptsOneValueWithWhitespaceAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"{}", ""},
      {" \t\r\n{\"a\":[1,{\"b\":2}],\"b\":{\"a\":1}} \n", ""},  // the same key in different objects
      {"[{\"a\":1},{\"a\":2}]", ""},
      {"\"text with \\u0000 escaped\"", ""},
      {"", "not a JSON text"},
      {"{} x", "not a JSON text"},
      {"{}\f", "not a JSON text"},
      {"{}\0garbage"s, "not a JSON text"},  // the parser alone would stop at the NUL
      {"{}\n\0"s, "not a JSON text"},
      {"\"a\0b\""s, "not a JSON text"},
      {"{} // comment", "not a JSON text"},
      {"\xEF\xBB\xBF{}", "a byte-order mark comes before the JSON text"},
      {R"({"a":1,"a":1})", "a key is given twice"},
      {R"({"x":[{"deep":{"k":1,"k":2}}]})", "a key is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = vuro::os::parse_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << parsed.message();
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.message(), c.error);
    }
  }
  EXPECT_EQ((*vuro::os::parse_json(R"({"a":[1,2]})"))["a"][1], 2);
}

}  // namespace
