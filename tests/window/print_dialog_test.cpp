// Printing a window's page on the real desktop as the program does it: the
// system's print dialog opens on top of that window, and the user's answer ends
// the print. The dialog is modal (it runs a loop of its own), so the test answers
// it from a timer. Needs a display (run under xvfb-run); without one the test skips.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/gtk/gtk_desktop.hpp"
#include "desktop/gtk/gtk_dialogs.hpp"
#include "window_support.hpp"

namespace {

using vuro::desktop::PrintEnd;
using namespace vuro::test;

// A blank window labelled "print" to print from: its GTK window, null when none was built.
GtkWindow* print_window(vuro::desktop::GtkDesktop& desktop, const std::string& title) {
  vuro::desktop::WindowOptions o;
  o.label = "print";
  o.title = title;
  o.url = "about:blank";
  if (!desktop.create_window(o).ok()) return nullptr;
  return toplevel_titled(title);
}

// The dialog shown on top of parent (the print dialog), if one is.
GtkWindow* dialog_on(GtkWindow* parent) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) && gtk_window_get_transient_for(w) == parent) found = w;
  }
  g_list_free(all);
  return found;
}

// What the timer saw of the dialog it answered.
struct Answered {
  GtkWindow* parent = nullptr;  // the window the dialog stood on
  GtkWindow* transient_for = nullptr;
  bool modal = false;
};

TEST(GtkPrintDialog, OpensOnTopOfTheWindowAndTheUsersCancelEndsThePrint) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  vuro::desktop::GtkDesktop desktop(test_desktop_options());
  Answered answered;
  answered.parent = print_window(desktop, "print dialog test");
  ASSERT_NE(answered.parent, nullptr);

  // Cancels the first dialog that shows on top of the window.
  const guint timer = g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* seen = static_cast<Answered*>(p);
        GtkWindow* dialog = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
          auto* w = GTK_WINDOW(l->data);
          if (GTK_IS_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w))) dialog = w;
        }
        g_list_free(all);
        if (!dialog) return G_SOURCE_CONTINUE;
        seen->transient_for = gtk_window_get_transient_for(dialog);
        seen->modal = gtk_window_get_modal(dialog);
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      &answered);

  std::optional<vuro::Result<PrintEnd>> ended;
  desktop.print("print", [&](vuro::Result<PrintEnd> end) { ended = std::move(end); });
  const bool answered_in_time = pump_until([&] { return ended.has_value(); });
  if (!answered_in_time) g_source_remove(timer);
  ASSERT_TRUE(answered_in_time) << "the print never ended";
  ASSERT_TRUE(ended->ok()) << ended->message();
  EXPECT_EQ(ended->value(), PrintEnd::Cancelled);
  EXPECT_EQ(answered.transient_for, answered.parent) << "the dialog did not stand on the window";
  EXPECT_TRUE(answered.modal);

  // A window that is gone cannot print: said at once.
  std::optional<vuro::Result<PrintEnd>> gone;
  desktop.print("nothing", [&](vuro::Result<PrintEnd> end) { gone = std::move(end); });
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->ok());
  desktop.close("print");
  pump_for(std::chrono::milliseconds(200));
}

// Quitting while dialogs are open (a signal, the tray's Quit): each answers as
// cancelled, the print dialog included, whose loop of its own would otherwise
// hold the program until someone clicked.
TEST(GtkPrintDialog, AQuitAnswersEveryOpenDialogAsCancelled) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  vuro::desktop::GtkDesktop desktop(test_desktop_options());
  GtkWindow* parent = print_window(desktop, "quit under a print dialog");
  ASSERT_NE(parent, nullptr);

  vuro::desktop::GtkDialogs dialogs;
  std::optional<bool> kept;
  dialogs.show_message({vuro::desktop::MessageKind::question, "Ombri Vuro", "Keep going?", "Keep", "Stop"},
                       [&](bool accepted) { kept = accepted; });
  std::optional<std::optional<std::filesystem::path>> chosen;
  dialogs.pick_folder({"Choose a folder", "Open", false}, [&](std::optional<std::filesystem::path> folder) {
    chosen = std::move(folder);
  });

  // Quits once the print dialog shows; one still up 10 s later is answered here, so
  // a quit that leaves it open fails the test instead of hanging it.
  struct Watch {
    vuro::desktop::GtkDesktop* desktop;
    GtkWindow* parent;
    gint64 quit_at = 0;
    bool left_open = false;
  } watch{&desktop, parent};
  g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Watch*>(p);
        GtkWindow* dialog = dialog_on(w->parent);
        if (w->quit_at == 0) {
          if (dialog) {
            w->quit_at = g_get_monotonic_time();
            w->desktop->quit();
          }
          return G_SOURCE_CONTINUE;
        }
        if (!dialog) return G_SOURCE_REMOVE;
        if (g_get_monotonic_time() - w->quit_at < 10 * G_USEC_PER_SEC) return G_SOURCE_CONTINUE;
        w->left_open = true;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return G_SOURCE_REMOVE;
      },
      &watch);

  std::optional<vuro::Result<PrintEnd>> ended;
  desktop.print("print", [&](vuro::Result<PrintEnd> end) { ended = std::move(end); });
  ASSERT_TRUE(pump_until([&] { return ended.has_value(); })) << "the print never ended";
  EXPECT_FALSE(watch.left_open) << "the print dialog stayed open after the quit";
  ASSERT_TRUE(ended->ok()) << ended->message();
  EXPECT_EQ(ended->value(), PrintEnd::Cancelled);
  pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(kept, std::optional<bool>(false)) << "the message dialog was not answered as refused";
  ASSERT_TRUE(chosen.has_value()) << "the folder chooser was not answered";
  EXPECT_EQ(*chosen, std::nullopt);
  desktop.close("print");
  pump_for(std::chrono::milliseconds(200));
}

}  // namespace
