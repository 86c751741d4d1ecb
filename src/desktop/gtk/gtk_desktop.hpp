#pragma once
// The real desktop: GTK3 windows, each holding one WebKitGTK web view, all on
// one shared web context. Every GTK and WebKit call runs on the main thread;
// other threads reach it through post().
//
// Every frame of every page gets one function from the page extension (a
// library WebKit loads into each web process, src/desktop/gtk/extension): the
// invoke entry's command calls and request bodies for the desktop's own schemes
// travel through it as messages, with the calling frame's origin. The engine's
// own copy of a scheme request's body is never read (see gtk_scheme.cpp). The
// extension also adds the origin key to the requests it is meant for
// (gtk_origin_key.cpp).

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/desktop.hpp"
#include "desktop/gtk/gobject_ptr.hpp"
#include "desktop/window_state.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vuro::desktop {

struct NativeWindow;
class MainQueue;

// What the desktop keeps on disk and loads.
struct GtkDesktopOptions {
  std::string app_id;                       // names the program to the window system ("io.ombri.vuro")
  std::filesystem::path window_state_file;  // window geometry between runs (empty: not kept)
  std::filesystem::path website_data_dir;   // cookies, local storage and other site data (empty: nothing on disk)
  std::filesystem::path website_cache_dir;  // the engine's caches (empty: website_data_dir/cache)
  // The folders the page extension may be in; the first holding it is loaded.
  std::vector<std::filesystem::path> extension_dirs;
  std::filesystem::path icon_file;  // the default window icon (PNG); empty: icon_name
  std::string icon_name;            // the default window icon from the icon theme (empty: none)
  // Window tests: print() writes this PDF file without a dialog, which would wait
  // for a user. Empty (the program): the print dialog.
  std::filesystem::path print_file = {};
};

class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(GtkDesktopOptions options);
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  void register_scheme(const std::string& name, SchemeHandler handler) override;
  void set_command_handler(CommandHandler handler) override;
  void set_menu(std::vector<MenuItem> menu, std::function<void(const std::string&)> on_item) override;
  void update_menu_item(const std::string& id, const std::string& label, bool enabled) override;
  void set_origin_key(OriginKey key) override;
  Result<void> create_window(WindowOptions options) override;
  void prepare_window(WindowOptions options) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> labels() const override;
  std::optional<std::string> url(std::string_view label) const override;
  bool is_focused(std::string_view label) const override;
  void navigate(std::string_view label, const std::string& url) override;
  void show(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void focus(std::string_view label) override;
  void close(std::string_view label) override;
  void set_title(std::string_view label, const std::string& title) override;
  void evaluate(std::string_view label, std::string script) override;
  std::optional<Geometry> geometry(std::string_view label) const override;
  std::optional<Monitor> monitor_of(std::string_view label) const override;
  void set_geometry(std::string_view label, Geometry geometry) override;
  void set_fullscreen(std::string_view label, bool fullscreen) override;
  bool is_fullscreen(std::string_view label) const override;
  void start_drag(std::string_view label) override;
  void print(std::string_view label, PrintDone done) override;  // gtk_print.cpp
  void quit() override;
  int run(std::function<Result<void>()> on_ready) override;

  // What the app menu's "about" item shows.
  void set_about(AboutInfo info);

 private:
  friend struct WindowSignals;
  friend struct SchemeDispatch;
  friend struct MenuBar;
  friend struct FrameMessages;
  friend struct OriginKeys;

  bool init_gtk();
  NativeWindow* find(std::string_view label) const;
  NativeWindow* find_by_view(WebKitWebView* view) const;
  // Whether navigations to url's scheme produce a page (so the main frame's
  // navigation is judged when its load starts).
  bool loads_as_page(std::string_view url) const;
  // Whether url is one of the desktop's own pages (a registered scheme).
  bool own_page(std::string_view url) const;
  // The request channel for every frame, covering the schemes named (empty: all).
  std::string request_channel_script(const std::vector<std::string>& schemes) const;
  // The window and its web view as options say, not shown, no page loaded, no signals;
  // in related's web process when related is given.
  std::shared_ptr<NativeWindow> build(WindowOptions options, WebKitWebView* related = nullptr);
  // prepare_window's work, the new view sharing related's web process when given.
  void prepare(WindowOptions options, WebKitWebView* related);
  // The window's document-start scripts, from its options, for its next page.
  void install_scripts(NativeWindow& window) const;
  // Takes the prepared window of options' label, if it is ready, with its new options.
  std::shared_ptr<NativeWindow> take_prepared(WindowOptions& options);
  // Shows a window taken from the prepared ones, once (its first page committed,
  // failed, or took too long).
  void reveal(NativeWindow& window);
  // Ends the window's life on our side: records its state, forgets it, reports
  // Destroyed and ends the loop after the last window. The widget goes later.
  void retire(NativeWindow& window, bool report);
  void record_state(const NativeWindow& window);
  void save_state();
  void on_scheme_request(const std::string& scheme, WebKitURISchemeRequest* request);
  void on_menu_item(NativeWindow& window, const std::string& id, const std::string& role);

  GtkDesktopOptions options_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<int> alive_;  // weak_ptrs to it tell async work whether we still exist
  std::atomic<std::thread::id> main_thread_;
  bool gtk_ready_ = false;
  GObjectPtr<WebKitWebContext> context_;
  std::map<std::string, SchemeHandler, std::less<>> schemes_;
  CommandHandler on_command_;
  OriginKey origin_key_;  // what every web process is told (gtk_origin_key.cpp)
  std::string start_error_;  // why no window can be built ("" when one can)
  std::vector<MenuItem> menu_;
  std::function<void(const std::string&)> on_menu_;
  AboutInfo about_;
  std::map<std::string, std::shared_ptr<NativeWindow>, std::less<>> windows_;
  // Hidden windows on an empty page, waiting for create_window (prepare_window).
  std::map<std::string, std::shared_ptr<NativeWindow>, std::less<>> prepared_;
  WindowStateStore state_;
  GMainLoopPtr loop_;
  bool ending_ = false;  // quit() was called or the loop ended: no window is prepared any more
  int exit_status_ = 0;
};

}  // namespace vuro::desktop
