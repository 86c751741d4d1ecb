/*
 * Turns a command call's JSON payload into typed arguments and turns each refusal into one
 * sentence. Every reader first finds the member with read_member and then checks its kind and
 * range. Any failure is wrapped by invalid_args around a reason built from missing_key_reason,
 * bytes_payload_reason, type_mismatch or value_mismatch, and describe_json names the offending
 * value inside those reasons.
 */
#include "ipc/args.hpp"

#include <limits>

#include "os/json.hpp"
#include "os/utf8.hpp"

namespace vuro::ipc {
namespace {

// The text is not escaped, so a backquote inside it shows as is.
std::string backquoted(std::string_view text) {
  std::string out = "`";
  out.append(text);
  out.push_back('`');
  return out;
}

// An unsigned integer no greater than max; the reason text when it is not.
Result<uint64_t> unsigned_value(const nlohmann::json& value, uint64_t max, std::string_view expected) {
  // The JSON library stores a non-negative integer as unsigned and a negative one as integer. For
  // u32, 5 passes; -1 and 4294967296 give "invalid value: integer `…`, expected u32"; and 3.5 or
  // "3" give an "invalid type" reason.
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n <= max) return n;
    return fail(value_mismatch(value, expected));
  }
  if (value.is_number_integer()) return fail(value_mismatch(value, expected));  // negative
  return fail(type_mismatch(value, expected));
}

}  // namespace

std::string invalid_args(std::string_view arg, std::string_view command, std::string_view reason) {
  return "invalid args " + backquoted(arg) + " for command " + backquoted(command) + ": " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view arg) {
  return "command " + std::string(command) + " missing required key " + std::string(arg);
}

std::string bytes_payload_reason(std::string_view command, std::string_view arg) {
  return "command " + std::string(command) + " expected a value for key " + std::string(arg) +
         " but the IPC call used a bytes payload";
}

std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean " + backquoted(value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer " + backquoted(value.dump());
    case nlohmann::json::value_t::number_float:
      return "floating point " + backquoted(value.dump());
    case nlohmann::json::value_t::string:
      // Unlike other kinds, a string is quoted as JSON with double quotes and escapes, after being
      // cut to MAX_QUOTED_CHARS, so control characters cannot break the sentence.
      return "string " + os::dump_compact(nlohmann::json(os::cut_middle(value.get_ref<const std::string&>(), MAX_QUOTED_CHARS)));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Kinds not named above, such as binary values, fall here.
    default:
      return "unexpected value";
  }
}

std::string type_mismatch(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

std::string value_mismatch(const nlohmann::json& value, std::string_view expected) {
  return "invalid value: " + describe_json(value) + ", expected " + std::string(expected);
}

Result<const nlohmann::json*> read_member(const nlohmann::json* payload, std::string_view command,
                                          std::string_view arg) {
  // A nullptr payload means the body was raw bytes, which has its own reason. A payload that is
  // not an object, such as an array, is reported as a missing key, just like an absent member.
  if (payload == nullptr) return fail(invalid_args(arg, command, bytes_payload_reason(command, arg)));
  if (payload->is_object()) {
    auto it = payload->find(arg);
    // The pointer points into payload, so it is valid only while the payload lives.
    if (it != payload->end()) return &*it;
  }
  return fail(invalid_args(arg, command, missing_key_reason(command, arg)));
}

Result<std::string> read_string(const nlohmann::json* payload, std::string_view command, std::string_view arg) {
  auto member = read_member(payload, command, arg);
  // The error already holds the whole "invalid args" sentence, so it is passed on without being
  // wrapped again.
  if (!member) return member.error();
  const nlohmann::json& value = **member;
  if (!value.is_string()) return fail(invalid_args(arg, command, type_mismatch(value, "a string")));
  return value.get<std::string>();
}

Result<uint32_t> read_u32(const nlohmann::json* payload, std::string_view command, std::string_view arg) {
  auto member = read_member(payload, command, arg);
  if (!member) return member.error();
  auto n = unsigned_value(**member, std::numeric_limits<uint32_t>::max(), "u32");
  // unsigned_value's reason becomes the reason part of the sentence.
  if (!n) return fail(invalid_args(arg, command, n.message()));
  // The cast cannot lose bits, since unsigned_value allowed nothing above the u32 maximum.
  return static_cast<uint32_t>(*n);
}

Result<uint64_t> read_u64(const nlohmann::json* payload, std::string_view command, std::string_view arg) {
  auto member = read_member(payload, command, arg);
  if (!member) return member.error();
  // The limit is the full u64 range, so only negative values and values of another kind fail.
  auto n = unsigned_value(**member, std::numeric_limits<uint64_t>::max(), "u64");
  if (!n) return fail(invalid_args(arg, command, n.message()));
  return *n;
}

}  // namespace vuro::ipc
