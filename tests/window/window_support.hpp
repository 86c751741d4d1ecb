#pragma once
// What the in-process window tests share: running the GTK main loop until
// something happens, the reports pages send, a throw-away data folder, a shell
// on the real desktop, screenshots, finding a top-level window, and an X
// connection of the test's own. No Xlib header here: its macros (None, Status,
// Bool) would reach the headers the tests include after this one.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/gtk/gtk_desktop.hpp"
#include "app/app.hpp"
#include "support/memory_autostart.hpp"
#include "support/temp_dir.hpp"

struct _XDisplay;

namespace vuro::test {

// How long a page may take: every page load starts a web process.
inline constexpr std::chrono::milliseconds kPageWait{30000};

// Runs the default main context until done() holds or the time is up; false when it never held.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPageWait);

// Runs the default main context for that long.
void pump_for(std::chrono::milliseconds time);

// A desktop for tests ("io.ombri.vuro.test") loading the build's page extension,
// keeping only what it is given on disk.
[[nodiscard]] vuro::desktop::GtkDesktopOptions test_desktop_options(std::filesystem::path window_state_file = {},
                                                                   std::filesystem::path website_data_dir = {});

// A shell (GtkDesktop + App) on the real desktop in a temporary data folder.
// Without a display the test skips: a fixture's own SetUp calls this one first
// and returns when IsSkipped() or HasFatalFailure().
class ShellOnDesktop : public ::testing::Test {
 protected:
  // stem names the data folder; settle is how long the main loop runs after
  // the windows are closed, so that requests still in flight finish.
  ShellOnDesktop(std::string stem, std::chrono::milliseconds settle) : stem_(std::move(stem)), settle_(settle) {}

  void SetUp() override;
  // Closes every window, lets them settle, drops the shell and the desktop, removes the data folder.
  void TearDown() override;

  // Builds the desktop (no saved window state, no icons).
  void make_desktop();
  // The options the tests start from: the two hosts (origins), the data folder,
  // an opener that opens nothing, two workers and launch at login in memory.
  [[nodiscard]] app::AppOptions app_options(const std::string& vuro_origin, const std::string& decks_origin) const;
  // Builds the shell on the desktop with options and registers the built-in schemes.
  void make_app(app::AppOptions options);

  // Declared before the shell so the folder goes after it.
  TempDir data_home;
  std::filesystem::path data_dir;
  std::unique_ptr<vuro::desktop::GtkDesktop> desktop;
  std::unique_ptr<app::App> app;

 private:
  std::string stem_;
  std::chrono::milliseconds settle_;
};

// text percent-decoded (as a page's encodeURIComponent wrote it).
[[nodiscard]] std::string uri_unescape(const std::string& text);

// A report a page sends as a request for <prefix>NAME?VALUE.
struct PageReport {
  std::string name;
  std::optional<std::string> value;  // percent-decoded; none without "?"
};
// The report url carries; none when url does not start with prefix.
[[nodiscard]] std::optional<PageReport> page_report(const std::string& url, std::string_view prefix);

// Reports of JSON values in the order they came; any thread may add one.
class JsonReports {
 public:
  using Test = std::function<bool(const nlohmann::json&)>;

  void add(std::string name, nlohmann::json value);
  void clear();
  // The first report named name at index `after` or later that passes test (any
  // such report when test is empty); `at` receives its index.
  [[nodiscard]] std::optional<nlohmann::json> find(const std::string& name, const Test& test = nullptr,
                                                   std::size_t after = 0, std::size_t* at = nullptr) const;
  // The latest report named name as text: a JSON string's own text, any other value in JSON; empty
  // when there is none.
  [[nodiscard]] std::string latest_text(const std::string& name) const;
  // How many reports are named name; all of them when name is empty.
  [[nodiscard]] std::size_t count(const std::string& name = "") const;
  [[nodiscard]] std::size_t size() const;
  // One line "  NAME VALUE" a report.
  [[nodiscard]] std::string dump() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> list_;
};

// Registers the scheme "sink" on desktop: pages report with a request for
// sink://report/NAME?JSON (percent-encoded), which lands in reports.
void collect_sink_reports(vuro::desktop::GtkDesktop& desktop, JsonReports& reports);

// Runs the main loop until reports.find(name, test, after, at) finds one; none when the time is up.
[[nodiscard]] std::optional<nlohmann::json> wait_for_report(const JsonReports& reports, const std::string& name,
                                                            const JsonReports::Test& test = nullptr,
                                                            std::size_t after = 0,
                                                            std::chrono::milliseconds timeout = kPageWait,
                                                            std::size_t* at = nullptr);

// A WAV file of `millis` ms of silence (8 kHz, 8-bit mono PCM): media every
// engine build can play.
[[nodiscard]] std::string silent_wav(unsigned millis);

// True when program is found on $PATH.
[[nodiscard]] bool on_path(const char* program);

// Runs an outside program (argument vector, no shell); true when it exits 0.
bool run_program(std::vector<std::string> args);

// Where screenshots go: $VURO_TEST_OUTPUT, else the temporary folder.
[[nodiscard]] std::filesystem::path screenshot_dir();

// How many distinct colours a coarse grid of the image holds (a blank screen has one).
[[nodiscard]] std::size_t colours_in(const std::filesystem::path& png);

// The visible top-level window with that title (the last one listed), or null.
[[nodiscard]] GtkWindow* toplevel_titled(const std::string& title);

// Every widget under root, depth first, submenus included.
void walk_widgets(GtkWidget* root, const std::function<void(GtkWidget*)>& visit);

// The menu item of the window's menus with that label, or null.
[[nodiscard]] GtkMenuItem* menu_item_labelled(GtkWindow* window, const std::string& label);

// A connection of the test's own to the X server ($DISPLAY), as another
// application's would be.
class XConnection {
 public:
  XConnection();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  [[nodiscard]] bool ok() const { return display_ != nullptr; }
  [[nodiscard]] _XDisplay* display() const { return display_; }

  // Runs fn with X errors caught; false when fn failed or the server reported an error.
  bool guarded(const std::function<bool()>& fn);
  // Grabs Ctrl+Alt+<keysym> on the root window; the X error code (0: grabbed).
  int grab_ctrl_alt(unsigned long keysym);
  // Closes the connection, which releases every grab it held.
  void close();

 private:
  // Runs fn and waits for the server's answer; the X error it reported (0: none).
  int x_error_of(const std::function<void()>& fn);

  _XDisplay* display_;
};

}  // namespace vuro::test
