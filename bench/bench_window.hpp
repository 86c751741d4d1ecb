#pragma once
// What the window benchmarks share: a loopback deck host serving a
// cross-origin isolated dashboard page (COOP + COEP give performance.now() a
// fine step), and the main window's web view with a message handler through
// which that page sends its results.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "desktop/gtk/gtk_desktop.hpp"
#include "os/result.hpp"

namespace vuro::bench {

// The PSS in KiB of process pid, and of every process below it (not pid itself).
[[nodiscard]] long pss_kib(long pid);
[[nodiscard]] long descendants_pss_kib(long pid);

// Runs the default main context until done() or timeout, sleeping briefly
// whenever it has nothing to do.
void pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// Whether any top-level window is on screen.
[[nodiscard]] bool window_mapped();

// The first web view of any top-level window, or null.
[[nodiscard]] WebKitWebView* any_web_view();

// Registers a script message handler with reply named `name` in the main window's
// view, calling `on_message` with `data`. Call once the window exists.
[[nodiscard]] Result<void> listen_to_page(const char* name, GCallback on_message, gpointer data);

// The text of a script message (empty when it has none).
[[nodiscard]] std::string message_text(JSCValue* message);

// Answers a script message with text, or with null when text is null.
void reply_with(WebKitScriptMessageReply* reply, JSCValue* message, const char* text);

// The page's results, taken once: the first call parses text and hands it to
// print (a complaint naming program when it is not a JSON object) and ends the
// main loop; later calls do nothing.
void take_results(bool& finished, const std::string& text, const char* program,
                  const std::function<void(const nlohmann::json&)>& print, desktop::GtkDesktop& desktop);

// The options of an App whose deck host (and published-decks host) is `deck`,
// keeping its data in data_dir and handing nothing to the system.
[[nodiscard]] app::AppOptions app_options(const std::string& deck, const std::filesystem::path& data_dir);

// Ends the main loop after `seconds` with a complaint naming program; the
// source to remove once the results are in.
[[nodiscard]] guint quit_after(desktop::GtkDesktop& desktop, guint seconds, const char* program);

// What a window benchmark's message handler uses and leaves: the desktop whose
// main loop its results end, whether they are in, and the exit status.
struct PageRun {
  desktop::GtkDesktop* desktop = nullptr;
  std::filesystem::path extension_dir;  // the page extension's folder (empty: the build's)
  int status = 1;
  bool finished = false;
  std::map<std::string, std::string> pages;  // more pages the deck host serves, by path
};

// The body every window benchmark shares: a fresh data folder (filled by seed,
// when given), the deck host serving page, an App on them, and the main loop
// until the page's results are in or `seconds` pass. ready runs after the App's
// setup, before the handler `vuroBench` (on_message with data) goes in. The
// folder goes at the end; the exit status.
[[nodiscard]] int run_page_bench(const char* program, std::string page, guint seconds, PageRun& run,
                                 GCallback on_message, gpointer data,
                                 const std::function<void(const std::filesystem::path&)>& seed = {},
                                 const std::function<void(app::App&)>& ready = {});

// A benchmark's desktop ("io.ombri.vuro.bench"), nothing on disk, loading the
// page extensions in extension_dir (empty: the program's, from the build folder).
[[nodiscard]] desktop::GtkDesktopOptions bench_desktop_options(const std::filesystem::path& extension_dir = {});

// A loopback deck host on the main loop: /api/health answers, /app/ is the page,
// and each of `more` is served at its path.
class DeckHost {
 public:
  explicit DeckHost(std::string page, std::map<std::string, std::string> more = {})
      : page_(std::move(page)), more_(std::move(more)) {}
  ~DeckHost();
  DeckHost(const DeckHost&) = delete;
  DeckHost& operator=(const DeckHost&) = delete;

  // Listens on a free port; the host's origin with a trailing "/".
  [[nodiscard]] Result<std::string> start();

 private:
  static void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data);
  std::string page_;
  std::map<std::string, std::string> more_;
  SoupServer* server_ = nullptr;
};

}  // namespace vuro::bench
