// The smallest WebKitGTK program that shows the launcher: one window, one web
// view, the built-in launcher files served from the "app" scheme. The startup
// benchmark compares Ombri Vuro against it. It draws the launcher as the
// program draws its own pages (choose_compositing): without the compositor's
// layers, so both sides draw the same way. It prints one line when the page
// has loaded and then runs until it is killed or its window is closed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "vuro_assets.hpp"

namespace {

const auto kStart = std::chrono::steady_clock::now();

std::string_view content_type(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

// Serves app://localhost/<file>; a path naming no file gets index.html.
void serve_app(WebKitURISchemeRequest* request, gpointer) {
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  const vuro::assets::File* found = nullptr;
  const vuro::assets::File* index = nullptr;
  for (const auto& file : vuro::assets::launcher_files()) {
    if (file.path == path) found = &file;
    if (file.path == "/index.html") index = &file;
  }
  if (!found) found = index;
  if (!found) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no launcher files");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(
      found->bytes.data(), static_cast<gssize>(found->bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(found->bytes.size()),
                                   std::string(content_type(found->path)).c_str());
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - kStart).count();
  std::fprintf(stderr, "[bare] page loaded in main: %s (%lld ms after start)\n",
               webkit_web_view_get_uri(view), static_cast<long long>(ms));
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve_app, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}
