/*
 * Helpers shared by the window benchmarks: memory readings from /proc, a main-loop pump, a search
 * for the main window's web view, a script message channel with reply, and a loopback HTTP host
 * for the page. run_page_bench ties them together in a fixed order: temporary data folder,
 * desktop, DeckHost, App, a give-up timer, then the main loop, whose startup runs the App's setup
 * and then registers the page's handler. The handler reaches the desktop through PageRun and ends
 * the loop via take_results, leaving the exit status in PageRun.
 */
#include "bench_window.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <cstdio>
#include <cstring>

#include <stdlib.h>

#include "url/url.hpp"

namespace vuro::bench {

// Adds up each line starting exactly with "Pss:" (not "Pss_Anon:" and the like); strtol skips the
// spaces after the prefix. When the process is gone the file does not open and the result is 0.
long pss_kib(long pid) {
  long total = 0;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) total += std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return total;
}

// Depth-first walk using the vector as a stack: each thread's "children" file lists child pids,
// which are counted and then walked in turn. The root pid is never counted, and a process that
// vanishes mid-walk makes the iterator stop quietly through ec.
long descendants_pss_kib(long pid) {
  long total = 0;
  std::vector<long> queue{pid};
  while (!queue.empty()) {
    const long p = queue.back();
    queue.pop_back();
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (long child; children >> child;) {
        queue.push_back(child);
        total += pss_kib(child);
      }
    }
  }
  return total;
}

// done() is checked before the deadline, so it runs at least once even with a zero timeout. A turn
// that dispatched nothing sleeps 200 µs instead of spinning.
void pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(200);
  }
}

bool window_mapped() {
  GList* windows = gtk_window_list_toplevels();
  bool mapped = false;
  // The list's widgets are not referenced, so only the list itself is freed.
  for (GList* w = windows; w; w = w->next) mapped = mapped || gtk_widget_get_mapped(GTK_WIDGET(w->data));
  g_list_free(windows);
  return mapped;
}

namespace {

// Depth first through containers, stopping at the first web view found.
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l && !found; l = l->next) found = find_web_view(GTK_WIDGET(l->data));
  g_list_free(children);
  return found;
}

}  // namespace

WebKitWebView* any_web_view() {
  WebKitWebView* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l && !found; l = l->next) found = find_web_view(GTK_WIDGET(l->data));
  g_list_free(all);
  return found;
}

Result<void> listen_to_page(const char* name, GCallback on_message, gpointer data) {
  WebKitWebView* view = any_web_view();
  if (!view) return fail("the main window has no web view");
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  // The "::name" detail limits the callback to messages sent to this handler name; it is connected
  // before registration so that no message goes unheard.
  const std::string signal = std::string("script-message-with-reply-received::") + name;
  g_signal_connect(content, signal.c_str(), on_message, data);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, name, nullptr)) {
    return fail("the bench's message handler could not be registered");
  }
  return {};
}

std::string message_text(JSCValue* message) {
  char* raw = jsc_value_to_string(message);
  // Null from the conversion becomes an empty string.
  std::string text = raw ? raw : "";
  g_free(raw);
  return text;
}

void reply_with(WebKitScriptMessageReply* reply, JSCValue* message, const char* text) {
  JSCContext* context = jsc_value_get_context(message);
  // A null text answers the page with JavaScript null rather than an empty string.
  JSCValue* answer = text ? jsc_value_new_string(context, text) : jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

void take_results(bool& finished, const std::string& text, const char* program,
                  const std::function<void(const nlohmann::json&)>& print, desktop::GtkDesktop& desktop) {
  if (finished) return;
  // Set before parsing, so a second message, even one sent while print runs, is ignored.
  finished = true;
  // Parsing without exceptions yields a discarded value on bad text, which is not an object, so
  // the complaint path takes it.
  nlohmann::json result = nlohmann::json::parse(text, nullptr, false);
  if (result.is_object()) {
    print(result);
  } else {
    std::fprintf(stderr, "%s: unreadable results\n", program);
  }
  desktop.quit();
}

DeckHost::~DeckHost() {
  // start() was never called, so there is no server to close.
  if (!server_) return;
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

Result<std::string> DeckHost::start() {
  server_ = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(server_, nullptr, serve, this, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system pick a free loopback port, which is read back from the first listening
  // URI.
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("no loopback server: " + why);
  }
  GSList* uris = soup_server_get_uris(server_);
  // With no URI the origin would carry port 0.
  const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

void DeckHost::serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto& host = *static_cast<DeckHost*>(data);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  // Added to every answer, 404s included, so nothing a run fetched is reused by the next.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (std::strcmp(path, "/api/health") == 0) {
    soup_server_message_set_status(msg, 200, nullptr);
    // 11 is the byte length of {"ok":true}.
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_STATIC, "{\"ok\":true}", 11);
  } else if (std::strcmp(path, "/app/") == 0) {
    // Only the exact path /app/ is cross-origin isolated; the extra pages are served without these
    // headers.
    soup_message_headers_append(headers, "Cross-Origin-Opener-Policy", "same-origin");
    soup_message_headers_append(headers, "Cross-Origin-Embedder-Policy", "require-corp");
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, host.page_.data(),
                                     host.page_.size());
  } else if (auto more = host.more_.find(path); more != host.more_.end()) {
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_COPY, more->second.data(),
                                     more->second.size());
  } else {
    soup_server_message_set_status(msg, 404, nullptr);
  }
}

app::AppOptions app_options(const std::string& deck, const std::filesystem::path& data_dir) {
  app::AppOptions options;
  // The URL is dereferenced unchecked, so deck must parse, as the origin from DeckHost::start
  // does.
  options.hosts = {*url::Url::parse(deck), *url::Url::parse(deck)};
  options.data_dir = data_dir;
  options.opener = [](const std::string&) -> Result<void> { return {}; };
  return options;
}

guint quit_after(desktop::GtkDesktop& desktop, guint seconds, const char* program) {
  struct Late {
    desktop::GtkDesktop* desktop;
    const char* program;
    guint seconds;
  };
  // Late lives on the heap and the destroy notify frees it whether the timer fires or its source
  // is removed.
  return g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, seconds,
      [](gpointer d) -> gboolean {
        auto* late = static_cast<Late*>(d);
        std::fprintf(stderr, "%s: no results after %u s\n", late->program, late->seconds);
        late->desktop->quit();
        return G_SOURCE_REMOVE;
      },
      new Late{&desktop, program, seconds}, [](gpointer d) { delete static_cast<Late*>(d); });
}

desktop::GtkDesktopOptions bench_desktop_options(const std::filesystem::path& extension_dir) {
  desktop::GtkDesktopOptions options;
  options.app_id = "io.ombri.vuro.bench";
  options.extension_dirs = {extension_dir.empty() ? std::filesystem::path(VURO_BUILD_EXTENSION_DIR) : extension_dir};
  return options;
}

int run_page_bench(const char* program, std::string page, guint seconds, PageRun& run, GCallback on_message,
                   gpointer data, const std::function<void(const std::filesystem::path&)>& seed,
                   const std::function<void(app::App&)>& ready) {
  namespace fs = std::filesystem;
  // mkdtemp fills in the XXXXXX in place, which is why the string's own buffer is passed.
  std::string pattern = (fs::temp_directory_path() / (std::string("vuro-") + program + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "%s: temporary folder: %s\n", program, std::strerror(errno));
    return 1;
  }
  const fs::path data_dir = pattern;
  if (seed) seed(data_dir);

  int status = 1;
  {
    desktop::GtkDesktop desktop(bench_desktop_options(run.extension_dir));
    // The message handler reaches the desktop through run to end the loop.
    run.desktop = &desktop;
    DeckHost host(std::move(page), run.pages);
    auto deck = host.start();
    if (!deck) {
      std::fprintf(stderr, "%s: %s\n", program, deck.message().c_str());
    } else {
      app::App app(desktop, app_options(*deck, data_dir));
      app.register_builtin_schemes();
      const guint timeout = quit_after(desktop, seconds, program);
      int ran = desktop.run([&]() -> Result<void> {
        // The launcher in the main window hands over to the dashboard once it
        // finds the host; the handler is in place before that page loads.
        if (auto set = app.setup(); !set) return set;
        if (ready) ready(app);
        return listen_to_page("vuroBench", on_message, data);
      });
      // Once the results are in, the give-up timer is still pending and must not fire later.
      if (run.finished) g_source_remove(timeout);
      // A failure from desktop.run, such as a failed setup, wins over the status the handler left.
      status = ran == 0 ? run.status : ran;
      // The windows are closed while the desktop still exists.
      for (const auto& label : desktop.labels()) desktop.close(label);
    }
    run.desktop = nullptr;
  }
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  return status;
}

}  // namespace vuro::bench
