/*
 * Tests the IPC argument readers and the error sentences they give. `read_u32`, `read_u64` and
 * `read_string` each take a JSON payload pointer (null for a bytes payload), a command name and a
 * key. Each returns either the value or a message: `invalid_args` puts a reason after the key and
 * the command.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ipc/args.hpp"

using nlohmann::json;
using namespace vuro::ipc;

namespace {

TEST(Args, SentencesNameTheArgumentAndTheCommand) {
  EXPECT_EQ(invalid_args("vuro", "offline_commit", missing_key_reason("offline_commit", "vuro")),
            "invalid args `vuro` for command `offline_commit`: command offline_commit missing required key vuro");
  EXPECT_EQ(bytes_payload_reason("local_logs", "path"),
            "command local_logs expected a value for key path but the IPC call used a bytes payload");
}

// One reader call: the payload (nullopt for raw bytes) and the sentence expected,
// or an empty sentence when the value is read.
struct ReadCase {
  std::optional<std::string> payload;
  std::string error;
};

TEST(Args, ReadU32RefusesWhatIsNoSmallNonNegativeInteger) {
  const std::string prefix = "invalid args `version` for command `offline_commit`: ";
  // 4294967295 (2^32 - 1) is the largest accepted value, while 4294967296 is refused. An array
  // payload such as `[3]` reads like an object without the key.
  const ReadCase cases[] = {
      {R"({"version":3})", ""},
      {R"({"version":4294967295})", ""},
      {R"({"version":"3"})", prefix + "invalid type: string \"3\", expected u32"},
      {R"({"version":3.5})", prefix + "invalid type: floating point `3.5`, expected u32"},
      {R"({"version":-1})", prefix + "invalid value: integer `-1`, expected u32"},
      {R"({"version":4294967296})", prefix + "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":null})", prefix + "invalid type: null, expected u32"},
      {R"({})", prefix + "command offline_commit missing required key version"},
      {R"([3])", prefix + "command offline_commit missing required key version"},
      {std::nullopt, prefix + "command offline_commit expected a value for key version but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    // The trace names each case by its payload text, or `<bytes>` for the raw-bytes case.
    SCOPED_TRACE(c.payload.value_or("<bytes>"));
    std::optional<json> payload;
    if (c.payload) payload = json::parse(*c.payload);
    // A bytes payload reaches the reader as nullptr, not as an empty JSON value.
    auto value = read_u32(payload ? &*payload : nullptr, "offline_commit", "version");
    if (c.error.empty()) {
      ASSERT_TRUE(value.ok()) << value.message();
      // The expected value comes from nlohmann's own `uint32_t` conversion of the same payload.
      EXPECT_EQ(*value, (*payload)["version"].get<uint32_t>());
    } else {
      ASSERT_FALSE(value.ok());
      EXPECT_EQ(value.message(), c.error);
    }
  }
}

TEST(Args, ReadU64AndReadStringCheckTheirKinds) {
  // 18446744073709551616 is one past the `u64` range, so nlohmann parses it as a double. The
  // refusal therefore names a floating point value, not an integer.
  json payload = json::parse(R"({"id":18446744073709551615,"path":"/decks/a","big":18446744073709551616,"n":7})");
  EXPECT_EQ(*read_u64(&payload, "local_ai_read", "id"), 18446744073709551615ull);
  EXPECT_EQ(read_u64(&payload, "local_ai_read", "big").message(),
            "invalid args `big` for command `local_ai_read`: invalid type: floating point `1.8446744073709552e+19`, "
            "expected u64");
  EXPECT_EQ(*read_string(&payload, "local_stop", "path"), "/decks/a");
  EXPECT_EQ(read_string(&payload, "local_stop", "n").message(),
            "invalid args `n` for command `local_stop`: invalid type: integer `7`, expected a string");
}

}  // namespace
