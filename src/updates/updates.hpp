#pragma once
// Self-updating: the one record of where updates stand, the checks that fill
// it (automatic, on focus, from the menus and from pages), and installing a
// downloaded update on request or at quit.
//
// At most one check runs at a time; a starter that finds a check running or an
// update waiting gets the current status at once. The record's lock is only
// ever held for short steps, never across a download, an install, a dialog or
// a call into Services.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "updates/installer.hpp"
#include "updates/services.hpp"
#include "updates/state.hpp"
#include "updates/updater.hpp"

namespace vuro::updates {

// How long after start the first automatic check runs.
inline constexpr std::chrono::milliseconds kFirstCheck{15'000};

struct UpdatesOptions {
  std::string version;    // the running version
  UpdaterConfig updater;  // endpoint, key and limits; version and bundle type are filled in
  // False when VURO_NO_UPDATES is set: no checks at start, on the clock or on
  // focus. Checks asked for from the menus and pages still run.
  bool automatic = true;
  std::chrono::milliseconds first_check{kFirstCheck};
  std::chrono::milliseconds tick{600'000};
};

// The built-in configuration: the update endpoint of deck_host (the build's own
// unless given) or the one the build names, the release key from the build
// settings and this build's processor.
[[nodiscard]] UpdaterConfig default_updater_config(std::string_view deck_host = VURO_DECK_HOST);

class Updates {
 public:
  // services and installer must outlive this object and every task it starts.
  Updates(Services& services, Installer& installer, UpdatesOptions options);
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  [[nodiscard]] UpdateStatus snapshot() const;
  // The answer of the update_status command.
  [[nodiscard]] std::string status_json() const { return updates::status_json(snapshot()); }
  // Read by the tray and the app menu's update item.
  [[nodiscard]] std::optional<std::string> ready_version() const;
  [[nodiscard]] bool is_busy() const;
  [[nodiscard]] bool check_due() const;

  // Runs one check on the calling thread (a task, never the main thread) and
  // returns the status after it, or at once the current status when another
  // check runs or an update waits. `interactive` shows the result's dialog.
  UpdateStatus check(bool interactive);

  // Installs the waiting update and restarts. Returns only when it refuses or
  // fails, with the sentence for the user. Blocks on the disk: call it off the main thread.
  [[nodiscard]] std::optional<std::string> apply();
  // The app menu's and the tray's update item: installs a ready update or
  // checks with dialogs, on the task pool. Returns at once.
  void check_or_apply();
  // Offers a ready mandatory update in the "Update required" dialog (one at a time).
  void prompt_mandatory();

  // The setup step: clears what an install cut short left (on the task pool), then
  // a check 15 s after start and one every ten minutes when due.
  void start_background();
  // The main window gained focus: checks on the task pool when one is due.
  void on_focus();
  // The event loop has ended: stops the servers and installs a waiting update.
  void on_exit();
  // A dialog shown through Services::show_dialog has closed.
  void dialog_closed(DialogPurpose purpose, bool accepted);

 private:
  struct Held {
    Release release;
    VerifiedBundle bundle;
  };

  void set_state(UpdateState state);
  // Pushes the event; the tray only shows busy, idle or ready, so progress alone leaves it be.
  void emit(bool refresh_menus = true);
  void show_check_result(bool interactive);
  void schedule_tick();
  // Everything between the start and the record: no newer release, an error
  // sentence, or a verified release.
  using Outcome = std::variant<std::monostate, std::string, Held>;
  Outcome fetch();

  Services& services_;
  Installer& installer_;
  UpdatesOptions options_;
  bool installable_ = false;

  mutable std::mutex mutex_;
  UpdateState state_ = Idle{};
  std::optional<Held> held_;
  uint64_t last_check_ = 0;
  bool busy_ = false;
  bool prompting_ = false;
};

}  // namespace vuro::updates
