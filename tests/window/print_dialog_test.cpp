// Printing a window's page on the real desktop as the program does it: the
// system's print dialog opens on top of that window, and the user's answer ends
// the print. The dialog is modal (it runs a loop of its own), so the test answers
// it from a timer. Needs a display (run under xvfb-run); without one the test skips.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/gtk/gtk_desktop.hpp"
#include "window_support.hpp"

namespace {

using vuro::desktop::PrintEnd;
using namespace vuro::test;

// What the timer saw of the dialog it answered.
struct Answered {
  GtkWindow* parent = nullptr;  // the window the dialog stood on
  GtkWindow* transient_for = nullptr;
  bool modal = false;
};

TEST(GtkPrintDialog, OpensOnTopOfTheWindowAndTheUsersCancelEndsThePrint) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  vuro::desktop::GtkDesktop desktop(test_desktop_options());
  vuro::desktop::WindowOptions o;
  o.label = "print";
  o.title = "print dialog test";
  o.url = "about:blank";
  ASSERT_TRUE(desktop.create_window(o).ok());
  Answered answered;
  answered.parent = toplevel_titled(o.title);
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

}  // namespace
