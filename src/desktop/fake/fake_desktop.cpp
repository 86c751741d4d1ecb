/*
 * Implements an in-memory desktop for tests. Windows live as records in a map keyed by label, and
 * most methods first check that they run on the main thread, then read or edit those records. Work
 * posted from other threads waits in a mutex-guarded queue until drain, drain_for, run or
 * FakeResponse::wait runs it on the calling thread. Page loads, new-window asks, scheme requests
 * and command calls are driven by the test and pass through the handlers the code under test
 * registered. Answers are captured in a shared FakeResponse. Each shown document gets a number
 * from pages_, which lets a command call tell whether its page still stands.
 */
#include "desktop/fake/fake_desktop.hpp"

#include <chrono>

namespace vuro::desktop {

// The constructing thread counts as main until run adopts its own thread.
FakeDesktop::FakeDesktop() : main_(std::this_thread::get_id()) {}

void FakeDesktop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  // The lock is released before notifying, so a thread woken in drain_for can take it at once.
  cv_.notify_all();
}

bool FakeDesktop::is_main_thread() const { return std::this_thread::get_id() == main_; }

void FakeDesktop::register_scheme(const std::string& name, SchemeHandler handler) {
  require_main_thread(*this, "register_scheme");
  schemes[name] = std::move(handler);
}

void FakeDesktop::set_command_handler(CommandHandler handler) {
  require_main_thread(*this, "set_command_handler");
  command_handler = std::move(handler);
}

void FakeDesktop::set_menu(std::vector<MenuItem> items, std::function<void(const std::string&)> on_item) {
  require_main_thread(*this, "set_menu");
  menu = std::move(items);
  menu_handler = std::move(on_item);
}

namespace {
// Searches depth-first through nested children and returns the first match in menu order, or
// nullptr, so an unknown id leaves the menu unchanged.
MenuItem* find_item(std::vector<MenuItem>& items, const std::string& id) {
  for (auto& item : items) {
    if (item.id == id) return &item;
    if (auto* found = find_item(item.children, id)) return found;
  }
  return nullptr;
}
}  // namespace

void FakeDesktop::update_menu_item(const std::string& id, const std::string& label, bool enabled) {
  require_main_thread(*this, "update_menu_item");
  if (auto* item = find_item(menu, id)) {
    item->label = label;
    item->enabled = enabled;
  }
}

void FakeDesktop::set_origin_key(OriginKey key) {
  require_main_thread(*this, "set_origin_key");
  origin_keys.push_back(std::move(key));
}

Result<void> FakeDesktop::create_window(WindowOptions options) {
  require_main_thread(*this, "create_window");
  // A failure armed by fail_next_create is used up by this one call, before the duplicate-label
  // check, and no window is made.
  if (fail_next_) {
    auto sentence = *fail_next_;
    fail_next_.reset();
    return fail(sentence);
  }
  // Labels are unique: a live label is refused rather than replaced.
  if (windows_.count(options.label)) return fail("a window labelled " + options.label + " already exists");
  FakeWindow w;
  // Taking the window removes its prepared entry, so a later keep_warm close can prepare it again;
  // was_prepared records whether one was there.
  w.was_prepared = prepared.erase(options.label) > 0;
  w.url = options.url;
  w.history.push_back(options.url);
  w.title = options.title;
  w.focused = options.focus;
  // Every new window is placed at the origin with the requested size.
  w.geometry = {0, 0, options.width, options.height};
  // Each window starts with a fresh document number, so the first window created gets 1.
  w.page = ++pages_;
  // The label is copied first because options is moved into the record, and the map key is still
  // needed after the move.
  std::string label = options.label;
  w.options = std::move(options);
  windows_.emplace(label, std::move(w));
  return {};
}

void FakeDesktop::prepare_window(WindowOptions options) {
  require_main_thread(*this, "prepare_window");
  // Nothing is built for a label that is already open or already prepared, so prepare_calls counts
  // only real builds.
  if (windows_.count(options.label) || prepared.count(options.label)) return;
  ++prepare_calls;
  std::string label = options.label;
  prepared.emplace(std::move(label), std::move(options));
}

bool FakeDesktop::has_window(std::string_view label) const {
  require_main_thread(*this, "has_window");
  return windows_.count(label) > 0;
}

std::vector<std::string> FakeDesktop::labels() const {
  require_main_thread(*this, "labels");
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

std::optional<std::string> FakeDesktop::url(std::string_view label) const {
  require_main_thread(*this, "url");
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.url;
}

bool FakeDesktop::is_focused(std::string_view label) const {
  require_main_thread(*this, "is_focused");
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.focused;
}

// Unlike the public queries, this does not check the thread. The pointer dies when the window
// closes.
FakeWindow* FakeDesktop::window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// Records the URL and a history entry but, unlike load, runs no hooks and keeps the document
// number.
void FakeDesktop::navigate(std::string_view label, const std::string& url) {
  require_main_thread(*this, "navigate");
  if (auto* w = window(label)) {
    w->url = url;
    w->history.push_back(url);
  }
}

void FakeDesktop::show(std::string_view label) {
  require_main_thread(*this, "show");
  if (auto* w = window(label)) w->visible = true;
}
void FakeDesktop::unminimize(std::string_view label) {
  require_main_thread(*this, "unminimize");
  if (auto* w = window(label)) w->minimized = false;
}
void FakeDesktop::focus(std::string_view label) {
  require_main_thread(*this, "focus");
  // Focus is exclusive: every other window loses it, and an unknown label leaves no window
  // focused.
  for (auto& [name, w] : windows_) w.focused = (name == label);
}
void FakeDesktop::close(std::string_view label) {
  require_main_thread(*this, "close");
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The callback, name and options are taken out before erase, because the record and its key die
  // with it.
  auto on_event = it->second.options.on_event;
  std::string name = it->first;
  auto options = std::move(it->second.options);
  windows_.erase(it);
  // A keep_warm window goes back to the prepared set with its URL cleared, unless quit was called
  // or a prepared entry already exists under that label.
  if (options.keep_warm && !quit_called && prepared.count(name) == 0) {
    ++prepare_calls;
    options.url.clear();
    prepared.emplace(name, std::move(options));
  }
  // Destroyed is reported last, once the window is gone and perhaps re-prepared, so a handler that
  // calls has_window sees it closed.
  if (on_event) on_event(name, WindowEvent::Destroyed);
}
void FakeDesktop::user_close(std::string_view label) { close(label); }

void FakeDesktop::set_title(std::string_view label, const std::string& title) {
  require_main_thread(*this, "set_title");
  if (auto* w = window(label)) w->title = title;
}

void FakeDesktop::evaluate(std::string_view label, std::string script) {
  // The label is copied because the string_view may not outlive posted work.
  std::string name(label);
  auto apply = [this, name, script = std::move(script)]() mutable {
    if (auto* w = window(name)) w->scripts.push_back(std::move(script));
  };
  // Off the main thread the script is recorded only when the queue drains; if the window has
  // closed by then, the script is dropped.
  if (is_main_thread()) {
    apply();
  } else {
    post(std::move(apply));
  }
}

std::optional<Geometry> FakeDesktop::geometry(std::string_view label) const {
  require_main_thread(*this, "geometry");
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.geometry;
}
std::optional<Monitor> FakeDesktop::monitor_of(std::string_view label) const {
  require_main_thread(*this, "monitor_of");
  // Every open window reports the one configured monitor.
  if (!has_window(label)) return std::nullopt;
  return monitor;
}
void FakeDesktop::set_geometry(std::string_view label, Geometry g) {
  require_main_thread(*this, "set_geometry");
  if (auto* w = window(label)) w->geometry = g;
}
void FakeDesktop::set_fullscreen(std::string_view label, bool fullscreen) {
  require_main_thread(*this, "set_fullscreen");
  if (auto* w = window(label)) w->fullscreen = fullscreen;
}
bool FakeDesktop::is_fullscreen(std::string_view label) const {
  require_main_thread(*this, "is_fullscreen");
  auto it = windows_.find(label);
  return it != windows_.end() && it->second.fullscreen;
}
void FakeDesktop::start_drag(std::string_view label) {
  require_main_thread(*this, "start_drag");
  if (has_window(label)) drags.emplace_back(label);
}
void FakeDesktop::print(std::string_view label, PrintDone done) {
  require_main_thread(*this, "print");
  auto* w = window(label);
  // A missing window gets done at once with a failure; otherwise the label and URL are logged and
  // done gets print_end before print returns.
  if (!w) return done(fail("The window to print from is gone."));
  prints.push_back(std::string(label) + " " + w->url);
  done(print_end);
}

void FakeDesktop::quit() {
  require_main_thread(*this, "quit");
  quit_called = true;
}

int FakeDesktop::run(std::function<Result<void>()> on_ready) {
  // Adopts the calling thread as main, runs on_ready, then drains posted work once; the exit code
  // is 0 only when on_ready succeeded.
  main_ = std::this_thread::get_id();
  auto ready = on_ready();
  drain();
  return ready.ok() ? 0 : 1;
}

// Each function is popped under the lock but run outside it, so posted work may post more, and
// that work runs in the same drain because the loop checks the queue again.
int FakeDesktop::drain() {
  int ran = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return ran;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++ran;
  }
}

bool FakeDesktop::drain_for(int timeout_ms) {
  {
    std::unique_lock lock(mu_);
    // The predicate returns at once when work is already queued and ignores spurious wakeups;
    // after a timeout the drain still runs.
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !queue_.empty(); });
  }
  return drain() > 0;
}

bool FakeDesktop::load(std::string_view label, const std::string& url, LoadEvent ending,
                       const NavigationStarter& starter) {
  auto* w = window(label);
  if (!w) return false;
  // The handler is copied because it may close the window, which would destroy the options it
  // lives in.
  auto nav = w->options.on_navigation;
  // As the engine does, the ask carries the address the page it leaves was loaded at.
  NavigationStarter asked = starter;
  if (asked.top_document.empty()) asked.top_document = w->url;
  // A refusal leaves the window untouched: no URL, history or hook changes.
  if (nav && !nav(url, asked)) return false;
  // The record is looked up again because the navigation handler may have closed the window.
  w = window(label);
  if (!w) return false;
  w->url = url;
  w->history.push_back(url);
  // The hooks and the label are copied so they survive a hook that closes the window.
  auto hook = w->options.on_page_load;
  std::string name(label);
  auto replaced = w->options.on_page_replaced;
  if (hook) hook(name, url, LoadEvent::Started);
  // The old page's calls go with it (hooks may have closed the window meanwhile).
  if (auto* shown = window(name); shown && ending == LoadEvent::Finished) shown->page = ++pages_;
  // An Unreachable ending changes the URL but keeps the document number and skips
  // on_page_replaced.
  if (ending == LoadEvent::Finished && replaced && has_window(name)) replaced(name);
  if (hook && has_window(name)) hook(name, url, ending);
  return true;
}

// Only the handler runs; the URL and history are left alone, and the result says only whether a
// handler existed, not what it decided.
bool FakeDesktop::ask_new_window(std::string_view label, const std::string& url, const NavigationStarter& starter) {
  auto* w = window(label);
  if (!w || !w->options.on_new_window) return false;
  auto handler = w->options.on_new_window;
  NavigationStarter asked = starter;
  if (asked.top_document.empty()) asked.top_document = w->url;
  handler(url, asked);
  return true;
}

void FakeDesktop::fail_next_create(std::string sentence) { fail_next_ = std::move(sentence); }

namespace {
class FakeResponder final : public SchemeResponder {
 public:
  explicit FakeResponder(std::shared_ptr<FakeResponse> out) : out_(std::move(out)) {}
  // Only the first response is kept; later ones just raise answers, so a test can spot a double
  // answer.
  void respond(SchemeResponse response) override {
    {
      std::lock_guard lock(out_->mu);
      ++out_->answers;
      if (!out_->response) out_->response = std::move(response);
    }
    out_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeResponse> out_;
};
}  // namespace

// An unknown scheme is answered with 404 at once, without reaching any handler.
std::shared_ptr<FakeResponse> FakeDesktop::request(const std::string& scheme, SchemeRequest req) {
  auto out = std::make_shared<FakeResponse>();
  auto it = schemes.find(scheme);
  if (it == schemes.end()) {
    out->response = SchemeResponse{404, "text/plain", {}, "no such scheme"};
    return out;
  }
  // A request naming an open window with no page URL gets that window's current URL.
  if (auto* w = window(req.label); w && req.page_url.empty()) req.page_url = w->url;
  // The responder shares out with the returned value, so the handler may answer later, from any
  // thread.
  it->second(std::move(req), std::make_shared<FakeResponder>(out));
  return out;
}

namespace {
// A command answer in the shape of a scheme answer: 200 with JSON or bytes, 400 with the sentence.
class FakeCommandResponder final : public CommandResponder {
 public:
  explicit FakeCommandResponder(std::shared_ptr<FakeResponse> out) : out_(std::move(out)) {}
  // When the last owner lets go of the responder with no answer given, dropped is set so wait
  // returns nullopt at once instead of timing out.
  ~FakeCommandResponder() override {
    {
      std::lock_guard lock(out_->mu);
      if (out_->answers == 0) out_->dropped = true;
    }
    out_->cv.notify_all();
  }
  void json(std::string text) override { answer({200, "application/json", {}, std::move(text)}); }
  void bytes(std::string data) override { answer({200, "application/octet-stream", {}, std::move(data)}); }
  void error(std::string sentence) override { answer({400, "text/plain", {}, std::move(sentence)}); }

 private:
  // Reusing FakeResponder keeps the first answer and the answer count for commands too.
  void answer(SchemeResponse response) { FakeResponder(out_).respond(std::move(response)); }
  std::shared_ptr<FakeResponse> out_;
};
}  // namespace

std::shared_ptr<FakeResponse> FakeDesktop::call(CommandCall call, std::string body) {
  auto out = std::make_shared<FakeResponse>();
  // Without a command handler the call gets a 404 at once.
  if (!command_handler) {
    out->response = SchemeResponse{404, "text/plain", {}, "nothing takes commands"};
    return out;
  }
  // If the window is not open, page_url and page_stands stay as the caller set them.
  if (auto* w = window(call.label)) {
    if (call.page_url.empty()) call.page_url = w->url;
    // Captures the document number shown now: a call made on page 3 reports false once a finished
    // load moves the window to page 4, or once the window closes.
    call.page_stands = [this, label = call.label, page = w->page] {
      auto* shown = window(label);
      return shown && shown->page == page;
    };
  }
  call.body_size = body.size();
  // The lambda owns the body, so read_body still works after call returns and hands back a copy
  // each time.
  call.read_body = [body = os::Bytes(std::move(body))]() -> std::optional<os::Bytes> { return body; };
  command_handler(std::move(call), std::make_shared<FakeCommandResponder>(out));
  return out;
}

std::optional<SchemeResponse> FakeResponse::wait(FakeDesktop& desktop, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Each round first drains the main queue on this thread, since handlers may answer through
    // posted work; a response is checked before dropped, and rounds wait at most 5 ms.
    desktop.drain();
    {
      std::unique_lock lock(mu);
      if (response) return response;
      if (dropped || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
}

}  // namespace vuro::desktop
