#include "window_support.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <system_error>

// Last: Xlib's macros (None, Status, Bool) must not reach the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace vuro::test {

// `done()` is checked before the deadline, so a condition that already holds returns true even
// with a zero timeout. The loop iterates without blocking so the deadline is rechecked after each
// pass.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // When nothing was ready to dispatch, sleeps 1 ms rather than spinning the CPU.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  // The predicate never holds, so this always runs to the deadline and the false result is
  // dropped.
  pump_until([] { return false; }, time);
}

void ShellOnDesktop::SetUp() {
  // A skip leaves `desktop` null, so `TearDown` closes no windows.
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  data_home = TempDir(stem_);
  data_dir = data_home.path();
  ASSERT_FALSE(data_dir.empty());
}

void ShellOnDesktop::TearDown() {
  // Windows are closed and the loop pumped while the shell still exists, so requests in flight
  // finish against live objects.
  if (desktop) {
    for (const auto& label : desktop->labels()) desktop->close(label);
    pump_for(settle_);
  }
  // The app goes before the desktop because `make_app` builds it on `*desktop`.
  app.reset();
  desktop.reset();
  // Replacing `data_home` only after both are gone keeps the folder alive while they may still
  // write to it.
  data_home = TempDir();
}

vuro::desktop::GtkDesktopOptions test_desktop_options(fs::path window_state_file, fs::path website_data_dir) {
  vuro::desktop::GtkDesktopOptions options;
  options.app_id = "io.ombri.vuro.test";
  options.window_state_file = std::move(window_state_file);
  options.website_data_dir = std::move(website_data_dir);
  // Empty paths leave the window state and website data unsaved.
  options.extension_dirs = {VURO_BUILD_EXTENSION_DIR};
  return options;
}

void ShellOnDesktop::make_desktop() { desktop = std::make_unique<vuro::desktop::GtkDesktop>(test_desktop_options()); }

app::AppOptions ShellOnDesktop::app_options(const std::string& vuro_origin, const std::string& decks_origin) const {
  app::AppOptions options;
  options.hosts = {*url::Url::parse(vuro_origin + "/"), *url::Url::parse(decks_origin + "/")};
  options.data_dir = data_dir;
  options.opener = [](const std::string&) -> Result<void> { return {}; };
  options.workers = 2;
  options.autostart = std::make_shared<MemoryAutostart>();
  return options;
}

void ShellOnDesktop::make_app(app::AppOptions options) {
  // `make_desktop` must have run first, since `*desktop` is dereferenced here.
  app = std::make_unique<app::App>(*desktop, std::move(options));
  app->register_builtin_schemes();
}

std::string uri_unescape(const std::string& text) {
  char* raw = g_uri_unescape_string(text.c_str(), nullptr);
  // A null result from GLib, for an invalid escape, yields an empty string.
  std::string out = raw ? raw : "";
  g_free(raw);
  return out;
}

std::optional<PageReport> page_report(const std::string& url, std::string_view prefix) {
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  std::string rest = url.substr(prefix.size());
  auto q = rest.find('?');
  PageReport report{rest.substr(0, q), std::nullopt};
  // Without "?", `substr(0, npos)` keeps the whole rest as the name and value stays empty.
  if (q != std::string::npos) report.value = uri_unescape(rest.substr(q + 1));
  return report;
}

void JsonReports::add(std::string name, nlohmann::json value) {
  std::lock_guard lock(mutex_);
  list_.emplace_back(std::move(name), std::move(value));
}

std::optional<nlohmann::json> JsonReports::find(const std::string& name, const Test& test, std::size_t after,
                                                std::size_t* at) const {
  std::lock_guard lock(mutex_);
  // Scanning from `after` lets a caller skip reports it has already seen. `at` is written only on
  // a hit.
  for (std::size_t i = after; i < list_.size(); ++i) {
    if (list_[i].first == name && (!test || test(list_[i].second))) {
      if (at) *at = i;
      return list_[i].second;
    }
  }
  return std::nullopt;
}

void JsonReports::clear() {
  std::lock_guard lock(mutex_);
  list_.clear();
}

std::string JsonReports::latest_text(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // Walks backwards so the newest report of that name wins.
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    if (it->first == name) return it->second.is_string() ? it->second.get<std::string>() : it->second.dump();
  }
  return {};
}

std::size_t JsonReports::count(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // An empty name matches every report.
  for (const auto& r : list_) n += (name.empty() || r.first == name) ? 1 : 0;
  return n;
}

std::size_t JsonReports::size() const {
  std::lock_guard lock(mutex_);
  return list_.size();
}

std::string JsonReports::dump() const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& [name, value] : list_) out += "  " + name + " " + value.dump() + "\n";
  return out;
}

void collect_sink_reports(vuro::desktop::GtkDesktop& desktop, JsonReports& reports) {
  desktop.register_scheme("sink", [&reports](vuro::desktop::SchemeRequest req,
                                             std::shared_ptr<vuro::desktop::SchemeResponder> responder) {
    if (auto report = page_report(req.url, "sink://report/")) {
      // Parsing with exceptions off turns invalid JSON into a discarded value instead of throwing.
      // A report with no "?" becomes JSON null.
      reports.add(report->name, nlohmann::json::parse(report->value.value_or("null"), nullptr, false));
    }
    // Every sink request gets 200 with an open CORS header, report or not, so a page's fetch never
    // fails. `reports` is captured by reference and must outlive the scheme.
    responder->respond({200, "text/plain", {{"Access-Control-Allow-Origin", "*"}}, "ok"});
  });
}

std::optional<nlohmann::json> wait_for_report(const JsonReports& reports, const std::string& name,
                                              const JsonReports::Test& test, std::size_t after,
                                              std::chrono::milliseconds timeout, std::size_t* at) {
  std::optional<nlohmann::json> found;
  // `found` is reassigned on each check, so it holds the last `find` result: the match, or none
  // after a timeout.
  pump_until([&] { return (found = reports.find(name, test, after, at)).has_value(); }, timeout);
  return found;
}

std::string silent_wav(unsigned millis) {
  // For example, 250 ms gives 8000 × 250 / 1000 = 2000 samples, and since each is one byte, the
  // RIFF size below is 36 + 2000 = 2036.
  const uint32_t rate = 8000, samples = rate * millis / 1000;
  std::string wav;
  auto text = [&](const char* four) { wav.append(four, 4); };
  // Writes least significant byte first, the little-endian order WAV requires.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xFF); };
  text("RIFF");
  u32(36 + samples);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate);  // bytes per second
  u16(1);     // block size
  u16(8);     // bits per sample
  text("data");
  u32(samples);
  // 0x80 is the midpoint of unsigned 8-bit samples.
  wav.append(samples, static_cast<char>(0x80));  // silence in unsigned 8-bit
  return wav;
}

bool on_path(const char* program) {
  gchar* found = g_find_program_in_path(program);
  g_free(found);
  return found != nullptr;
}

bool run_program(std::vector<std::string> args) {
  std::vector<gchar*> argv;
  // `argv` points into the strings in `args`, which is why `args` is taken by value and kept alive
  // across the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  bool spawned = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                              nullptr, &status, &error);
  if (error) g_error_free(error);
  // A spawn failure returns false before the wait status is examined, and a non-zero exit or a
  // signal also gives false.
  return spawned && g_spawn_check_wait_status(status, nullptr);
}

fs::path screenshot_dir() {
  const char* out = std::getenv("VURO_TEST_OUTPUT");
  // An empty `VURO_TEST_OUTPUT` counts as unset. Failure to create the folder is ignored.
  fs::path dir = out && *out ? fs::path(out) : fs::temp_directory_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

std::size_t colours_in(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!pixbuf) {
    if (error) g_error_free(error);
    // An unreadable file counts as zero colours.
    return 0;
  }
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  std::set<unsigned> seen;
  // Samples every 7th pixel in each direction and packs the first three channels as RGB, so alpha
  // is ignored.
  for (int y = 0; y < h; y += 7) {
    for (int x = 0; x < w; x += 7) {
      const guchar* p = pixels + y * stride + x * channels;
      seen.insert((unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2]);
    }
  }
  g_object_unref(pixbuf);
  return seen.size();
}

GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    // The loop does not stop at a match, so the last visible match in GTK's list is returned.
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  return found;
}

void walk_widgets(GtkWidget* root, const std::function<void(GtkWidget*)>& visit) {
  visit(root);
  // A submenu is not a container child of its menu item, so it is walked explicitly.
  if (GTK_IS_MENU_ITEM(root)) {
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root))) walk_widgets(sub, visit);
  }
  if (GTK_IS_CONTAINER(root)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* l = children; l; l = l->next) walk_widgets(GTK_WIDGET(l->data), visit);
    g_list_free(children);
  }
}

GtkMenuItem* menu_item_labelled(GtkWindow* window, const std::string& label) {
  GtkMenuItem* found = nullptr;
  walk_widgets(GTK_WIDGET(window), [&](GtkWidget* w) {
    if (!GTK_IS_MENU_ITEM(w)) return;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (text && label == text) found = GTK_MENU_ITEM(w);
  });
  return found;
}

namespace {

// The last X error code the handler saw while a test's call was guarded.
int g_x_error = 0;
// Xlib ignores the handler's return value; only the code is kept.
int record_x_error(Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}

}  // namespace

XConnection::XConnection() : display_(XOpenDisplay(nullptr)) {}

XConnection::~XConnection() { close(); }

void XConnection::close() {
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
}

int XConnection::x_error_of(const std::function<void()>& fn) {
  g_x_error = 0;
  auto previous = XSetErrorHandler(record_x_error);
  fn();
  // `XSync` makes the server process the requests and deliver their errors before the previous
  // handler returns, so asynchronous errors are not missed.
  XSync(display_, False);
  XSetErrorHandler(previous);
  return g_x_error;
}

bool XConnection::guarded(const std::function<bool()>& fn) {
  bool result = false;
  const int error = x_error_of([&] { result = fn(); });
  // Succeeds only when `fn` returned true and the server reported no error.
  return result && error == 0;
}

// Another client already holding the same grab makes XGrabKey report BadAccess, which is returned
// here.
int XConnection::grab_ctrl_alt(unsigned long keysym) {
  return x_error_of([&] {
    XGrabKey(display_, XKeysymToKeycode(display_, keysym), ControlMask | Mod1Mask, DefaultRootWindow(display_),
             False, GrabModeAsync, GrabModeAsync);
  });
}

}  // namespace vuro::test
