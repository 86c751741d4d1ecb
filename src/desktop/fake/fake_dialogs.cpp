/*
 * Records each dialog and either answers it at once with the auto value or queues its callback;
 * answer_message and answer_folder then resolve queued callbacks oldest first.
 */
#include "desktop/fake/fake_dialogs.hpp"

#include <utility>

namespace vuro::desktop {

void FakeDialogs::show_message(MessageDialog dialog, std::function<void(bool accepted)> done) {
  messages.push_back(std::move(dialog));
  // With an auto answer set, nothing is queued, so open_messages stays zero.
  if (auto_message) {
    if (done) done(*auto_message);
    return;
  }
  // A null callback is still queued, so each dialog takes one answer in turn.
  pending_messages_.push_back(std::move(done));
}

void FakeDialogs::pick_folder(FolderDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) {
  folder_dialogs.push_back(std::move(dialog));
  if (auto_folder) {
    if (done) done(*auto_folder);
    return;
  }
  pending_folders_.push_back(std::move(done));
}

bool FakeDialogs::answer_message(bool accepted) {
  if (pending_messages_.empty()) return false;
  auto done = std::move(pending_messages_.front());
  pending_messages_.pop_front();
  if (done) done(accepted);
  return true;
}

bool FakeDialogs::answer_folder(std::optional<std::filesystem::path> chosen) {
  if (pending_folders_.empty()) return false;
  auto done = std::move(pending_folders_.front());
  pending_folders_.pop_front();
  if (done) done(std::move(chosen));
  return true;
}

}  // namespace vuro::desktop
