#pragma once
// Native dialogs on GTK: message dialogs and folder choosers without a parent
// window. Nothing here waits for the user; each answer arrives later on the main thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "desktop/dialogs.hpp"

namespace vuro::desktop {

class GtkDialogs final : public Dialogs {
 public:
  // Main thread. A GtkMessageDialog with the kind's icon; closing it is a refusal.
  void show_message(MessageDialog dialog, std::function<void(bool accepted)> done) override;
  // Main thread. The desktop's folder chooser (a portal where one runs).
  void pick_folder(FolderDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) override;
};

// Main thread. Answers every dialog on screen as cancelled: message dialogs as
// refused, folder choosers with nothing chosen, and the print dialog, whose loop
// of its own would otherwise hold a quit until someone clicks.
void cancel_open_dialogs();

// Main thread. Why the start ends, in a dialog (started from a menu, nobody reads
// standard error); returns once it is closed or a quit signal answers it as
// closed. Without a display, returns at once.
void show_start_error(const std::string& sentence);

}  // namespace vuro::desktop
