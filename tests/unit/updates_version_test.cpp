// Version texts from the update server and the manifest's mandatory rules.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updates/version.hpp"

namespace vuro::updates {
namespace {

TEST(UpdateVersion, ParsesLikeTheReleaseManifestWritesThem) {
  struct Case {
    const char* text;
    std::vector<uint64_t> parts;
  };
  // Leading lowercase v's are dropped, and anything from '+' or '-' on is ignored. A part that
  // isn't a plain number, including an empty one, one with a space, or one past the largest
  // uint64, reads as 0. Leading zeros are allowed.
  const Case cases[] = {
      {"0.3.1", {0, 3, 1}},
      {"vv2.1.0+build", {2, 1, 0}},
      {"2.x.1", {2, 0, 1}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"1.2.3-beta.4", {1, 2, 3}},
      {"V1.2", {0, 2}},  // only a lowercase v is dropped
      {"1. 2", {1, 0}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615u, 0}},
      {"007.10", {7, 10}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version(c.text), c.parts) << c.text;
  EXPECT_EQ(version_part("+5"), 5u);
  EXPECT_EQ(version_part("+"), 0u);
}

// "1.0" equals "1" because missing parts count as zero. Parts compare as numbers, so 10 beats 9.
// The pre-release suffix is ignored, so "0.4.0-beta" equals "0.4.0".
TEST(UpdateVersion, ComparesWithMissingNumbersAsZero) {
  EXPECT_EQ(compare_versions("1.0", "1"), 0);
  EXPECT_EQ(compare_versions("0.3.1", "0.3.2"), -1);
  EXPECT_EQ(compare_versions("0.10.0", "0.9.9"), 1);
  EXPECT_EQ(compare_versions("0.4.0-beta", "0.4.0"), 0);
}

TEST(UpdateVersion, MandatoryOnlyForTrueOrAMinimumAboveTheRunningVersion) {
  struct Case {
    const char* manifest;
    bool mandatory;
  };
  // Only the JSON boolean true forces the update, not "true" or 1. A string minimum_version forces
  // it when above the running 0.3.1; "0.3" equals 0.3.0 and "abc" parses as 0. A numeric minimum
  // or a manifest that isn't an object forces nothing.
  const Case cases[] = {
      {R"({"mandatory": true})", true},
      {R"({"mandatory": "true"})", false},
      {R"({"mandatory": 1})", false},
      {R"({"mandatory": false, "minimum_version": "0.3.2"})", true},
      {R"({"minimum_version": "0.3.1"})", false},
      {R"({"minimum_version": "0.3"})", false},
      {R"({"minimum_version": "abc"})", false},
      {R"({"minimum_version": "0.3.2"})", true},
      {R"({"minimum_version": "0.4.0-beta"})", true},
      {R"({"minimum_version": "1"})", true},
      {R"({"minimum_version": 1})", false},
      {R"(["mandatory", true])", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_mandatory(nlohmann::json::parse(c.manifest), "0.3.1"), c.mandatory) << c.manifest;
  }
}

}  // namespace
}  // namespace vuro::updates
