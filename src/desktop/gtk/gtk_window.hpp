#pragma once
// Backend internals shared by the GTK desktop's source files: the main-thread
// work queue, one window's record, and the signal and menu plumbing.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/body_budget.hpp"
#include "desktop/gtk/extension/protocol.hpp"
#include "desktop/gtk/gobject_ptr.hpp"
#include "desktop/gtk/gtk_desktop.hpp"

namespace vuro::desktop {

// Work posted to the main thread from any thread, run in posting order. It may
// run inside a nested main loop (a modal dialog), so nothing waits behind one.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  void post(std::function<void()> fn);

 private:
  static gboolean dispatch(gpointer self);

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

// Where the top-level load stands. WebKit reports a page-initiated load before
// it tells its URL, so a load waits until its main resource starts (or it
// commits) before it is judged and reported.
enum class LoadPhase { Idle, AwaitingUrl, Reported, Refused };

// One window with its web view, owned by the desktop's registry.
struct NativeWindow : std::enable_shared_from_this<NativeWindow> {
  GtkDesktop* desktop = nullptr;
  std::string label;
  WindowOptions options;
  GObjectPtr<GtkWindow> window;
  GObjectPtr<WebKitWebView> view;
  GObjectPtr<WebKitUserContentManager> content;
  std::map<std::string, std::vector<GtkWidget*>> menu_items;  // built items by id
  bool retired = false;  // forgotten by the registry; the widget may linger a moment
  bool maximized = false;
  bool fullscreen = false;
  WindowState normal;     // frame position and inner size while neither maximized nor full screen
  LoadPhase load = LoadPhase::Idle;
  unsigned navigations = 0;  // navigate() calls, so a refusal never stops a newer load
  unsigned load_navigations = 0;  // navigations when the reported load began
  bool blank_loaded = false;    // prepared: its empty page (and so its web process) is ready
  bool process_ended = false;   // its web process ended (crashed or killed)
  bool reveal_pending = false;  // taken from the prepared ones: shows when its first page commits
  // The engine's compositing policy for the view, which every page but our own gets.
  WebKitHardwareAccelerationPolicy engine_policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  // Body bytes of the frame messages not yet answered (gtk_frames.cpp); their replies give them back.
  // Bodies that travel inline are in our memory already: they pass the waiting ones.
  std::shared_ptr<BodyBudget> bodies = BodyBudget::make({.passes = frames::kFdBodyAbove});
  // Documents committed in the view: a frame message runs only for the page that sent it.
  unsigned page = 0;
  // The address the top document's own load was answered at, read from its main
  // resource's response at each commit (a restore from the back-forward cache
  // included). A document no load brought (a javascript: address's result)
  // commits nothing and has the response of the document that made it;
  // history.replaceState and pushState, which move the view's address and the
  // history entry's, leave it.
  std::string loaded_url;
  // Who started the navigations the engine asked about lately, newest last: a
  // top-level load is judged with the starter of its first address when it begins,
  // and its redirects with the same.
  std::deque<std::pair<std::string, NavigationStarter>> asked;
  NavigationStarter load_starter;
  std::string program_url;  // where the program's load next asks the engine to go
  // The program's own load (navigate()) until a page commits. A frame asking to
  // navigate the top page makes the engine drop the top page's load under way
  // before the program is asked, whatever the answer: one that started ends
  // cancelled, "Frame load interrupted" or with a "finished" of the old page; one
  // whose load has not begun yet (the engine still says it is loading) ends without
  // a word. While the claim stands, every such end starts it again
  // (WindowSignals::watch_program_load), for the window's
  // own_load_wait at most. It ends when a page commits, when a top-level load of
  // another navigation starts (its own redirects keep it; frames' navigations never
  // touch it), when its load fails for another reason, or at the next navigate().
  struct ProgramLoad {
    std::string url;           // as navigate() was given it; "" when nothing is claimed
    unsigned navigation = 0;   // navigations when it was asked
    gint64 since = 0;          // when it was asked (monotonic, µs)
    unsigned attempt = 0;      // starts of it so far, restarts included
    bool pending = false;      // this attempt's start is posted and has not run yet
    bool decided = false;      // the engine asked about this attempt's navigation
    bool loading = false;      // and then began a top-level load: this attempt's
    bool started = false;      // this attempt's top-level load was reported
    unsigned checking = 0;     // the attempt a look whether it started is due for; 0: none
  } program_load;

  // The last button press on the web view, for start_drag.
  struct Press {
    guint button = 0;
    int x_root = 0;
    int y_root = 0;
    guint32 time = 0;
  } press;
};

// Web view and window signal handlers (gtk_view.cpp).
struct WindowSignals {
  static void connect(NativeWindow& window);
  static void disconnect(NativeWindow& window);
  // The desktop's private steps the handlers take.
  static bool loads_as_page(const NativeWindow& w, std::string_view url) { return w.desktop->loads_as_page(url); }
  static bool own_page(const NativeWindow& w, std::string_view url) { return w.desktop->own_page(url); }
  // Sets the view's compositing policy for a page at url.
  static void choose_compositing(NativeWindow& w, std::string_view url);
  static void retire(NativeWindow& w) { w.desktop->retire(w, /*report=*/true); }
  static void reveal(NativeWindow& w) { w.desktop->reveal(w); }
  // Starts the program's own load of url (navigate()): claimed until it commits.
  static void load_program_page(NativeWindow& w, const std::string& url);
  // Something that may have dropped the program's load before it started (a
  // page's navigation asked about, a load's end that was not its own): looks
  // again shortly and starts it again if it never began (NativeWindow::program_load).
  static void watch_program_load(NativeWindow& w);
};

// Messages of the page extension: command calls and scheme requests with a body
// from a window's frames (gtk_frames.cpp).
struct FrameMessages {
  // True when the message was the extension's (it is then answered, now or later).
  static bool receive(NativeWindow& window, WebKitUserMessage* message);
};

// The origin key every web process is told (gtk_origin_key.cpp): in the page
// extension's initialisation data as each process starts, and in a message to
// the running ones when it changes.
struct OriginKeys {
  static void install(GtkDesktop& desktop);
  static void uninstall(GtkDesktop& desktop);
  static const OriginKey& key(const GtkDesktop& desktop) { return desktop.origin_key_; }
};

// Custom scheme requests (gtk_scheme.cpp).
struct SchemeDispatch {
  static void install(GtkDesktop& desktop, const std::string& scheme);
  static void serve(GtkDesktop& desktop, const std::string& scheme, WebKitURISchemeRequest* request) {
    desktop.on_scheme_request(scheme, request);
  }
  // The handler of a registered scheme, or nullptr.
  static const SchemeHandler* handler(const GtkDesktop& desktop, const std::string& scheme) {
    auto it = desktop.schemes_.find(scheme);
    return it == desktop.schemes_.end() || !it->second ? nullptr : &it->second;
  }
  static void finish(WebKitURISchemeRequest* request, const SchemeResponse& response);
  static void finish_error(WebKitURISchemeRequest* request, const char* message);
};

// The app menu bar (gtk_menu.cpp).
struct MenuBar {
  static GtkWidget* build(NativeWindow& window, const std::vector<MenuItem>& menu, GtkAccelGroup* accel);
  static void update(NativeWindow& window, const std::string& id, const std::string& label, bool enabled);
  // An item of the window labelled label was chosen.
  static void activate(GtkDesktop& desktop, const std::string& label, const std::string& id, const std::string& role);
};

// An accelerator text such as "CmdOrCtrl+Shift+R" in GTK's form
// ("<Control><Shift>r"); empty when it does not parse.
std::string gtk_accelerator(std::string_view text);

}  // namespace vuro::desktop
