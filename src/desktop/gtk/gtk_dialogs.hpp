#pragma once
// Native dialogs on GTK: message dialogs and folder choosers without a parent
// window. Nothing here waits for the user; each answer arrives later on the main thread.

#include <filesystem>
#include <functional>
#include <optional>

#include "desktop/dialogs.hpp"

namespace vuro::desktop {

class GtkDialogs final : public Dialogs {
 public:
  // Main thread. A GtkMessageDialog with the kind's icon; closing it is a refusal.
  void show_message(MessageDialog dialog, std::function<void(bool accepted)> done) override;
  // Main thread. The desktop's folder chooser (a portal where one runs).
  void pick_folder(FolderDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) override;
};

}  // namespace vuro::desktop
