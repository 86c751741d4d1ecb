#pragma once
// The desktop layer the core talks to: windows found by label, each holding one
// web view, custom URL schemes answered asynchronously, and posting work to the
// main thread. One GTK/WebKitGTK implementation (src/desktop/gtk) and one
// in-memory fake (src/desktop/fake). Core code never sees a toolkit type.

#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/bytes.hpp"
#include "os/headers.hpp"
#include "os/result.hpp"

namespace vuro::desktop {

// Labels of the program's windows.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kVuroLabel = "vuro";
inline constexpr std::string_view kShareLabel = "share";
// The window a saved deck's print page is printed from.
inline constexpr std::string_view kPrintLabel = "print";

// Stage of a top-level page load. Redirected is reported with the new URL;
// Refused with the address the load ended at without showing it (a redirect
// on_navigation refused, or one the engine refused that may_show would not show);
// Unreachable with the address whose server gave no answer (no network, no such
// host, refused, timed out). After Unreachable the window shows the engine's error
// page unless the hook sent it elsewhere.
enum class LoadEvent { Started, Redirected, Finished, Refused, Unreachable };

// How printing a window's page ended, when it did not fail.
enum class PrintEnd { Printed, Cancelled };
// Called once on the main thread when a print ends; an Error says why it failed.
using PrintDone = std::function<void(Result<PrintEnd>)>;

// Events of a window's life that handlers may care about.
enum class WindowEvent { Focused, Unfocused, Destroyed };

// One item of the app menu. An item with children is a submenu; an item with an
// empty label is a separator.
struct MenuItem {
  std::string id;           // reported to the menu handler; empty for submenus
  // A standard action the desktop carries out itself instead of reporting the id:
  // "about", "quit", "undo", "redo", "cut", "copy", "paste", "select-all",
  // "fullscreen", "minimize", "close". Empty for the program's own items.
  std::string role;
  std::string label;        // "_" marks the mnemonic
  std::string accelerator;  // e.g. "Ctrl+R"; empty for none
  bool enabled = true;
  std::vector<MenuItem> children;
};

// What the About box shows.
struct AboutInfo {
  std::string name, version, comments, copyright, website;
};

// Who started a navigation, as far as the engine tells: it names neither the
// frame that asks nor the frame that would go, only the request as the asking
// document made it.
struct NavigationStarter {
  bool person = false;    // a person's click or key press is behind it
  bool program = false;   // the program sent the window there (navigate)
  bool redirect = false;  // a server's redirect of a navigation already let through
  // A link a person clicked asking for a new window or tab (the middle button, or
  // a click with Ctrl or Shift): the window it was clicked in stays as it is.
  bool new_window = false;
  // The request's Referer: the asking document's address, or its bare origin
  // towards another origin; "" when it sends none. The asking page shapes it
  // (its referrer policy, replaceState): it only ever narrows who may ask.
  std::string referrer;
  // The address the window's top document's own load was answered at when the
  // navigation was asked ("" when none was): what no page can rewrite.
  std::string top_document;
};

// Everything needed to build one window with its web view.
struct WindowOptions {
  std::string label;
  std::string url;  // the first page
  std::string title;
  int width = 800;  // inner size in logical pixels
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool focus = true;         // ask for the focus once shown
  bool decorations = true;   // false: frameless
  bool menu_bar = false;     // show the app menu bar
  bool restore_state = true; // apply saved geometry (never for the share window)
  // When it closes, a hidden window sharing its web process is prepared for the
  // label's next create_window, so that window starts no process of its own.
  bool keep_warm = false;
  std::string page_script;   // injected at document start, top frame only
  // Requests with a body that the window's pages may send with fetch() to the
  // schemes named (empty: every registered scheme), and the largest such body;
  // none at all while max_request_body is 0.
  std::vector<std::string> body_schemes;
  size_t max_request_body = 0;
  // Main thread, before a top-level navigation starts: false refuses it. The
  // starter is the one of the navigation that began the load (the engine asked
  // about it before: on_any_navigation), none when it was not seen.
  std::function<bool(const std::string& url, const NavigationStarter& starter)> on_navigation;
  // Main thread, before any frame of the window navigates to a page at url (the
  // engine does not say which frame): false refuses that navigation alone, before
  // the engine stops anything else the page loads. Unset: a page is judged when
  // the top-level load starts.
  std::function<bool(const std::string& url, const NavigationStarter& starter)> on_any_navigation;
  // Main thread: a frame of the window asked for a new window at url (a link with
  // target="_blank", a form, window.open from a frame), or a person asked for a
  // link in a new window or tab (starter.new_window), which the window then does
  // not load itself; none is ever made.
  std::function<void(const std::string& url, const NavigationStarter& starter)> on_new_window;
  // Main thread: the top-level page's response for url arrived; false keeps it
  // from being shown (the load ends there). Judged after every redirect.
  std::function<bool(const std::string& url)> may_show;
  // Main thread: a frame inside the page got the response for url; false keeps
  // that document out of the frame. Unset: any document may load in a frame.
  std::function<bool(const std::string& url)> may_frame;
  // Main thread: a top-level load started, was redirected, or finished.
  std::function<void(const std::string& label, const std::string& url, LoadEvent)> on_page_load;
  // Main thread: a new document took the window's place (its load committed):
  // the scripts of the page before it are gone.
  std::function<void(const std::string& label)> on_page_replaced;
  // Main thread: focus changes and the window's end.
  std::function<void(const std::string& label, WindowEvent)> on_event;
  // How long the program's own load (navigate()) keeps starting again when the
  // engine drops it for a page's ask before it commits; then it is given up with a log line.
  std::chrono::milliseconds own_load_wait{10000};
};

// A window's first size and least size, in logical pixels.
struct WindowSize {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// Gives the window that size and least size, centred when it first shows.
void set_window_size(WindowOptions& w, const WindowSize& size);

// One request made by a web view to a registered scheme.
struct SchemeRequest {
  std::string label;     // label of the asking web view's window ("" when unknown)
  std::string page_url;  // the asking web view's current top-level URL
  std::string method;    // "GET", "POST", ...
  std::string url;
  os::Headers headers;   // as sent; names compared case-insensitively
  // The body a page sent through its frame function (WindowOptions::body_schemes);
  // the engine's own copy of a body is never read, so other requests carry none.
  std::string body;
  // Proven to come from the window's top document: sent through the top frame's
  // own frame function (the page extension vouches for the frame). A request the
  // engine hands to the scheme's handler says nothing of its frame and never counts.
  bool top_document = false;
  // First header of that name (case-insensitive), if any.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return os::find_header(headers, name);
  }
};

// The answer to one scheme request.
struct SchemeResponse {
  int status = 200;
  std::string content_type = "application/json";
  os::Headers headers;
  std::string body;
};

// Answers one scheme request exactly once, from any thread.
class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  // Later calls after the first are ignored.
  virtual void respond(SchemeResponse response) = 0;
};

// Called on the main thread for every request to the scheme.
using SchemeHandler =
    std::function<void(SchemeRequest request, std::shared_ptr<SchemeResponder> responder)>;

// One command call from a frame of a page, as the desktop's frame function
// reports it. The frame's facts come from the page's process, never from a value
// the page sends: its origin and address as its document had them before any page
// script ran ("null" and "" when they cannot be vouched for) and whether it is the
// top frame.
struct CommandCall {
  std::string label;         // label of the asking web view's window ("" when unknown)
  // The address the view's top document's own load was answered at (its main
  // resource's response), not the one it shows now nor its history entry's:
  // replaceState moves those. A page restored from the back-forward cache has its
  // own, and a document no load brought (a javascript: address's result) the one of
  // the document that made it.
  std::string page_url;
  std::string frame_origin;  // the calling frame's serialised origin, or "null"
  // The calling document's address as it was loaded, read when the document was
  // made (history.pushState and replaceState do not move it); "" when not vouched for.
  std::string frame_url;
  // The script address of the service worker that controls the calling document
  // (it answered the document's load, or claimed it later): "" when none ever did,
  // "?" when two did or the engine could not say. A worker answers for any address
  // in its scope, so the document's own address proves nothing then.
  std::string frame_worker;
  bool main_frame = false;
  std::string command;
  os::Headers headers;       // as the invoke entry gave them
  bool raw = false;          // the body is raw bytes; otherwise JSON text
  size_t body_size = 0;
  // Reads the body, once, without copying it (a large one stays the page's
  // sealed mapping); nullopt when it cannot be read. The call is judged before
  // this is called, and bodies above a few KiB are read off the main thread.
  std::function<std::optional<os::Bytes>()> read_body;
  // Main thread: whether the page that sent the call still stands in its window,
  // taken as the message arrived (a new document or the window's end makes it
  // false): a call runs only for its own page. Unset: it stands.
  std::function<bool()> page_stands;
};

// The headers of a call or request as the page extension sends them: JSON text
// of [name, value] string pairs, at most kMaxHeaderText bytes; nullopt for any
// other text. Judged before it is parsed, as the page's own text.
inline constexpr size_t kMaxHeaderText = size_t{64} << 10;

// What a command call may carry at most, judged in the page's process before it
// is sent and again before the backend copies anything of it: a command's name
// (bytes of a-z, 0-9 and "_"), and JSON arguments (no row may allow more).
inline constexpr size_t kMaxCommandName = 64;
inline constexpr size_t kMaxCallArgs = (size_t{16} << 20) + (size_t{64} << 10);
[[nodiscard]] std::optional<os::Headers> parse_header_pairs(std::string_view json);

// Answers one command call exactly once, from any thread; later answers are ignored.
class CommandResponder {
 public:
  virtual ~CommandResponder() = default;
  // The command's result as compact JSON text.
  virtual void json(std::string text) = 0;
  // The command's result as raw bytes.
  virtual void bytes(std::string data) = 0;
  // The command failed; one sentence for the page.
  virtual void error(std::string sentence) = 0;
};

// Called on the main thread for every command call of every window.
using CommandHandler = std::function<void(CommandCall call, std::shared_ptr<CommandResponder> responder)>;

// A request header meant for one origin's server alone: requests for that
// origin made by pages whose top-level document is on it carry it, and no
// other request does (the offline server's run key).
struct OriginKey {
  std::string origin;  // serialised: "http://127.0.0.1:47820"
  std::string header;  // the header's name
  std::string value;
};

// A monitor's work area and scale, in logical pixels.
struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  double scale = 1.0;
};

// Size and position of a window, in logical pixels.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// Windows, web views and the main loop. Each method says where it may be called:
// "[main]" only on the thread that runs the main loop (both backends end the
// program at a call from any other, through require_main_thread), "[any]" on
// any thread. Other threads reach the main thread through os::MainGate, which
// posts through post().
class Desktop {
 public:
  virtual ~Desktop() = default;

  // [any] Runs fn on the main thread, in posting order. The gate's way in; the
  // program's own code posts through its os::MainGate.
  virtual void post(std::function<void()> fn) = 0;
  // [any] True on the thread that runs the main loop.
  [[nodiscard]] virtual bool is_main_thread() const = 0;

  // [main] Before the first window: serve scheme `name` (secure, CORS-enabled) with handler.
  virtual void register_scheme(const std::string& name, SchemeHandler handler) = 0;
  // [main] Before the first window: take the command calls of every window's frames.
  virtual void set_command_handler(CommandHandler handler) = 0;
  // [main] Before the first window: the app menu shown on windows with menu_bar, and its handler.
  virtual void set_menu(std::vector<MenuItem> menu, std::function<void(const std::string& id)> on_item) = 0;
  // [main] From now on every web process (running or yet to start) adds
  // key's header as OriginKey says; replaces the key given before.
  virtual void set_origin_key(OriginKey key) = 0;
  // [main] Enable or relabel a menu item by id.
  virtual void update_menu_item(const std::string& id, const std::string& label, bool enabled) = 0;

  // [main] Build a window; fails when the label is taken or the view cannot start.
  // A window prepared for the label is taken instead of a new one: it shows once
  // its first page commits, so it never appears blank.
  [[nodiscard]] virtual Result<void> create_window(WindowOptions options) = 0;
  // [main] Builds the label's window hidden, on an empty page, so that its
  // web process is already running when create_window comes for the label. Until
  // then it is no window: has_window and labels do not see it, and no hook of
  // options runs. Nothing when the label has a window or a prepared one already.
  // A window with keep_warm is prepared this way as it closes (not while quitting).
  virtual void prepare_window(WindowOptions options) = 0;
  // [main] Whether a window with that label exists.
  [[nodiscard]] virtual bool has_window(std::string_view label) const = 0;
  // [main] Labels of all windows.
  [[nodiscard]] virtual std::vector<std::string> labels() const = 0;
  // [main] The web view's current URL.
  [[nodiscard]] virtual std::optional<std::string> url(std::string_view label) const = 0;
  // [main] Whether the window has the focus.
  [[nodiscard]] virtual bool is_focused(std::string_view label) const = 0;

  // [main] Window operations. A missing window makes each a no-op.
  virtual void navigate(std::string_view label, const std::string& url) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void close(std::string_view label) = 0;
  virtual void set_title(std::string_view label, const std::string& title) = 0;

  // [any] Evaluate script in the window's top frame; fire-and-forget.
  virtual void evaluate(std::string_view label, std::string script) = 0;

  // [main] Geometry of the window's frame and the monitor it is on.
  [[nodiscard]] virtual std::optional<Geometry> geometry(std::string_view label) const = 0;
  [[nodiscard]] virtual std::optional<Monitor> monitor_of(std::string_view label) const = 0;
  virtual void set_geometry(std::string_view label, Geometry geometry) = 0;
  virtual void set_fullscreen(std::string_view label, bool fullscreen) = 0;
  [[nodiscard]] virtual bool is_fullscreen(std::string_view label) const = 0;
  // [main] Start moving the window with the pointer from its last button press.
  virtual void start_drag(std::string_view label) = 0;
  // [main] Prints the window's page as it stands through the system's print dialog,
  // on top of the window, where the user picks a printer or a file. done runs once:
  // the job went out, the dialog was cancelled, or printing failed (a missing window
  // fails at once).
  virtual void print(std::string_view label, PrintDone done) = 0;

  // [main] End the main loop; run() then returns 0. A dialog still open answers as
  // cancelled (a print ends Cancelled), so none holds the quit back.
  virtual void quit() = 0;
  // [main] Runs the main loop on the calling thread, which becomes the main thread.
  // on_ready runs once when the loop starts; an Error from it ends the loop with
  // "Failed to setup app: " and exit status 1. Returns when quit() is called or
  // the last window has closed.
  [[nodiscard]] virtual int run(std::function<Result<void>()> on_ready) = 0;
};

// Ends the program, naming the method, when a [main] method of the desktop is
// called on another thread: toolkit state touched from two threads breaks
// silently and far from the fault, so it stops where it happens.
void require_main_thread(const Desktop& desktop, std::string_view method);

}  // namespace vuro::desktop
