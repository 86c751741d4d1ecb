#pragma once
// Native dialogs as plain data: the core says what to ask, the desktop shows it
// on the main thread and hands the answer back later. Nobody waits for the user.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vuro::desktop {

enum class MessageKind { information, warning, question };

// A message with one or two buttons.
struct MessageDialog {
  MessageKind kind = MessageKind::information;
  std::string title;
  std::string text;
  std::string accept_label = "OK";
  std::optional<std::string> cancel_label;  // two-button dialogs only

  friend bool operator==(const MessageDialog&, const MessageDialog&) = default;
};

// A folder chooser.
struct FolderDialog {
  std::string title;
  std::string accept_label = "Open";
  bool may_create = false;  // offers "new folder" (choosing where to create a deck)

  friend bool operator==(const FolderDialog&, const FolderDialog&) = default;
};

// Shows dialogs without a parent window; main thread. Each answer arrives exactly
// once on the main thread, also when the dialog is dismissed (as a refusal).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // done(true) only when the accepting button was pressed.
  virtual void show_message(MessageDialog dialog, std::function<void(bool accepted)> done) = 0;
  // done(nullopt) when nothing was chosen.
  virtual void pick_folder(FolderDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

}  // namespace vuro::desktop
