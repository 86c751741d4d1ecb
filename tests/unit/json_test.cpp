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

TEST(StrictJson, ATextPastItsLimitsIsRefusedForThem) {
  using vuro::os::JsonLimits;
  const std::string too_deep(vuro::os::kJsonTooDeep), too_many(vuro::os::kJsonTooMany);
  struct Case {
    std::string text;
    JsonLimits limits;
    std::string error;  // empty: accepted
  } cases[] = {
      {"[[1]]", {2, 3}, ""},
      {R"({"a":{"b":[]}})", {3, 3}, ""},
      {"[[[1]]]", {2, 100}, too_deep},
      {R"({"a":{"b":{}}})", {2, 100}, too_deep},
      {R"([{},[],{"a":[]}])", {3, 100}, ""},  // depth counts what is open at once, not in all
      {"[1,2,3]", {8, 3}, too_many},
      {R"({"a":"x","b":null})", {8, 2}, too_many},  // keys are not values
      {R"({"a":"x","b":null})", {8, 3}, ""},
      {"[[[[x", {3, 100}, too_deep},  // the limit is met before the broken syntax
      {"[[[x", {3, 100}, "not a JSON text"},
      {std::string(20'000'000, '['), {32, 1'000'000}, too_deep},
      {[] {
         std::string flat = "[0";
         for (int i = 0; i < 1'000'000; ++i) flat += ",0";
         return flat + "]";
       }(),
       {32, 250'000}, too_many},
      {R"({"a":1,"a":2})", {8, 100}, "a key is given twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = vuro::os::parse_json(c.text, c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << parsed.message();
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.message(), c.error);
    }
  }
}

}  // namespace
