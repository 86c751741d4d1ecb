#pragma once
// One command call from a trusted page and the one answer it gets.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "os/headers.hpp"

namespace vuro::ipc {

// Takes the one answer of a command call. Any thread; answers after the first are ignored.
class Reply {
 public:
  virtual ~Reply() = default;
  // The command's result as compact JSON text.
  virtual void json(std::string text) = 0;
  // The command's result as raw bytes.
  virtual void bytes(std::string data) = 0;
  // The command failed; one sentence for the page.
  virtual void error(std::string sentence) = 0;
};

// One command call as the command channel hands it over.
struct Call {
  std::string name;
  std::optional<nlohmann::json> payload;  // nullopt when the body is raw bytes
  std::string body;                       // the raw body (the file bytes of offline_put)
  os::Headers headers;
};

// The call's JSON arguments, or nullptr when its body is raw bytes; what the argument readers take.
[[nodiscard]] inline const nlohmann::json* payload_of(const Call& call) {
  return call.payload ? &*call.payload : nullptr;
}

}  // namespace vuro::ipc
