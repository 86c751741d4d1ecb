// Custom URL schemes: each request becomes a SchemeRequest for the handler, and
// its SchemeResponder finishes the WebKit request on the main thread, exactly once.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "desktop/gtk/gtk_window.hpp"

namespace vuro::desktop {
namespace {

// What WebKit calls back with for one registered scheme.
struct SchemeEntry {
  GtkDesktop* desktop;
  std::weak_ptr<int> alive;
  std::string scheme;
};

// Answers one request from any thread; the WebKit request (and our reference
// to it) is only touched on the main thread. Unanswered, it fails the request
// when it goes, so the page never waits forever.
class GtkSchemeResponder final : public SchemeResponder {
 public:
  GtkSchemeResponder(GObjectPtr<WebKitURISchemeRequest> request, std::shared_ptr<MainQueue> queue)
      : request_(std::move(request)), queue_(std::move(queue)) {}
  ~GtkSchemeResponder() override {
    if (answered_.exchange(true)) return;
    queue_->post([request = std::move(request_)] {
      SchemeDispatch::finish_error(request.get(), "The request was not answered.");
    });
  }
  GtkSchemeResponder(const GtkSchemeResponder&) = delete;
  GtkSchemeResponder& operator=(const GtkSchemeResponder&) = delete;

  void respond(SchemeResponse response) override {
    if (answered_.exchange(true)) return;
    queue_->post([request = std::move(request_), response = std::move(response)] {
      SchemeDispatch::finish(request.get(), response);
    });
  }

 private:
  // Moved into the one answer, so the reference is released on the main thread.
  GObjectPtr<WebKitURISchemeRequest> request_;
  std::shared_ptr<MainQueue> queue_;
  std::atomic<bool> answered_{false};
};

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  if (entry->alive.expired()) {
    SchemeDispatch::finish_error(request, "The program is closing.");
    return;
  }
  SchemeDispatch::serve(*entry->desktop, entry->scheme, request);
}

}  // namespace

void SchemeDispatch::install(GtkDesktop& desktop, const std::string& scheme) {
  webkit_web_context_register_uri_scheme(
      desktop.context_.get(), scheme.c_str(), on_request, new SchemeEntry{&desktop, desktop.alive_, scheme},
      [](gpointer p) { delete static_cast<SchemeEntry*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(desktop.context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void GtkDesktop::on_scheme_request(const std::string& scheme, WebKitURISchemeRequest* request) {
  auto handler = schemes_.find(scheme);
  if (handler == schemes_.end() || !handler->second) {
    SchemeDispatch::finish_error(request, "Nothing serves this address.");
    return;
  }

  SchemeRequest req;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (NativeWindow* w = find_by_view(view)) req.label = w->label;
    if (const char* page = webkit_web_view_get_uri(view)) req.page_url = page;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  req.url = uri ? uri : "";

  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.emplace_back(name, value);
  }
  // The engine's copy of a body is never read: WebKitGTK ends the program when
  // it holds a Blob (seen on 2.50.6). Bodies reach the schemes through the page
  // extension instead (gtk_frames.cpp).

  auto responder = std::make_shared<GtkSchemeResponder>(GObjectPtr<WebKitURISchemeRequest>::ref(request), queue_);
  auto serve = handler->second;
  serve(std::move(req), std::move(responder));
}

void SchemeDispatch::finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  auto* copy = new std::string(response.body);
  GBytesPtr bytes(g_bytes_new_with_free_func(copy->data(), copy->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, copy));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto answer = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  // WebKit reports 200 whatever the status when the reason phrase is missing.
  const char* phrase = soup_status_get_phrase(static_cast<guint>(response.status));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response.status),
                                        phrase && *phrase ? phrase : "Status");
  if (!response.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
  }
  SoupHeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  // Headers set here replace the response's own, content type included: pages
  // (fetch) read the type from these.
  if (!response.content_type.empty()) {
    soup_message_headers_replace(headers.get(), "Content-Type", response.content_type.c_str());
  }
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer.get(), headers.release());  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void SchemeDispatch::finish_error(WebKitURISchemeRequest* request, const char* message) {
  GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, message));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

}  // namespace vuro::desktop
