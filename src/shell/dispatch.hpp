#pragma once
// Commands from trusted pages: name matching, argument decoding, and running
// each command inline, through its owner, or as a task.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/desktop.hpp"

namespace vuro::shell {

class App;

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
  desktop::Headers headers;
};

// Length-then-name match against the 28 command names, without allocating.
[[nodiscard]] bool is_command_name(std::string_view name);

// Runs a call that passed the grant check. True for the 28 names (the answer,
// success or failure, goes to reply); false for any other name, unanswered.
bool dispatch_command(App& app, Call call, std::shared_ptr<Reply> reply);

// The sentence for commands whose feature this build does not have yet.
inline constexpr std::string_view kNotAvailable = "This isn't available in this version of Ombri Vuro yet.";

}  // namespace vuro::shell
