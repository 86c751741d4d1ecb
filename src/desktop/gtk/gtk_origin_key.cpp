// The origin key (desktop::OriginKey) on its way to the page extension of every
// web process, which adds its header to the requests it is meant for
// (src/desktop/gtk/extension/origin_key.cpp).

#include "desktop/gtk/extension/protocol.hpp"
#include "desktop/gtk/gtk_window.hpp"

namespace vuro::desktop {
namespace {

GVariant* key_value(const OriginKey& key) {
  return g_variant_new(frames::kOriginKeyType, key.origin.c_str(), key.header.c_str(), key.value.c_str());
}

// A web process is about to start: its extension begins with the key as it is now.
void on_initialize(WebKitWebContext* context, gpointer data) {
  const auto& desktop = *static_cast<const GtkDesktop*>(data);
  GVariantBuilder init;
  g_variant_builder_init(&init, G_VARIANT_TYPE(frames::kInitDataType));
  g_variant_builder_add(&init, "{sv}", frames::kOriginKeyEntry, key_value(OriginKeys::key(desktop)));
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&init));
}

}  // namespace

void OriginKeys::install(GtkDesktop& desktop) {
  g_signal_connect(desktop.context_.get(), "initialize-web-extensions", G_CALLBACK(on_initialize), &desktop);
}

void OriginKeys::uninstall(GtkDesktop& desktop) {
  g_signal_handlers_disconnect_by_data(desktop.context_.get(), &desktop);
}

void GtkDesktop::set_origin_key(OriginKey key) {
  require_main_thread(*this, "set_origin_key");
  origin_key_ = std::move(key);
  if (!context_) return;
  // The running processes learn it before any later load of theirs: the
  // message goes ahead of the load on the same connection.
  webkit_web_context_send_message_to_all_extensions(
      context_.get(), webkit_user_message_new(frames::kOriginKeyMessage, key_value(origin_key_)));
}

}  // namespace vuro::desktop
