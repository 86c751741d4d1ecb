#pragma once
// The three local AI commands and their rows in the command table. Starts and
// reads block (the network, the long poll), so they run as tasks holding the
// proxy shared; cancel answers at once on the main thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ipc/table.hpp"
#include "local_ai/proxy.hpp"
#include "local_ai/request.hpp"

namespace vuro::local_ai {

// What the commands use of the running program. Main thread.
class Services {
 public:
  virtual ~Services() = default;
  // The ports model servers may use, read from the settings at each start.
  [[nodiscard]] virtual std::vector<uint16_t> model_ports() = 0;
  // The program's version, for the user agent.
  [[nodiscard]] virtual std::string_view version() const = 0;
};

// The largest arguments of local_ai_start: a body of MAX_AI_BODY_BYTES that JSON
// text writes at most twice as long (quotes, backslashes, line breaks and tabs
// take two bytes; other control characters, six, are rare in a model request),
// with room for its address and headers.
inline constexpr size_t kMaxStartArgs = 2 * MAX_AI_BODY_BYTES + (size_t{64} << 10);

// local_ai_start, local_ai_read and local_ai_cancel, served by proxy.
[[nodiscard]] std::vector<ipc::Row> command_rows(Services& services, std::shared_ptr<Proxy> proxy);

}  // namespace vuro::local_ai
