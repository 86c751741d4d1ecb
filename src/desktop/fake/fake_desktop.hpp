#pragma once
// An in-memory desktop for headless tests: windows are records, every call is
// logged, posted work runs when the test drains the queue.

#include <deque>
#include <map>
#include <mutex>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "desktop/desktop.hpp"

namespace vuro::desktop {

// What the fake knows of one window.
struct FakeWindow {
  WindowOptions options;
  std::string url;
  std::vector<std::string> history;  // every URL navigated to, first page included
  std::vector<std::string> scripts;  // every evaluated script, in order
  std::string title;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  bool fullscreen = false;
  bool was_prepared = false;  // taken from a window prepare_window built
  uint64_t page = 0;          // its document, numbered across the desktop: a new one with each load
  Geometry geometry;
};

class FakeDesktop final : public Desktop {
 public:
  FakeDesktop();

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
  void print(std::string_view label, PrintDone done) override;
  void quit() override;
  int run(std::function<Result<void>()> on_ready) override;

  // A navigation a person's click started.
  static NavigationStarter persons_click() {
    NavigationStarter starter;
    starter.person = true;
    return starter;
  }

  // Test controls.
  // Runs posted work until the queue is empty; returns how many ran.
  int drain();
  // Waits up to timeout_ms for posted work, then drains; true when something ran.
  bool drain_for(int timeout_ms);
  // The window record, or nullptr.
  FakeWindow* window(std::string_view label);
  // Simulates a page load in the window: runs on_navigation, then the page-load hook
  // (Started), on_page_replaced when the load ends with a page, and the hook again with
  // `ending` (Finished, or Unreachable for a server that gave no answer). The
  // navigation is a person's unless `starter` says otherwise.
  // Returns false when the navigation handler refused.
  bool load(std::string_view label, const std::string& url, LoadEvent ending = LoadEvent::Finished,
            const NavigationStarter& starter = persons_click());
  // A person's click on a link asking for a new window or tab (the middle button,
  // Ctrl or Shift) in a page at `page` (the request's Referer; "" sends none).
  static NavigationStarter persons_new_window_click(std::string page) {
    NavigationStarter starter = persons_click();
    starter.new_window = true;
    starter.referrer = std::move(page);
    return starter;
  }
  // Simulates an ask for a new window at url in the window, as the engine makes
  // it: runs on_new_window and loads nothing. False when the window has no handler.
  bool ask_new_window(std::string_view label, const std::string& url, const NavigationStarter& starter);
  // Simulates the user closing the window.
  void user_close(std::string_view label);
  // Sends a scheme request as the window's web view would; the answer arrives in the returned future value.
  std::shared_ptr<struct FakeResponse> request(const std::string& scheme, SchemeRequest request);
  // Makes a command call as a frame's function would, with `body`, from the page
  // the window shows now; the answer arrives as a scheme answer: 200 with JSON or
  // bytes (by content type), 400 with the sentence.
  std::shared_ptr<struct FakeResponse> call(CommandCall call, std::string body);
  // Makes the next create_window fail with this sentence.
  void fail_next_create(std::string sentence);

  bool quit_called = false;
  std::vector<std::string> drags;       // labels start_drag was called for
  std::vector<std::string> prints;      // labels print was called for, with the page each showed
  Result<PrintEnd> print_end = PrintEnd::Printed;  // how every print of a window ends, at once
  std::vector<MenuItem> menu;
  std::function<void(const std::string&)> menu_handler;
  Monitor monitor{0, 0, 1920, 1080, 1.0};
  std::map<std::string, SchemeHandler> schemes;
  CommandHandler command_handler;
  std::vector<OriginKey> origin_keys;  // every set_origin_key, in order
  // Prepared windows not yet taken, by label: by prepare_window, or as a keep_warm window closed.
  std::map<std::string, WindowOptions, std::less<>> prepared;
  int prepare_calls = 0;  // prepared windows built

 private:
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::condition_variable cv_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  // The thread that built the fake or last ran its loop: its [main] methods
  // end the test program when called from any other.
  std::atomic<std::thread::id> main_;
  std::optional<std::string> fail_next_;
  uint64_t pages_ = 0;  // documents shown so far, in every window
};

// A scheme answer captured by FakeDesktop::request.
struct FakeResponse {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SchemeResponse> response;
  int answers = 0;
  bool dropped = false;  // a command call let go of unanswered (its page had gone)
  // Waits up to timeout_ms (draining the fake's main queue meanwhile) for the
  // answer; none at once when the call was let go of unanswered.
  std::optional<SchemeResponse> wait(FakeDesktop& desktop, int timeout_ms = 5000);
};

}  // namespace vuro::desktop
