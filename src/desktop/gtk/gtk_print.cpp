// Printing a window's page: WebKit's print operation, through the system's
// print dialog on top of the window, or, where the desktop was given a file
// (window tests), straight to that PDF file, since the modal dialog would wait
// for a user.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "desktop/gtk/gtk_window.hpp"
#include "os/log.hpp"

namespace vuro::desktop {
namespace {

// One print under way. The page and its window stay while it prints, whatever
// happens to the window meanwhile (a nested loop runs under the dialog).
struct PrintJob {
  GObjectPtr<WebKitPrintOperation> operation;
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<GtkWindow> window;
  PrintDone done;
  std::optional<std::string> failure;  // what the engine said went wrong
  bool ended = false;
};

// Answers once, then lets the job go once the signal that ended it has unwound.
void end_job(PrintJob* job, Result<PrintEnd> outcome) {
  if (job->ended) return;
  job->ended = true;
  g_signal_handlers_disconnect_by_data(job->operation.get(), job);
  auto done = std::move(job->done);
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer p) -> gboolean {
        delete static_cast<PrintJob*>(p);
        return G_SOURCE_REMOVE;
      },
      job, nullptr);
  if (done) done(std::move(outcome));
}

// Settings that print to a PDF file through GTK's own file printer.
GObjectPtr<GtkPrintSettings> file_settings(const std::filesystem::path& file) {
  auto settings = GObjectPtr<GtkPrintSettings>::adopt(gtk_print_settings_new());
  GFreePtr<char> uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  gtk_print_settings_set_printer(settings.get(), g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  if (uri) gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, uri.get());
  return settings;
}

}  // namespace

void GtkDesktop::print(std::string_view label, PrintDone done) {
  require_main_thread(*this, "print");
  auto* w = find(label);
  if (!w) return done(fail("The window to print from is gone."));

  auto* job = new PrintJob{GObjectPtr<WebKitPrintOperation>::adopt(webkit_print_operation_new(w->view.get())),
                           w->view, w->window, std::move(done), std::nullopt, false};
  WebKitPrintOperation* operation = job->operation.get();
  g_signal_connect(operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, PrintJob* j) {
                     j->failure = error && error->message ? error->message : "unknown error";
                   }),
                   job);
  g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation*, PrintJob* j) {
                     if (j->failure) {
                       end_job(j, fail("The page could not be printed.", *j->failure));
                     } else {
                       end_job(j, PrintEnd::Printed);
                     }
                   }),
                   job);

  if (!options_.print_file.empty()) {
    auto settings = file_settings(options_.print_file);
    webkit_print_operation_set_print_settings(operation, settings.get());
    webkit_print_operation_print(operation);
    return;
  }
  // Returns once the dialog closes; the print itself goes on and ends with "finished".
  if (webkit_print_operation_run_dialog(operation, job->window.get()) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    end_job(job, PrintEnd::Cancelled);
  }
}

}  // namespace vuro::desktop
