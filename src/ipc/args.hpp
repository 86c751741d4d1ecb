#pragma once
// Decoding the arguments of a command call. Every failure becomes one sentence:
// "invalid args `ARG` for command `COMMAND`: REASON".

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "os/result.hpp"

namespace vuro::ipc {

// "invalid args `arg` for command `command`: reason".
[[nodiscard]] std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason);

// "command COMMAND missing required key ARG".
[[nodiscard]] std::string missing_key_reason(std::string_view command, std::string_view arg);

// "command COMMAND expected a value for key ARG but the IPC call used a bytes payload".
[[nodiscard]] std::string bytes_payload_reason(std::string_view command, std::string_view arg);

// A refusal quotes at most this many characters of a text the page sent; a
// longer one is cut in the middle (os::cut_middle), so no sentence grows with it.
inline constexpr std::size_t MAX_QUOTED_CHARS = 80;

// How the JSON reader names a value in its messages: "null", "boolean `true`",
// "integer `3`", "floating point `3.5`", "string \"3\"" (cut to MAX_QUOTED_CHARS),
// "sequence", "map".
[[nodiscard]] std::string describe_json(const nlohmann::json& value);

// "invalid type: DESCRIPTION, expected EXPECTED" (a value of the wrong kind).
[[nodiscard]] std::string type_mismatch(const nlohmann::json& value, std::string_view expected);

// "invalid value: DESCRIPTION, expected EXPECTED" (right kind, out of range).
[[nodiscard]] std::string value_mismatch(const nlohmann::json& value, std::string_view expected);

// The readers below take the call's JSON payload, or nullptr when the call carried
// raw bytes. Each answers the value or the whole "invalid args" sentence.

// The member named arg, present (a null member is present). Records decode it further.
[[nodiscard]] Result<const nlohmann::json*> read_member(const nlohmann::json* payload, std::string_view command,
                                                        std::string_view arg);
// A JSON string.
[[nodiscard]] Result<std::string> read_string(const nlohmann::json* payload, std::string_view command,
                                              std::string_view arg);
// A non-negative JSON integer that fits in 32 bits (no fraction, no quotes).
[[nodiscard]] Result<uint32_t> read_u32(const nlohmann::json* payload, std::string_view command,
                                        std::string_view arg);
// A non-negative JSON integer that fits in 64 bits (no fraction, no quotes).
[[nodiscard]] Result<uint64_t> read_u64(const nlohmann::json* payload, std::string_view command,
                                        std::string_view arg);

}  // namespace vuro::ipc
