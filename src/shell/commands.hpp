#pragma once
// The shell's own commands: the settings view and its changes, and the
// launcher's view of the deck host.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/table.hpp"
#include "net/http.hpp"
#include "os/autostart.hpp"
#include "os/result.hpp"
#include "os/main_gate.hpp"
#include "shell/settings.hpp"
#include "web/vuro_url.hpp"

namespace vuro::shell {

// What the shell's commands use of the running program.
class Services {
 public:
  virtual ~Services() = default;
  virtual SettingsStore& settings() = 0;
  virtual os::Autostart& autostart() = 0;
  // The client for a task to hold: it stays valid after the program's state is gone.
  [[nodiscard]] virtual std::shared_ptr<const net::HttpClient> shared_http() = 0;
  // Set once the program starts going away; work left running checks it before answering.
  [[nodiscard]] virtual std::shared_ptr<const std::atomic<bool>> quitting() const = 0;
  [[nodiscard]] virtual const web::Hosts& hosts() const = 0;
  [[nodiscard]] virtual std::string_view version() const = 0;
  // The settings answer (settings_get and settings_set) as compact JSON.
  [[nodiscard]] virtual std::string settings_view_json() = 0;
  // Makes the registered global shortcuts match the settings. Main thread.
  [[nodiscard]] virtual Result<void> apply_shortcuts() = 0;
  // [any] The way to the main thread for work that outlives the call (a setting
  // undone after its save failed); closed once the program starts going away.
  [[nodiscard]] virtual std::shared_ptr<os::MainGate> main_gate() const = 0;
};

// settings_get, settings_set and launcher_state, answering through services.
[[nodiscard]] std::vector<ipc::Row> command_rows(Services& services);

}  // namespace vuro::shell
