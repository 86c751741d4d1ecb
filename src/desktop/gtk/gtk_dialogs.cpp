#include "desktop/gtk/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/gtk/gobject_ptr.hpp"
#include "desktop/gtk/quit_signals.hpp"

namespace vuro::desktop {
namespace {

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::question:
      return GTK_MESSAGE_QUESTION;
    case MessageKind::information:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// What a shown message dialog carries until it ends. The signal connection owns
// it; the answer goes out once, on the response or, failing that, when the
// dialog is destroyed some other way.
struct MessageState {
  std::function<void(bool)> done;

  void answer(bool accepted) {
    if (auto fn = std::exchange(done, nullptr)) fn(accepted);
  }
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<MessageState*>(data)->answer(response == GTK_RESPONSE_ACCEPT);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A word longer than a line (a folder's name, say) breaks between characters
// rather than widening the dialog, whose lines otherwise never break inside a word.
void break_long_words(GtkWidget* widget, gpointer) {
  if (GTK_IS_LABEL(widget)) gtk_label_set_line_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
}

void on_message_destroy(GtkWidget*, gpointer data) { static_cast<MessageState*>(data)->answer(false); }

void free_message_state(gpointer data, GClosure*) { delete static_cast<MessageState*>(data); }

// A folder chooser being shown: holds the chooser's reference until its answer.
struct FolderState {
  GObjectPtr<GtkFileChooserNative> chooser;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

// The folder choosers on screen (main thread): a portal's chooser is no window of
// this program, so a quit finds them here.
std::vector<FolderState*>& open_folder_choosers() {
  static std::vector<FolderState*> open;
  return open;
}

void on_folder_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<FolderState> state(static_cast<FolderState*>(data));
  std::erase(open_folder_choosers(), state.get());
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFreePtr<char> name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native)));
    if (name) chosen = std::filesystem::path(name.get());
  }
  g_signal_handlers_disconnect_by_data(native, data);
  auto done = std::move(state->done);
  // The chooser goes with the state, after the handler is off it.
  state.reset();
  if (done) done(std::move(chosen));
}

}  // namespace

void GtkDialogs::show_message(MessageDialog dialog, std::function<void(bool)> done) {
  GtkWidget* widget = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(dialog.kind), GTK_BUTTONS_NONE,
                                             "%s", dialog.text.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
  gtk_container_foreach(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget))),
                        break_long_words, nullptr);
  gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(widget), TRUE);
  if (dialog.cancel_label) gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(widget), dialog.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);

  auto* state = new MessageState{std::move(done)};
  g_signal_connect_data(widget, "response", G_CALLBACK(on_message_response), state, nullptr, GConnectFlags(0));
  // The last connection frees the state, when the dialog goes.
  g_signal_connect_data(widget, "destroy", G_CALLBACK(on_message_destroy), state, free_message_state,
                        GConnectFlags(0));
  gtk_window_present(GTK_WINDOW(widget));
}

void GtkDialogs::pick_folder(FolderDialog dialog, std::function<void(std::optional<std::filesystem::path>)> done) {
  auto chooser = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
      dialog.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, dialog.accept_label.c_str(), "Cancel"));
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser.get()), dialog.may_create ? TRUE : FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), FALSE);
  // GTK records the chosen folder in the user's recently used list. Its only switch
  // against that, gtk-recent-files-enabled, empties the whole list (other programs'
  // entries too) at the next record, so it stays as the user set it.
  GtkNativeDialog* native = GTK_NATIVE_DIALOG(chooser.get());
  auto* state = new FolderState{std::move(chooser), std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_folder_response), state);
  open_folder_choosers().push_back(state);
  gtk_native_dialog_show(native);
}

void cancel_open_dialogs() {
  for (FolderState* state : std::vector<FolderState*>(open_folder_choosers())) {
    GtkNativeDialog* native = GTK_NATIVE_DIALOG(state->chooser.get());
    gtk_native_dialog_hide(native);
    on_folder_response(native, GTK_RESPONSE_CANCEL, state);
  }
  // Message dialogs, the print dialog and any other dialog window. Each answer may
  // destroy other windows, so the list is held until every one has been answered.
  std::vector<GObjectPtr<GtkDialog>> shown;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      shown.push_back(GObjectPtr<GtkDialog>::ref(GTK_DIALOG(l->data)));
    }
  }
  g_list_free(all);
  for (auto& dialog : shown) {
    if (gtk_widget_get_visible(GTK_WIDGET(dialog.get()))) gtk_dialog_response(dialog.get(), GTK_RESPONSE_CANCEL);
  }
}

void show_start_error(const std::string& sentence) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  GMainLoopPtr loop(g_main_loop_new(nullptr, FALSE));
  GtkDialogs().show_message({MessageKind::warning, "Ombri Vuro", sentence, "Close", std::nullopt},
                            [&loop](bool) { g_main_loop_quit(loop.get()); });
  // Logging out or `kill` closes it, as its Close button would.
  QuitSignals signals([] { cancel_open_dialogs(); });
  g_main_loop_run(loop.get());
}

}  // namespace vuro::desktop
