#pragma once
// What deck folders use of the running program. Every call may come from any
// thread, also after the program has begun to quit: then it does nothing and a
// question counts as declined, so a task left running never reaches a gone App.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/dialogs.hpp"
#include "net/http.hpp"
#include "os/changes.hpp"
#include "os/result.hpp"

namespace vuro::local {

class Services {
 public:
  virtual ~Services() = default;
  // [any] Where the folders' changes (Topic::folders) and the "local" event go.
  [[nodiscard]] virtual std::shared_ptr<os::ChangeSink> changes() const = 0;
  // [any] Loopback ports the deck window may show.
  virtual void allow_port(uint16_t port) = 0;
  virtual void remove_port(uint16_t port) = 0;
  // [any] Shows the address in the deck window (built or re-shown).
  virtual void open_vuro_window(const std::string& address) = 0;
  // [any] Readies the deck window hidden while a server starts, so showing it later is quick.
  virtual void prepare_vuro_window() = 0;
  // [any] Closes the share window, then the deck window, when its page is on this port.
  virtual void close_windows_on_port(uint16_t port) = 0;
  // [any] Asks on the main thread and returns at once; answered runs later on the
  // main thread while the program runs (false when there is no one to ask).
  virtual void ask(desktop::MessageDialog dialog, std::function<void(bool yes)> answered) = 0;
  // [main] Shows the picker and returns at once; chosen runs later on the main thread
  // while the program runs (nullopt when nothing was chosen or there is no one to ask).
  virtual void choose_folder(desktop::FolderDialog dialog,
                             std::function<void(std::optional<std::filesystem::path>)> chosen) = 0;
  // [any but main] Shows the folder in the file manager through the main window's
  // gate to the system; blocks until it launched (its failure: the sentence) or
  // lost its turn to a later hand-off (kRevealSuperseded).
  [[nodiscard]] virtual Result<void> reveal(const std::string& folder) = 0;
  // [main] The shared HTTP client, for a task to hold.
  [[nodiscard]] virtual std::shared_ptr<const net::HttpClient> http() = 0;
};

}  // namespace vuro::local
