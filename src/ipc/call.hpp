#pragma once
// One command call from a trusted page and the one answer it gets.

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/desktop.hpp"
#include "os/bytes.hpp"
#include "os/headers.hpp"

namespace vuro::ipc {

// Takes the one answer of a command call: json(text), bytes(data) or
// error(sentence). Any thread; answers after the first are ignored. It is the
// desktop's own responder, so the channel hands the page's answer straight on.
using Reply = desktop::CommandResponder;

// One command call as the command channel hands it over.
struct Call {
  std::string name;
  std::optional<nlohmann::json> payload;  // nullopt when the body is raw bytes
  os::Bytes body;                         // the raw body (the file bytes of offline_put), uncopied
  os::Headers headers;
  // [main] Whether the page that sent the call still stands (desktop::CommandCall's):
  // the channel runs the row only while it does, so what the row reads of the
  // program's state (the page its requests belong to) is the sender's.
  std::function<bool()> page_stands;
  // [main] Set by the channel for a Runs::Task row's start: hands work to the task
  // pool later, once the main thread has what it waited for (the user's answer to a
  // question), and the work answers this call. A start that keeps it returns no work.
  std::function<void(std::function<void(Reply&)> work)> later;
};

// The call's JSON arguments, or nullptr when its body is raw bytes; what the argument readers take.
[[nodiscard]] inline const nlohmann::json* payload_of(const Call& call) {
  return call.payload ? &*call.payload : nullptr;
}

}  // namespace vuro::ipc
