/*
 * Describes the update dialogs as DialogRequest values. Each function fills the purpose, kind,
 * title, text and button labels, with std::nullopt in the last place for dialogs with one button.
 * Nothing here shows a dialog or reads the user's choice.
 */
#include "updates/dialogs.hpp"

#include <string>

namespace vuro::updates {

DialogRequest update_message_dialog(std::string_view sentence) {
  // The sentence is shown unchanged, under the product's name.
  return {DialogPurpose::message, DialogKind::information, "Ombri Vuro", std::string(sentence), "OK", std::nullopt};
}

DialogRequest update_required_dialog(std::string_view version) {
  return {DialogPurpose::update_required,
          DialogKind::warning,
          "Update required",
          "This version of Ombri Vuro is no longer supported. Version " + std::string(version) +
              " has been downloaded; restart to finish updating.",
          "Restart now",
          "In a minute"};
}

// Unlike update_required_dialog, the second button defers the restart, and the text says the
// update installs at the next quit.
DialogRequest update_ready_dialog(std::string_view version) {
  return {DialogPurpose::update_ready,
          DialogKind::information,
          "Update ready",
          "Ombri Vuro " + std::string(version) +
              " is ready. Restart now to finish updating, or keep working \u2014 it installs the next time you quit.",
          "Restart now",
          "Later"};
}

DialogRequest check_failed_dialog(std::string_view message) {
  // The caller's message follows a blank line after the fixed sentence.
  return {DialogPurpose::check_failed, DialogKind::warning, "Update check failed",
          "Couldn't check for updates.\n\n" + std::string(message), "OK", std::nullopt};
}

DialogRequest up_to_date_dialog(std::string_view running_version) {
  return {DialogPurpose::up_to_date, DialogKind::information, "You're up to date",
          "Ombri Vuro " + std::string(running_version) + " is the newest version.", "OK", std::nullopt};
}

}  // namespace vuro::updates
