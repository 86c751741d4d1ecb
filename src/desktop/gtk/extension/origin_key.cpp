#include "desktop/gtk/extension/origin_key.hpp"

#include <string>
#include <string_view>

#include "desktop/gtk/extension/protocol.hpp"

namespace vuro::desktop::frames {
namespace {

struct OriginKey {
  std::string origin, header, value;  // origin "": none
};
OriginKey g_key;  // this process's main thread only

// Whether address lies on origin ("scheme://host:port"): the engine serialises
// both the same way, so the origin is followed by the end or one of "/?#".
// Anything else (a user name, another port) is another origin.
bool on_origin(const char* address, std::string_view origin) {
  if (address == nullptr || origin.empty()) return false;
  const std::string_view text(address);
  if (!text.starts_with(origin)) return false;
  return text.size() == origin.size() || std::string_view("/?#").find(text[origin.size()]) != std::string_view::npos;
}

void take_key(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE(kOriginKeyType))) return;
  const char *origin = nullptr, *header = nullptr, *key = nullptr;
  g_variant_get(value, "(&s&s&s)", &origin, &header, &key);
  g_key = {origin, header, key};
}

gboolean on_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kOriginKeyMessage) != 0) return FALSE;
  take_key(webkit_user_message_get_parameters(message));
  return TRUE;
}

// Every request of the page: the header goes only to the key's origin, and only
// from a page on that origin, so a page elsewhere (or a redirect away) never
// sends it, whoever set it.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
  if (g_key.origin.empty()) return FALSE;
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (headers == nullptr) return FALSE;
  soup_message_headers_remove(headers, g_key.header.c_str());
  if (on_origin(webkit_uri_request_get_uri(request), g_key.origin) &&
      on_origin(webkit_web_page_get_uri(page), g_key.origin)) {
    soup_message_headers_append(headers, g_key.header.c_str(), g_key.value.c_str());
  }
  return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

void install_origin_key(WebKitWebExtension* extension, GVariant* init_data) {
  if (init_data != nullptr && g_variant_is_of_type(init_data, G_VARIANT_TYPE(kInitDataType))) {
    GVariant* key = g_variant_lookup_value(init_data, kOriginKeyEntry, G_VARIANT_TYPE(kOriginKeyType));
    take_key(key);
    if (key != nullptr) g_variant_unref(key);
  }
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_message), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}

}  // namespace vuro::desktop::frames
