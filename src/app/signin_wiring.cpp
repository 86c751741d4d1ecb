// The desktop sign-in and the program's links, wired to the App: the sign-in's
// outward steps go through the main thread, and links come from the first
// start's arguments and from later starts.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "app/command_line.hpp"
#include "os/log.hpp"
#include "signin/deep_link.hpp"
#include "signin/handshake.hpp"
#include "signin/registration.hpp"
#include "signin/signin.hpp"

namespace vuro::app {
namespace {

// The sign-in's steps outside itself: the event through the change notice, the
// rest on the main thread through the gate, so only while the App lives.
class MainThreadEffects final : public signin::Effects {
 public:
  explicit MainThreadEffects(App& app) : app_(&app), gate_(app.main_gate()), changes_(app.changes()) {}

  void emit(std::string payload_json) override { changes_->emit("signin", std::move(payload_json)); }
  void open_browser(std::string url) override {
    gate_->post(
        [app = app_, url = std::move(url)]() mutable { app->open_external({{}, shell::Asker::Program}, std::move(url)); });
  }
  void show_main_and_load(std::string url) override {
    gate_->post([app = app_, url = std::move(url)] { signin::show_main_and_load(*app, url); });
  }
  void after(std::chrono::milliseconds delay, std::function<void()> tick) override {
    gate_->post([app = app_, delay, tick = std::move(tick)]() mutable { (void)app->tasks().after(delay, std::move(tick)); });
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

 private:
  App* app_;
  std::shared_ptr<os::MainGate> gate_;
  std::shared_ptr<os::ChangeSink> changes_;
};

}  // namespace

std::function<Result<void>()> user_link_registration() {
  return []() -> Result<void> {
    auto registration = signin::user_registration();
    if (!registration) return registration.error();
    return signin::register_scheme(*registration);
  };
}

std::shared_ptr<signin::SignIn> App::make_sign_in() {
  return std::make_shared<signin::SignIn>(options_.hosts, shared_http(), std::make_shared<MainThreadEffects>(*this),
                                          signin::device_label(signin::local_host_name()));
}

void App::setup_links() {
  if (options_.register_links) {
    // xdg-mime is a script that reads and writes the user's desktop files: off the main thread.
    tasks_->spawn([registration = options_.register_links] {
      if (auto registered = registration(); !registered) {
        log::deck("could not register ombri-deck:// (" + registered.error().log_text() + ")");
      }
    });
  }
  take_links(options_.args);
}

void App::take_links(const std::vector<std::string>& args) {
  auto links = signin::links_in_args(args);
  if (!links.empty()) {
    signin::on_link_payload(*this, signin::link_payload(links));
  } else if (auto ignored = ignored_arguments(args)) {
    log::deck(*ignored);
  }
}

}  // namespace vuro::app
