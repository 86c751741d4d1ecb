// The desktop sign-in and the program's links, wired to the App: the sign-in's
// outward steps go through the main thread, and links come from the first
// start's arguments and from later starts.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/app.hpp"
#include "os/log.hpp"
#include "signin/deep_link.hpp"
#include "signin/handshake.hpp"
#include "signin/registration.hpp"
#include "signin/signin.hpp"

namespace vuro::app {
namespace {

// to_main hands work the App itself (it is the only offline::Services there is).
App& as_app(offline::Services& services) { return static_cast<App&>(services); }

// The sign-in's steps outside itself, each on the main thread while the App lives.
class MainThreadEffects final : public signin::Effects {
 public:
  explicit MainThreadEffects(offline::ToMain to_main) : to_main_(std::move(to_main)) {}

  void emit(std::string payload_json) override {
    to_main_([payload = std::move(payload_json)](offline::Services& app) mutable {
      app.emit_to_main("signin", std::move(payload));
    });
  }
  void open_browser(std::string url) override {
    to_main_([url = std::move(url)](offline::Services& app) { (void)as_app(app).open_external(url); });
  }
  void show_main_and_load(std::string url) override {
    to_main_([url = std::move(url)](offline::Services& app) { signin::show_main_and_load(as_app(app), url); });
  }
  void after(std::chrono::milliseconds delay, std::function<void()> tick) override {
    to_main_([delay, tick = std::move(tick)](offline::Services& app) mutable {
      (void)as_app(app).tasks().after(delay, std::move(tick));
    });
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

 private:
  offline::ToMain to_main_;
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
  return std::make_shared<signin::SignIn>(options_.hosts, shared_http(), std::make_shared<MainThreadEffects>(to_main()),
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
  if (!links.empty()) signin::on_link_payload(*this, signin::link_payload(links));
}

}  // namespace vuro::app
