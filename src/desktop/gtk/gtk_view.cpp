// Signals of a window and its web view: navigation policy, page-load reports,
// script dialogs, focus and geometry tracking, and the messages of the page
// extension.

#include <chrono>
#include <cstring>

#include "desktop/gtk/gtk_window.hpp"
#include "os/log.hpp"
#include "url/url.hpp"

namespace vuro::desktop {
namespace {

std::string current_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

// The address the top document's own load was answered at: its main resource's
// response, after redirects. history.replaceState and pushState move the view's
// address and the back-forward entry's, never this: a page the back-forward
// cache restores comes back with its own response, and a document no load
// brought (a javascript: address's result) has the response of the page that
// made it. "" when there is no response (nothing vouches for such a document).
std::string answered_uri(WebKitWebView* view) {
  WebKitWebResource* main = webkit_web_view_get_main_resource(view);
  WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
  const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  return uri ? uri : "";
}

void program_load_ended(NativeWindow& w);

// Whether the engine ended a load for something else it was asked (a frame's ask
// to navigate the top page): cancelled, or interrupted by that ask's policy check.
bool dropped_by_engine(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

// Stops the load that on_navigation refused, unless the callback already
// started a newer one.
void refuse(NativeWindow& w, unsigned navigations) {
  w.load = LoadPhase::Refused;
  if (w.navigations == navigations) webkit_web_view_stop_loading(w.view.get());
}

// How many navigations' starters a window remembers for the loads they begin.
constexpr size_t kAskedKept = 32;

// The starter of the newest navigation to url the engine asked about; none when
// it asked about none (nothing vouches for such a load).
NavigationStarter starter_for(const NativeWindow& w, const std::string& url) {
  for (auto it = w.asked.rbegin(); it != w.asked.rend(); ++it) {
    if (it->first == url) return it->second;
  }
  return {};
}

// A link clicked with the middle button, or with Ctrl or Shift held: what a
// browser opens in a new tab or window.
bool asks_new_window(WebKitNavigationAction* action) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
  return webkit_navigation_action_get_mouse_button(action) == GDK_BUTTON_MIDDLE ||
         (webkit_navigation_action_get_modifiers(action) & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
}

// What the engine says of who started a navigation, remembered for the load it may begin.
NavigationStarter read_starter(const NativeWindow& w, WebKitNavigationAction* action) {
  NavigationStarter s;
  s.person = webkit_navigation_action_is_user_gesture(action) != FALSE;
  s.redirect = webkit_navigation_action_is_redirect(action) != FALSE;
  s.new_window = asks_new_window(action);
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(webkit_navigation_action_get_request(action));
  if (const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr) {
    s.referrer = referrer;
  }
  s.top_document = w.loaded_url;
  return s;
}

NavigationStarter note_starter(NativeWindow& w, WebKitNavigationAction* action, const std::string& url) {
  NavigationStarter s = read_starter(w, action);
  if (!w.program_url.empty() && w.program_url == url) {
    s.program = true;
    w.program_url.clear();
    if (!w.program_load.url.empty() && !w.program_load.pending) w.program_load.decided = true;
  }
  w.asked.emplace_back(url, s);
  if (w.asked.size() > kAskedKept) w.asked.pop_front();
  return s;
}

// The main frame's load is known by its URL: ask on_navigation, then report it.
void begin_load(NativeWindow& w, const std::string& url) {
  auto keep = w.shared_from_this();
  WindowSignals::choose_compositing(w, url);
  w.load = LoadPhase::Reported;
  unsigned navigations = w.navigations;
  w.load_navigations = navigations;
  w.load_starter = starter_for(w, url);
  const bool ours = w.load_starter.program && w.program_load.navigation == navigations;
  if (ours) {
    w.program_load.started = true;
  } else {
    w.program_load.loading = false;  // the load that began is another navigation's
  }
  if (w.options.on_navigation && !w.options.on_navigation(url, w.load_starter)) {
    if (!w.retired) refuse(w, navigations);
    // Refused: the program's load it took the place of starts again.
    if (!ours && !w.retired) WindowSignals::watch_program_load(w);
    return;
  }
  // Another navigation's page load starts in the program's place: its claim is over.
  if (!ours && !w.load_starter.redirect && !w.retired && w.navigations == navigations) w.program_load = {};
  if (!w.retired && w.options.on_page_load) w.options.on_page_load(w.label, url, LoadEvent::Started);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          NativeWindow* w) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Never a native popup: the window says where the address goes instead. The
    // top page's own links and window.open go through its page script; this is
    // what its frames ask for.
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const NavigationStarter starter = read_starter(*w, action);
    webkit_policy_decision_ignore(decision);
    auto keep = w->shared_from_this();
    if (uri && !w->retired && w->options.on_new_window) w->options.on_new_window(uri, starter);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The last word on what the window shows: a page the policy sent away at its
    // load start can still answer afterwards (a navigation moved to another web
    // process is not cancelled by stopping this one), so its response is refused here.
    // Responses of other frames' documents are judged by may_frame (subresources
    // never come here).
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const bool top = webkit_response_policy_decision_is_main_frame_main_resource(response_decision);
    const auto& judge = top ? w->options.may_show : w->options.may_frame;
    if (!judge) return FALSE;
    // The document takes the request's address, which the network layer may
    // have normalised in the response's ("/%61pp/" answered as "/app/"): both must do.
    const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
    const char* asked = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
    auto keep = w->shared_from_this();
    if ((uri && !judge(uri)) || (asked && g_strcmp0(asked, uri) != 0 && !judge(asked))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;

  // WebKitGTK does not say which frame navigates, only who asked (the request's
  // Referer, a person's gesture). A URL that loads as a page is judged when the
  // main frame's load starts (subframes pass), unless no frame may go there
  // (on_any_navigation): that is refused here, since a navigation of the top page
  // that is let through stops everything the page still loads. Any other URL
  // (mailto:, an unknown scheme) never becomes a page in any frame, so it is
  // judged here.
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string url = uri ? uri : "";
  auto keep = w->shared_from_this();
  if (asks_new_window(action) && WindowSignals::loads_as_page(*w, url)) {
    // A link asked for in a new window or tab: no frame of this window goes
    // there (nothing is requested, nothing reloads); the window says where it goes.
    const NavigationStarter starter = read_starter(*w, action);
    webkit_policy_decision_ignore(decision);
    if (!w->retired) WindowSignals::watch_program_load(*w);
    if (!w->retired && w->options.on_new_window) w->options.on_new_window(url, starter);
    return TRUE;
  }
  const NavigationStarter starter = note_starter(*w, action, url);
  bool allow = true;
  if (WindowSignals::loads_as_page(*w, url)) {
    allow = !w->options.on_any_navigation || w->options.on_any_navigation(url, starter);
  } else {
    allow = !w->options.on_navigation || w->options.on_navigation(url, starter);
  }
  if (allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  // A page's ask may have dropped the program's load, whatever the answer (if it
  // is the top page's, and let through, its load's start ends the claim).
  if (!starter.program && !w->retired) WindowSignals::watch_program_load(*w);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, NativeWindow* w) {
  auto keep = w->shared_from_this();
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      w->load = LoadPhase::AwaitingUrl;
      // The top-level load that follows the engine's question about the program's navigation is its.
      if (w->program_load.decided && !w->program_load.pending) w->program_load.loading = true;
      break;
    case WEBKIT_LOAD_REDIRECTED: {
      std::string url = current_uri(view);
      if (w->load == LoadPhase::AwaitingUrl) {
        begin_load(*w, url);
      } else if (w->load == LoadPhase::Reported) {
        unsigned navigations = w->navigations;
        if (w->options.on_navigation && !w->options.on_navigation(url, w->load_starter)) {
          if (!w->retired) refuse(*w, navigations);
          // The shell learns that the load it was told of ends here, unless the
          // refusal itself already started a newer one.
          if (!w->retired && w->navigations == navigations && w->options.on_page_load) {
            w->options.on_page_load(w->label, url, LoadEvent::Refused);
          }
        } else if (!w->retired && w->options.on_page_load) {
          w->options.on_page_load(w->label, url, LoadEvent::Redirected);
        }
      }
      break;
    }
    case WEBKIT_LOAD_COMMITTED:
      // The old page's messages still waiting for the body budget go with it.
      ++w->page;
      w->program_load = {};
      w->loaded_url = answered_uri(view);
      w->bodies->drop_waiting();
      // A window taken from the prepared ones appears with its first page.
      WindowSignals::reveal(*w);
      if (!w->retired && w->options.on_page_replaced) w->options.on_page_replaced(w->label);
      // A load without a main resource (a page from the back-forward cache).
      if (w->load == LoadPhase::AwaitingUrl) begin_load(*w, current_uri(view));
      break;
    case WEBKIT_LOAD_FINISHED:
      if (std::exchange(w->load, LoadPhase::Idle) == LoadPhase::Reported && w->options.on_page_load) {
        w->options.on_page_load(w->label, current_uri(view), LoadEvent::Finished);
      }
      // A load that finishes with the claim still standing never committed the
      // program's page (a commit ends the claim): the engine dropped it.
      if (!w->retired) program_load_ended(*w);
      break;
  }
}

// Whether a load's error means the page's server gave no answer at all: no
// network, no such host, nobody listening, no reply in time, the line dropped.
bool no_answer(const GError* error) {
  if (error->domain == G_RESOLVER_ERROR) return true;
  if (error->domain != G_IO_ERROR) return false;
  switch (error->code) {
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_HOST_NOT_FOUND:
    case G_IO_ERROR_TIMED_OUT:
    case G_IO_ERROR_CONNECTION_CLOSED:
    case G_IO_ERROR_NOT_CONNECTED:
    case G_IO_ERROR_PROXY_FAILED:
      return true;
    default:
      return false;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* failing_uri, GError* error, NativeWindow* w) {
  auto keep = w->shared_from_this();
  // The window may not show the page that failed: the program sent it away from there.
  const bool not_shown = failing_uri && w->options.may_show && !w->options.may_show(failing_uri);
  const bool refused_here = w->load == LoadPhase::Refused || not_shown;
  // The program's own load that the engine ended for a page's ask (cancelled, or
  // "Frame load interrupted" by the ask's policy check) starts again; one the
  // program refused itself, or that failed for another reason, is over.
  if (dropped_by_engine(error) && !refused_here) {
    program_load_ended(*w);
  } else if ((w->program_load.loading || w->program_load.started) && !w->program_load.pending) {
    w->program_load = {};
  }
  // A stopped or superseded load ends quietly; the next load reports itself.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) w->load = LoadPhase::Idle;
  // A page the window was sent away from gets no error page either: that error
  // page would replace the page the window went back to.
  if (not_shown) {
    // Nothing sent the window away from a load that ended there on its own (the
    // engine refused a redirect to it): the shell hears of it to take the window back.
    const bool ours = std::exchange(w->load, LoadPhase::Idle) == LoadPhase::Reported &&
                      w->navigations == w->load_navigations;
    if (ours && !w->retired && w->options.on_page_load) {
      w->options.on_page_load(w->label, failing_uri, LoadEvent::Refused);
    }
    return TRUE;
  }
  if (failing_uri && no_answer(error) && w->load != LoadPhase::Idle && w->load != LoadPhase::Refused) {
    w->load = LoadPhase::Idle;
    const unsigned navigations = w->navigations;
    if (!w->retired && w->options.on_page_load) w->options.on_page_load(w->label, failing_uri, LoadEvent::Unreachable);
    // The shell sent the window elsewhere: no error page in between.
    if (w->retired || w->navigations != navigations) return TRUE;
  }
  // A window waiting to appear with its first page shows the engine's error page.
  if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) WindowSignals::reveal(*w);
  return FALSE;
}

void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                              NativeWindow* w) {
  if (w->load != LoadPhase::AwaitingUrl || resource != webkit_web_view_get_main_resource(view)) return;
  const char* uri = webkit_uri_request_get_uri(request);
  begin_load(*w, uri ? uri : "");
}

// No page ever shows a dialog: alerts vanish, confirm() answers false at once,
// prompt() answers null, and leaving a page is always allowed.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, NativeWindow*) {
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      break;
    default:
      break;
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, NativeWindow*) { return nullptr; }

gboolean on_button_press(GtkWidget*, GdkEventButton* event, NativeWindow* w) {
  if (event->type == GDK_BUTTON_PRESS) {
    w->press = {event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
  }
  return FALSE;
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, NativeWindow* w) {
  w->process_ended = true;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it ran out of memory" : "it crashed";
  log::deck("the page in the " + w->label + " window stopped: " + why);
}

void report(NativeWindow* w, WindowEvent event) {
  if (w->retired || !w->options.on_event) return;
  auto keep = w->shared_from_this();
  w->options.on_event(w->label, event);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, NativeWindow* w) {
  report(w, WindowEvent::Focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, NativeWindow* w) {
  report(w, WindowEvent::Unfocused);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, NativeWindow* w) {
  w->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// Remembers the frame position and inner size of the normal (not maximized,
// not full screen) window, which is what the next run restores.
gboolean on_configure(GtkWidget* widget, GdkEvent*, NativeWindow* w) {
  GdkWindow* surface = gtk_widget_get_window(widget);
  auto state = surface ? gdk_window_get_state(surface) : GdkWindowState(0);
  constexpr auto kNotNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
  if (w->maximized || w->fullscreen || (state & kNotNormal)) return FALSE;
  gtk_window_get_size(w->window.get(), &w->normal.width, &w->normal.height);
  if (std::strcmp(G_OBJECT_TYPE_NAME(gtk_widget_get_display(widget)), "GdkWaylandDisplay") != 0) {
    gtk_window_get_position(w->window.get(), &w->normal.x, &w->normal.y);
  }
  return FALSE;
}

void on_destroy(GtkWidget*, NativeWindow* w) { WindowSignals::retire(*w); }

// A message from the page extension of the view's web process.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, NativeWindow* w) {
  return FrameMessages::receive(*w, message) ? TRUE : FALSE;
}

}  // namespace

// Our own pages are plain documents (lists, forms) and draw without the
// compositor's layers, whose tiles cost the web process tens of MiB once a page
// scrolls; every other page gets the engine's policy back. Chosen before a load
// the program starts and again when a load's URL is known; the engine applies a
// change to the page it already shows.
void WindowSignals::choose_compositing(NativeWindow& w, std::string_view url) {
  const auto policy = own_page(w, url) ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : w.engine_policy;
  WebKitSettings* settings = webkit_web_view_get_settings(w.view.get());
  if (webkit_settings_get_hardware_acceleration_policy(settings) != policy) {
    webkit_settings_set_hardware_acceleration_policy(settings, policy);
  }
}

// How long a load the program started may take to begin after a page's ask before
// that ask counts as having dropped it.
constexpr guint kProgramLoadStartMs = 200;

namespace {

void post_program_load(NativeWindow& w) {
  auto& own = w.program_load;
  ++own.attempt;
  own.pending = true;
  own.decided = false;
  own.loading = false;
  own.started = false;
  // The engine names no starter for the program's own loads: it is told by the address.
  auto parsed = url::Url::parse(own.url);
  w.program_url = parsed ? parsed->href() : own.url;
  // From a fresh turn of the loop: a load started from inside a load-changed
  // callback (a window sent back from a redirect) can otherwise lose to the load
  // being reported.
  w.desktop->post([window = w.weak_from_this(), id = own.navigation, attempt = own.attempt] {
    auto shown = window.lock();
    if (!shown || shown->retired || shown->navigations != id) return;
    auto& own = shown->program_load;
    if (own.navigation != id || own.attempt != attempt || !own.pending) return;
    own.pending = false;
    WindowSignals::choose_compositing(*shown, own.url);
    webkit_web_view_load_uri(shown->view.get(), own.url.c_str());
  });
}

// The program's load, dropped by the engine, starts again while the window's wait lasts.
void restart_program_load(NativeWindow& w) {
  auto& own = w.program_load;
  const gint64 waited_us = g_get_monotonic_time() - own.since;
  if (waited_us > std::chrono::microseconds(w.options.own_load_wait).count()) {
    log::deck("the " + w.label + " window did not load the page it was sent to: its page's navigations kept " +
              "stopping that load for " + std::to_string(waited_us / 1'000'000) + " s");
    own = {};
    return;
  }
  post_program_load(w);
}

}  // namespace

void WindowSignals::load_program_page(NativeWindow& w, const std::string& url) {
  w.program_load = {.url = url, .navigation = w.navigations, .since = g_get_monotonic_time()};
  post_program_load(w);
}

namespace {

// A top-level load ended without committing: when it was the program's, the
// engine dropped it and it starts again; when the program's had not begun, it
// may have been dropped before it did.
void program_load_ended(NativeWindow& w) {
  auto& own = w.program_load;
  if (own.url.empty() || own.pending || own.navigation != w.navigations) return;
  if (own.loading || own.started) return restart_program_load(w);
  WindowSignals::watch_program_load(w);
}

}  // namespace

void WindowSignals::watch_program_load(NativeWindow& w) {
  auto& own = w.program_load;
  if (own.url.empty() || own.navigation != w.navigations || own.pending || own.loading || own.started) return;
  if (own.checking == own.attempt) return;
  own.checking = own.attempt;
  struct Look {
    std::weak_ptr<NativeWindow> window;
    unsigned navigation;
    unsigned attempt;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kProgramLoadStartMs,
      [](gpointer data) -> gboolean {
        auto* look = static_cast<Look*>(data);
        auto shown = look->window.lock();
        if (!shown || shown->retired) return G_SOURCE_REMOVE;
        auto& own = shown->program_load;
        // The look belongs to its navigation and attempt: a newer one has its own.
        if (own.url.empty() || own.navigation != look->navigation || own.attempt != look->attempt ||
            shown->navigations != look->navigation || own.pending || own.loading || own.started) {
          return G_SOURCE_REMOVE;
        }
        // Its top-level load never began: a page's ask dropped it (the engine may
        // still say it is loading, and says nothing more of it).
        own.checking = 0;
        restart_program_load(*shown);
        return G_SOURCE_REMOVE;
      },
      new Look{w.weak_from_this(), own.navigation, own.attempt}, [](gpointer data) { delete static_cast<Look*>(data); });
}

void WindowSignals::connect(NativeWindow& w) {
  GObject* view = G_OBJECT(w.view.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &w);
  g_signal_connect(view, "resource-load-started", G_CALLBACK(on_resource_load_started), &w);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated), &w);
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &w);

  GObject* window = G_OBJECT(w.window.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), &w);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), &w);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), &w);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), &w);
}

void WindowSignals::disconnect(NativeWindow& w) {
  g_signal_handlers_disconnect_by_data(w.view.get(), &w);
  g_signal_handlers_disconnect_by_data(w.window.get(), &w);
}

}  // namespace vuro::desktop
