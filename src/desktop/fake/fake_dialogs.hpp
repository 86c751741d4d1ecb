#pragma once
// In-memory dialogs for headless tests: records what was shown and lets the test
// answer each one, in order, when it likes.

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "desktop/dialogs.hpp"

namespace vuro::desktop {

class FakeDialogs final : public Dialogs {
 public:
  void show_message(MessageDialog dialog, std::function<void(bool accepted)> done) override;
  void pick_folder(FolderDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) override;

  // Test controls.
  // Every message and folder dialog shown so far, in order.
  std::vector<MessageDialog> messages;
  std::vector<FolderDialog> folder_dialogs;
  // Answers the oldest open message dialog; false when none is open.
  bool answer_message(bool accepted);
  // Answers the oldest open folder dialog; false when none is open.
  bool answer_folder(std::optional<std::filesystem::path> chosen);
  // When set, folder dialogs are answered at once with this.
  std::optional<std::optional<std::filesystem::path>> auto_folder;
  // When set, message dialogs are answered at once with this.
  std::optional<bool> auto_message;
  [[nodiscard]] size_t open_messages() const { return pending_messages_.size(); }
  [[nodiscard]] size_t open_folders() const { return pending_folders_.size(); }

 private:
  std::deque<std::function<void(bool)>> pending_messages_;
  std::deque<std::function<void(std::optional<std::filesystem::path>)>> pending_folders_;
};

}  // namespace vuro::desktop
