#pragma once
// What the updates need of the rest of the program. The shell implements it
// when it wires the updates in; tests implement it in memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http.hpp"
#include "os/changes.hpp"

namespace vuro::updates {

enum class DialogKind { information, warning };

// Which dialog it is, so the desktop can hand the answer back (Updates::dialog_closed).
enum class DialogPurpose { message, update_required, update_ready, check_failed, up_to_date };

// A native message dialog, as plain data: the desktop layer shows it on the
// main thread without a parent window, and nobody waits for the user.
struct DialogRequest {
  DialogPurpose purpose = DialogPurpose::message;
  DialogKind kind = DialogKind::information;
  std::string title;
  std::string text;
  std::string accept_label = "OK";
  std::optional<std::string> cancel_label;  // only two-button dialogs have one

  friend bool operator==(const DialogRequest&, const DialogRequest&) = default;
};

class Services {
 public:
  virtual ~Services() = default;

  // [any] Where the "update" event and the update state's changes (Topic::update) go.
  [[nodiscard]] virtual std::shared_ptr<os::ChangeSink> changes() const = 0;
  // [any but main] True while a deck or share window is open: an install on request
  // would end the presentation. Asked of the main thread with a time limit; unsure counts as true.
  virtual bool is_presenting() = 0;
  // [any] Stops every deck development server, before the program on disk is replaced.
  virtual void stop_all_servers() = 0;
  // [any] Shows the dialog on the main thread and returns at once; when it closes, the desktop calls
  // Updates::dialog_closed with its purpose and whether the accepting button was pressed.
  virtual void show_dialog(DialogRequest request) = 0;
  // [any] Runs work on the task pool: checks, downloads and installs never run on the main thread.
  virtual void spawn(std::function<void()> work) = 0;
  // [any] Runs work on the task pool after the delay (the automatic checks' clock).
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // [any] Milliseconds since the Unix epoch (0 before 1970).
  virtual uint64_t now_ms() = 0;
  // [any] The shared HTTP client.
  virtual const net::HttpClient& http() = 0;
  // [any] Ends this run and starts the freshly installed program at `program`; does
  // not return. It must release the single-instance guard first, and start that
  // path, not /proc/self/exe, which still names the replaced file.
  virtual void restart(const std::filesystem::path& program) = 0;
};

}  // namespace vuro::updates
