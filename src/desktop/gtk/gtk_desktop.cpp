#include "desktop/gtk/gtk_desktop.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "desktop/gtk/extension/protocol.hpp"
#include "desktop/gtk/gtk_dialogs.hpp"
#include "desktop/gtk/gtk_window.hpp"
#include "desktop/program_files.hpp"
#include "os/handle.hpp"
#include "os/log.hpp"
#include "url/url.hpp"
#include "vuro_assets.hpp"

namespace vuro::desktop {
namespace {

namespace fs = std::filesystem;

// Positions cannot be read or set on Wayland; sizes and the maximized state can.
bool on_wayland() {
  GdkDisplay* display = gdk_display_get_default();
  return display && std::strcmp(G_OBJECT_TYPE_NAME(display), "GdkWaylandDisplay") == 0;
}

// Whether a saved frame position still shows at least a corner of the window on a monitor.
bool position_on_screen(const WindowState& s) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  constexpr int kVisible = 48;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle r;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
    int left = std::max(r.x, s.x), right = std::min(r.x + r.width, s.x + s.width);
    int top = std::max(r.y, s.y), bottom = std::min(r.y + r.height, s.y + s.height);
    if (right - left >= kVisible && bottom - top >= kVisible) return true;
  }
  return false;
}

// The work area of the monitor a new window opens on: the one holding its saved
// position, else the pointer's (where GTK centres a window), else the primary;
// empty when none is known.
PixelSize opening_work_area(const std::optional<WindowState>& placed) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  GdkMonitor* monitor = nullptr;
  if (placed) {
    monitor = gdk_display_get_monitor_at_point(display, placed->x, placed->y);
  } else if (GdkSeat* seat = gdk_display_get_default_seat(display); seat && gdk_seat_get_pointer(seat)) {
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    monitor = gdk_display_get_monitor_at_point(display, x, y);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

void update_items(std::vector<MenuItem>& items, const std::string& id, const std::string& label, bool enabled) {
  for (auto& item : items) {
    if (!id.empty() && item.id == id) {
      item.label = label;
      item.enabled = enabled;
    }
    update_items(item.children, id, label, enabled);
  }
}

// How long the engine may take to drop the service workers at start and at quit.
constexpr guint kDropWorkersMs = 5000;

// Drops every service worker registration of the web context's data. A worker
// answers every address in its scope with whatever it likes, and any page of an
// origin may register one for the whole origin: none registered in one run may
// answer a load of the next. `done` runs once, on the main loop: true once the
// engine says they are gone, false when it failed or took longer than timeout_ms.
void drop_service_workers(WebKitWebContext* context, guint timeout_ms, std::function<void(bool)> done) {
  struct Wait {
    std::function<void(bool)> done;
    void finish(bool dropped) {
      if (auto fn = std::exchange(done, nullptr)) fn(dropped);
    }
  };
  auto wait = std::make_shared<Wait>(Wait{std::move(done)});
  webkit_website_data_manager_clear(
      webkit_web_context_get_website_data_manager(context), WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, 0,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Wait>> wait(static_cast<std::shared_ptr<Wait>*>(data));
        GError* raw = nullptr;
        const bool dropped =
            webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &raw) != FALSE;
        GErrorPtr error(raw);
        if (error) log::deck(std::string("the service workers could not be dropped: ") + error->message);
        (*wait)->finish(dropped);
      },
      new std::shared_ptr<Wait>(wait));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, timeout_ms,
      [](gpointer data) -> gboolean {
        (*static_cast<std::shared_ptr<Wait>*>(data))->finish(false);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Wait>(wait), [](gpointer data) { delete static_cast<std::shared_ptr<Wait>*>(data); });
}

using UserScriptPtr = os::Handle<WebKitUserScript, webkit_user_script_unref>;

UserScriptPtr document_start_script(std::string_view source, WebKitUserContentInjectedFrames frames) {
  std::string text(source);
  return UserScriptPtr(webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                              nullptr, nullptr));
}

// A placeholder in a built-in script stands for one JavaScript value: `to` is its JSON.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// ---- main-thread queue ----

void MainQueue::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(fn));
  if (scheduled_) return;
  scheduled_ = true;
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_can_recurse(source.get(), TRUE);
  g_source_set_callback(source.get(), &MainQueue::dispatch, new std::shared_ptr<MainQueue>(shared_from_this()),
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  g_source_attach(source.get(), nullptr);
}

gboolean MainQueue::dispatch(gpointer data) {
  auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(self->mu_);
      if (self->queue_.empty()) {
        self->scheduled_ = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(self->queue_.front());
      self->queue_.pop_front();
    }
    fn();
  }
}

// ---- the desktop ----

GtkDesktop::GtkDesktop(GtkDesktopOptions options)
    : options_(std::move(options)),
      queue_(std::make_shared<MainQueue>()),
      alive_(std::make_shared<int>(0)),
      main_thread_(std::this_thread::get_id()),
      state_(options_.window_state_file) {
  state_.load();
  // The web context needs a display; without one, create_window and run fail
  // with a sentence instead.
  if (!init_gtk()) return;

  GObjectPtr<WebKitWebsiteDataManager> data;
  if (options_.website_data_dir.empty()) {
    data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  } else {
    std::string base = options_.website_data_dir.string();
    std::string cache = (options_.website_cache_dir.empty() ? options_.website_data_dir / "cache"
                                                            : options_.website_cache_dir)
                            .string();
    data = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    std::string cookies = (options_.website_data_dir / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  context_ = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(data.get()));
  // The page extension must be in place before the first web process starts;
  // without it no page could call the program, so no window is built.
  auto extension = find_extension_dir(options_.extension_dirs, frames::kExtensionFile, [](const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(file, error);
  });
  if (!extension) {
    start_error_ = extension.message();
    return;
  }
  webkit_web_context_set_web_extensions_directory(context_.get(), extension->c_str());
  OriginKeys::install(*this);
}

void GtkDesktop::set_command_handler(CommandHandler handler) {
  require_main_thread(*this, "set_command_handler");
  on_command_ = std::move(handler);
}

GtkDesktop::~GtkDesktop() {
  for (auto& [label, w] : prepared_) gtk_widget_destroy(GTK_WIDGET(w->window.get()));
  prepared_.clear();
  auto windows = windows_;
  for (auto& [label, w] : windows) {
    auto widget = w->window;
    retire(*w, /*report=*/false);
    gtk_widget_destroy(GTK_WIDGET(widget.get()));
  }
  if (context_) OriginKeys::uninstall(*this);
  context_.reset();  // while the scheme handlers its registrations name still exist
}

bool GtkDesktop::init_gtk() {
  if (gtk_ready_) return true;
  if (!options_.app_id.empty() && g_get_prgname() == nullptr) g_set_prgname(options_.app_id.c_str());
  gtk_ready_ = gtk_init_check(nullptr, nullptr);
  if (!gtk_ready_) return false;
  if (!options_.icon_file.empty()) {
    GError* raw = nullptr;
    if (!gtk_window_set_default_icon_from_file(options_.icon_file.c_str(), &raw)) {
      GErrorPtr error(raw);
      log::deck("could not load the window icon: " + std::string(error ? error->message : "unknown error"));
    }
  } else if (!options_.icon_name.empty()) {
    gtk_window_set_default_icon_name(options_.icon_name.c_str());
  }
  return gtk_ready_;
}

void GtkDesktop::post(std::function<void()> fn) { queue_->post(std::move(fn)); }

bool GtkDesktop::is_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

void GtkDesktop::register_scheme(const std::string& name, SchemeHandler handler) {
  require_main_thread(*this, "register_scheme");
  bool known = schemes_.count(name) > 0;
  schemes_[name] = std::move(handler);
  if (!known && context_) SchemeDispatch::install(*this, name);
}

void GtkDesktop::set_menu(std::vector<MenuItem> menu, std::function<void(const std::string&)> on_item) {
  require_main_thread(*this, "set_menu");
  menu_ = std::move(menu);
  on_menu_ = std::move(on_item);
}

void GtkDesktop::set_about(AboutInfo info) { about_ = std::move(info); }

void GtkDesktop::update_menu_item(const std::string& id, const std::string& label, bool enabled) {
  require_main_thread(*this, "update_menu_item");
  update_items(menu_, id, label, enabled);
  for (auto& [name, w] : windows_) MenuBar::update(*w, id, label, enabled);
  for (auto& [name, w] : prepared_) MenuBar::update(*w, id, label, enabled);
}

NativeWindow* GtkDesktop::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

NativeWindow* GtkDesktop::find_by_view(WebKitWebView* view) const {
  for (const auto& [label, w] : windows_) {
    if (w->view.get() == view) return w.get();
  }
  return nullptr;
}

namespace {

// url's scheme in lower case; empty when it has none.
std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace

bool GtkDesktop::loads_as_page(std::string_view url) const {
  const std::string scheme = scheme_of(url);
  if (scheme.empty()) return false;
  static constexpr std::string_view kEngineSchemes[] = {"http", "https", "about", "data", "blob", "file"};
  return std::find(std::begin(kEngineSchemes), std::end(kEngineSchemes), scheme) != std::end(kEngineSchemes) ||
         schemes_.count(scheme) > 0;
}

bool GtkDesktop::own_page(std::string_view url) const {
  const std::string scheme = scheme_of(url);
  return !scheme.empty() && schemes_.count(scheme) > 0;
}

// Requests with a body for the desktop's own schemes go through the page
// extension (src/scripts/body_channel.js), as the engine crashes on some bodies
// it carries itself.
std::string GtkDesktop::request_channel_script(const std::vector<std::string>& schemes) const {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& [name, handler] : schemes_) {
    if (schemes.empty() || std::find(schemes.begin(), schemes.end(), name) != schemes.end()) names.push_back(name);
  }
  std::string script(assets::body_channel_js());
  replace_all(script, "__VURO_BODY_SCHEMES__", names.dump());
  return script;
}

void GtkDesktop::install_scripts(NativeWindow& w) const {
  const WindowOptions& o = w.options;
  // Scripts in order: the document.domain lock in every frame, those that may
  // not run scripts included; where the window sends request bodies, the request
  // channel in every frame; the invoke entry in every frame; then the page
  // script in the top frame only.
  webkit_user_content_manager_remove_all_scripts(w.content.get());
  std::vector<UserScriptPtr> scripts;
  scripts.push_back(document_start_script(frames::kLockDomain, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES));
  if (o.max_request_body > 0) {
    scripts.push_back(document_start_script(request_channel_script(o.body_schemes), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES));
  }
  scripts.push_back(document_start_script(assets::ipc_js(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES));
  if (!o.page_script.empty()) {
    scripts.push_back(document_start_script(o.page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME));
  }
  for (const auto& script : scripts) webkit_user_content_manager_add_script(w.content.get(), script.get());
}

std::shared_ptr<NativeWindow> GtkDesktop::build(WindowOptions options, WebKitWebView* related) {
  auto w = std::make_shared<NativeWindow>();
  w->desktop = this;
  w->label = options.label;
  w->options = std::move(options);
  const WindowOptions& o = w->options;

  w->content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // A related view takes its web context from the view it shares a process with
  // (ours too); its content manager stays its own.
  w->view = GObjectPtr<WebKitWebView>::ref(WEBKIT_WEB_VIEW(
      related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", w->content.get(),
                             nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                             w->content.get(), nullptr)));
  w->engine_policy = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(w->view.get()));
  w->window = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* win = w->window.get();
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_decorated(win, o.decorations);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  int menu_height = 0;  // the sizes asked for are the page's, below the menu bar
  if (o.menu_bar && !menu_.empty()) {
    auto accel = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
    gtk_window_add_accel_group(win, accel.get());
    GtkWidget* bar = MenuBar::build(*w, menu_, accel.get());
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    gtk_widget_get_preferred_height(bar, nullptr, &menu_height);
  }
  const PixelSize minimum{o.min_width, o.min_height + menu_height};
  if (o.min_width > 0 || o.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = std::max(minimum.width, 1);
    hints.min_height = std::max(minimum.height, 1);
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->view.get()), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);

  std::optional<WindowState> saved;
  if (o.restore_state && w->label != kShareLabel) saved = state_.get(w->label);
  const bool placed = saved && !on_wayland() && position_on_screen(*saved);
  // A size from a larger screen, or one asked for on a small one, is cut to the
  // monitor the window opens on: a window past the screen's edge hides its buttons.
  const PixelSize wanted = saved ? PixelSize{saved->width, saved->height} : PixelSize{o.width, o.height + menu_height};
  const PixelSize size =
      fit_to_work_area(wanted, minimum, opening_work_area(placed ? saved : std::nullopt), o.decorations);
  gtk_window_set_default_size(win, std::max(size.width, 1), std::max(size.height, 1));
  w->normal = saved ? *saved : WindowState{};
  w->normal.width = size.width;
  w->normal.height = size.height;
  if (placed) gtk_window_move(win, saved->x, saved->y);
  if (saved && saved->maximized) gtk_window_maximize(win);
  if (o.center && !placed) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  return w;
}

void GtkDesktop::prepare_window(WindowOptions options) {
  require_main_thread(*this, "prepare_window");
  prepare(std::move(options), nullptr);
}

void GtkDesktop::prepare(WindowOptions options, WebKitWebView* related) {
  if (!context_ || !start_error_.empty() || options.label.empty()) return;
  if (windows_.count(options.label) || prepared_.count(options.label)) return;
  options.url.clear();
  // No hook runs for a prepared window: its empty page is the engine's own.
  options.on_navigation = nullptr;
  options.may_show = nullptr;
  options.may_frame = nullptr;
  options.on_page_load = nullptr;
  options.on_page_replaced = nullptr;
  options.on_event = nullptr;
  auto w = build(std::move(options), related);
  g_signal_connect(w->view.get(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, NativeWindow* prepared) {
                     if (event == WEBKIT_LOAD_FINISHED) prepared->blank_loaded = true;
                   }),
                   w.get());
  g_signal_connect(w->view.get(), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, NativeWindow* prepared) {
                     prepared->process_ended = true;
                   }),
                   w.get());
  std::string label = w->label;
  prepared_.emplace(label, w);
  // An empty document of its own rather than a load of about:blank, which would
  // stay in the window's history before its first page.
  webkit_web_view_load_html(w->view.get(), "", nullptr);
}

std::shared_ptr<NativeWindow> GtkDesktop::take_prepared(WindowOptions& options) {
  auto it = prepared_.find(options.label);
  if (it == prepared_.end()) return nullptr;
  auto w = it->second;
  prepared_.erase(it);
  g_signal_handlers_disconnect_by_data(w->view.get(), w.get());
  if (!w->blank_loaded || w->process_ended) {
    // Still starting: events of its empty page could come after the new page's
    // load began; or its web process is gone. A new window is built instead.
    gtk_widget_destroy(GTK_WIDGET(w->window.get()));
    return nullptr;
  }
  w->options = std::move(options);
  gtk_window_set_title(w->window.get(), w->options.title.c_str());
  gtk_window_set_decorated(w->window.get(), w->options.decorations);
  w->reveal_pending = true;
  return w;
}

Result<void> GtkDesktop::create_window(WindowOptions options) {
  require_main_thread(*this, "create_window");
  if (!context_) return fail("No display is available to show a window on.");
  if (!start_error_.empty()) return fail(start_error_);
  if (options.label.empty()) return fail("A window needs a label.");
  if (windows_.count(options.label)) return fail("A window labelled " + options.label + " already exists.");

  auto w = take_prepared(options);
  if (!w) w = build(std::move(options));
  install_scripts(*w);
  WindowSignals::connect(*w);
  std::string label = w->label;
  std::string first_page = w->options.url;
  windows_.emplace(label, w);

  GtkWindow* win = w->window.get();
  if (w->reveal_pending) {
    // Shown with its page (reveal), at the latest after a moment.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 3000,
        [](gpointer p) -> gboolean {
          if (auto w = static_cast<std::weak_ptr<NativeWindow>*>(p)->lock(); w && !w->retired) w->desktop->reveal(*w);
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<NativeWindow>(w), [](gpointer p) { delete static_cast<std::weak_ptr<NativeWindow>*>(p); });
  } else if (w->options.focus) {
    gtk_widget_show_all(GTK_WIDGET(win));
    gtk_window_present(win);
  } else {
    gtk_window_set_focus_on_map(win, FALSE);
    gtk_widget_show_all(GTK_WIDGET(win));
  }
  if (!w->retired && !first_page.empty()) {
    WindowSignals::choose_compositing(*w, first_page);
    webkit_web_view_load_uri(w->view.get(), first_page.c_str());
  }
  return {};
}

void GtkDesktop::reveal(NativeWindow& w) {
  if (!w.reveal_pending || w.retired) return;
  w.reveal_pending = false;
  GtkWindow* win = w.window.get();
  if (!w.options.focus) gtk_window_set_focus_on_map(win, FALSE);
  gtk_widget_show_all(GTK_WIDGET(win));
  if (w.options.focus) gtk_window_present(win);
}

bool GtkDesktop::has_window(std::string_view label) const {
  require_main_thread(*this, "has_window");
  return find(label) != nullptr;
}

std::vector<std::string> GtkDesktop::labels() const {
  require_main_thread(*this, "labels");
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

std::optional<std::string> GtkDesktop::url(std::string_view label) const {
  require_main_thread(*this, "url");
  auto* w = find(label);
  if (!w) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(w->view.get());
  return std::string(uri ? uri : "");
}

bool GtkDesktop::is_focused(std::string_view label) const {
  require_main_thread(*this, "is_focused");
  auto* w = find(label);
  return w && gtk_window_is_active(w->window.get());
}

void GtkDesktop::navigate(std::string_view label, const std::string& url) {
  require_main_thread(*this, "navigate");
  auto* w = find(label);
  if (!w) return;
  ++w->navigations;
  // Stop what is loading now; the new load starts from a fresh turn of the loop
  // (WindowSignals::load_program_page).
  webkit_web_view_stop_loading(w->view.get());
  WindowSignals::load_program_page(*w, url);
}

void GtkDesktop::show(std::string_view label) {
  require_main_thread(*this, "show");
  auto* w = find(label);
  if (!w) return;
  if (w->reveal_pending) return reveal(*w);
  gtk_widget_show(GTK_WIDGET(w->window.get()));
}

void GtkDesktop::unminimize(std::string_view label) {
  require_main_thread(*this, "unminimize");
  if (auto* w = find(label)) gtk_window_deiconify(w->window.get());
}

void GtkDesktop::focus(std::string_view label) {
  require_main_thread(*this, "focus");
  auto* w = find(label);
  if (!w) return;
  reveal(*w);
  gtk_window_present(w->window.get());
}

void GtkDesktop::close(std::string_view label) {
  require_main_thread(*this, "close");
  auto* w = find(label);
  if (!w) return;
  // Forget the window now (has_window is false from here on, Destroyed is
  // reported), but destroy the widget only once the current signal emission,
  // which may belong to this very web view, has unwound.
  auto widget = w->window;
  retire(*w, /*report=*/true);
  gtk_widget_hide(GTK_WIDGET(widget.get()));
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer p) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(p));
        return G_SOURCE_REMOVE;
      },
      widget.release(), g_object_unref);
}

void GtkDesktop::set_title(std::string_view label, const std::string& title) {
  require_main_thread(*this, "set_title");
  if (auto* w = find(label)) gtk_window_set_title(w->window.get(), title.c_str());
}

void GtkDesktop::evaluate(std::string_view label, std::string script) {
  if (!is_main_thread()) {
    post([this, alive = std::weak_ptr<int>(alive_), label = std::string(label), script = std::move(script)]() mutable {
      if (!alive.expired()) evaluate(label, std::move(script));
    });
    return;
  }
  if (auto* w = find(label)) {
    webkit_web_view_evaluate_javascript(w->view.get(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

std::optional<Geometry> GtkDesktop::geometry(std::string_view label) const {
  require_main_thread(*this, "geometry");
  auto* w = find(label);
  if (!w) return std::nullopt;
  Geometry g;
  gtk_window_get_position(w->window.get(), &g.x, &g.y);
  gtk_window_get_size(w->window.get(), &g.width, &g.height);
  return g;
}

std::optional<Monitor> GtkDesktop::monitor_of(std::string_view label) const {
  require_main_thread(*this, "monitor_of");
  auto* w = find(label);
  if (!w) return std::nullopt;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w->window.get()));
  if (!surface) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Monitor{area.x, area.y, area.width, area.height, static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
}

void GtkDesktop::set_geometry(std::string_view label, Geometry g) {
  require_main_thread(*this, "set_geometry");
  auto* w = find(label);
  if (!w) return;
  gtk_window_move(w->window.get(), g.x, g.y);
  if (g.width > 0 && g.height > 0) gtk_window_resize(w->window.get(), g.width, g.height);
}

void GtkDesktop::set_fullscreen(std::string_view label, bool fullscreen) {
  require_main_thread(*this, "set_fullscreen");
  auto* w = find(label);
  if (!w) return;
  if (fullscreen) {
    gtk_window_fullscreen(w->window.get());
  } else {
    gtk_window_unfullscreen(w->window.get());
  }
}

bool GtkDesktop::is_fullscreen(std::string_view label) const {
  require_main_thread(*this, "is_fullscreen");
  auto* w = find(label);
  return w && w->fullscreen;
}

void GtkDesktop::start_drag(std::string_view label) {
  require_main_thread(*this, "start_drag");
  auto* w = find(label);
  if (!w || w->press.time == 0) return;
  gtk_window_begin_move_drag(w->window.get(), static_cast<gint>(w->press.button), w->press.x_root, w->press.y_root,
                             w->press.time);
}

void GtkDesktop::quit() {
  require_main_thread(*this, "quit");
  ending_ = true;
  if (loop_) g_main_loop_quit(loop_.get());
  // A dialog's own loop (the print dialog's) runs until it is answered, and would
  // hold the quit until then: every dialog answers as cancelled.
  cancel_open_dialogs();
}

int GtkDesktop::run(std::function<Result<void>()> on_ready) {
  main_thread_ = std::this_thread::get_id();
  if (!context_) {
    log::err_line("Ombri Vuro cannot start: no display could be opened.");
    return 1;
  }
  if (!start_error_.empty()) {
    log::err_line(start_error_);
    // Started from a menu, nobody reads standard error: the sentence is shown in a dialog too.
    show_start_error(start_error_);
    return 1;
  }
  loop_.reset(g_main_loop_new(nullptr, FALSE));
  exit_status_ = 0;
  ending_ = false;

  // No page loads before the service workers a past run left are gone.
  drop_service_workers(context_.get(), kDropWorkersMs,
                       [this, alive = std::weak_ptr<int>(alive_), fn = std::move(on_ready)](bool dropped) {
                         if (!alive.lock() || ending_) return;
                         if (!dropped) log::deck("going on with the service workers of the last run left in place");
                         Result<void> result = fn ? fn() : Result<void>{};
                         if (!result) {
                           log::err_line("Failed to setup app: " + result.message());
                           exit_status_ = 1;
                           quit();
                         }
                       });

  g_main_loop_run(loop_.get());
  ending_ = true;
  // Nor do the ones this run's pages registered outlive it.
  GMainLoopPtr dropping(g_main_loop_new(nullptr, FALSE));
  auto dropped = std::make_shared<bool>(false);
  drop_service_workers(context_.get(), kDropWorkersMs, [dropped, loop = dropping.get()](bool) {
    *dropped = true;
    g_main_loop_quit(loop);
  });
  if (!*dropped) g_main_loop_run(dropping.get());

  for (auto& [label, w] : windows_) record_state(*w);
  save_state();
  loop_.reset();
  return exit_status_;
}

void GtkDesktop::record_state(const NativeWindow& w) {
  if (!w.options.restore_state || w.label == kShareLabel) return;
  WindowState s = w.normal;
  s.maximized = w.maximized;
  s.fullscreen = w.fullscreen;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(w.window.get()));
  s.decorations = gtk_window_get_decorated(w.window.get());
  if (s.width > 0 && s.height > 0) state_.put(w.label, s);
}

void GtkDesktop::save_state() {
  if (auto saved = state_.save(); !saved) log::deck("could not save the window positions: " + saved.message());
}

void GtkDesktop::retire(NativeWindow& w, bool report) {
  if (w.retired) return;
  auto keep = w.shared_from_this();
  w.retired = true;
  w.bodies->drop_waiting();
  record_state(w);
  WindowSignals::disconnect(w);
  windows_.erase(w.label);
  save_state();
  const auto loop_ends = [this] { return loop_ && windows_.empty() && g_main_loop_is_running(loop_.get()); };
  // Built while the closing view still stands, so their web process never ends.
  if (report && w.options.keep_warm && !ending_ && !loop_ends()) {
    prepare(w.options, w.process_ended ? nullptr : w.view.get());
  }
  if (report && w.options.on_event) {
    auto on_event = w.options.on_event;
    on_event(w.label, WindowEvent::Destroyed);
  }
  if (loop_ends()) g_main_loop_quit(loop_.get());
}

void GtkDesktop::on_menu_item(NativeWindow& w, const std::string& id, const std::string& role) {
  if (role.empty()) {
    if (on_menu_) {
      auto on_menu = on_menu_;
      on_menu(id);
    }
    return;
  }
  static const std::map<std::string_view, const char*> kEditing = {
      {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
      {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
      {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  if (auto it = kEditing.find(role); it != kEditing.end()) {
    webkit_web_view_execute_editing_command(w.view.get(), it->second);
  } else if (role == "quit") {
    quit();
  } else if (role == "close") {
    close(w.label);
  } else if (role == "minimize") {
    gtk_window_iconify(w.window.get());
  } else if (role == "fullscreen") {
    set_fullscreen(w.label, !w.fullscreen);
  } else if (role == "about") {
    auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    gtk_show_about_dialog(w.window.get(), "program-name", text(about_.name), "version", text(about_.version),
                          "comments", text(about_.comments), "copyright", text(about_.copyright), "website",
                          text(about_.website), nullptr);
  }
}

}  // namespace vuro::desktop
