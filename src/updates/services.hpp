#pragma once
// What the updates need of the rest of the program. The shell implements it
// when it wires the updates in; tests implement it in memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "net/http.hpp"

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

  // Pushes the "update" event with this payload to the main window; dropped when there is none.
  virtual void push_update_event(const std::string& status_json) = 0;
  // Has the main thread rebuild the tray menu and the app menu's update item.
  virtual void refresh_tray() = 0;
  // True while a deck or share window is open: an install on request would end the presentation.
  virtual bool is_presenting() = 0;
  // Stops every deck development server, before the program on disk is replaced.
  virtual void stop_all_servers() = 0;
  // Shows the dialog and returns at once; when it closes, the desktop calls
  // Updates::dialog_closed with its purpose and whether the accepting button was pressed.
  virtual void show_dialog(DialogRequest request) = 0;
  // Runs work on the task pool: checks, downloads and installs never run on the main thread.
  virtual void spawn(std::function<void()> work) = 0;
  // Runs work on the task pool after the delay (the automatic checks' clock).
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // Milliseconds since the Unix epoch (0 before 1970).
  virtual uint64_t now_ms() = 0;
  // The shared HTTP client.
  virtual const net::HttpClient& http() = 0;
  // Ends this run and starts the freshly installed program at `program`; does
  // not return. It must release the single-instance guard first, and start that
  // path, not /proc/self/exe, which still names the replaced file.
  virtual void restart(const std::filesystem::path& program) = 0;
};

}  // namespace vuro::updates
