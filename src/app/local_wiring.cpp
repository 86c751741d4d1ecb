#include "app/local_wiring.hpp"

#include <mutex>
#include <utility>

#include "os/process.hpp"
#include "url/url.hpp"

namespace vuro::app {
namespace {

class LocalServices final : public local::Services {
 public:
  explicit LocalServices(App& app) : app_(app), gate_(app.main_gate()), changes_(app.changes()) {}

  std::shared_ptr<os::ChangeSink> changes() const override { return changes_; }
  void allow_port(uint16_t port) override {
    on_main([port](App& app) { app.local_ports().allow(port); });
  }
  void remove_port(uint16_t port) override {
    on_main([port](App& app) { app.local_ports().remove(port); });
  }
  void open_vuro_window(const std::string& address) override {
    auto parsed = url::Url::parse(address);
    if (!parsed) return;
    on_main([target = *parsed](App& app) { app.open_vuro_window(target); });
  }
  void prepare_vuro_window() override {
    on_main([](App& app) { app.prepare_vuro_window(); });
  }
  void close_windows_on_port(uint16_t port) override {
    on_main([port](App& app) {
      for (auto label : {desktop::kShareLabel, desktop::kVuroLabel}) {
        auto shown = app.desktop().url(label);
        if (!shown) continue;
        auto parsed = url::Url::parse(*shown);
        if (parsed && parsed->port() && *parsed->port() == port) app.desktop().close(label);
      }
    });
  }
  void ask(desktop::MessageDialog dialog, std::function<void(bool)> answered) override {
    auto* dialogs = app_.dialogs();
    if (dialogs == nullptr) return answered(false);
    // The answer comes back through the gate: none once quitting has begun.
    dialogs->show_message(std::move(dialog), [gate = gate_, answered = std::move(answered)](bool yes) {
      gate->post([answered, yes] { answered(yes); });
    });
  }
  void choose_folder(desktop::FolderDialog dialog,
                     std::function<void(std::optional<std::filesystem::path>)> chosen) override {
    auto* dialogs = app_.dialogs();
    if (dialogs == nullptr) return chosen(std::nullopt);
    // The answer comes back through the gate: none once quitting has begun.
    dialogs->pick_folder(std::move(dialog), [gate = gate_, chosen = std::move(chosen)](
                                                std::optional<std::filesystem::path> picked) {
      gate->post([chosen, picked = std::move(picked)] { chosen(picked); });
    });
  }
  Result<void> reveal(const std::string& folder) override { return os::open_with_system(folder); }
  // Called by command starts, on the main thread, while the App lives.
  std::shared_ptr<const net::HttpClient> http() override { return app_.shared_http(); }

 private:
  // The gate runs fn only while the App lives, so the App it reaches is there.
  void on_main(std::function<void(App&)> fn) {
    gate_->post([app = &app_, fn = std::move(fn)] { fn(*app); });
  }

  App& app_;
  std::shared_ptr<os::MainGate> gate_;
  std::shared_ptr<os::ChangeSink> changes_;
};

}  // namespace

std::shared_ptr<local::DeckFolders> make_deck_folders(App& app, const AppOptions& options) {
  local::LocalOptions local = options.local;
  if (local.data_dir.empty()) local.data_dir = options.data_dir;
  return std::make_shared<local::DeckFolders>(std::move(local), std::make_shared<LocalServices>(app));
}

void App::connect_deck_folders() {
  // The tray lists the folders from memory; the first read of local.json is a task,
  // which reports a change when it found any.
  tasks().spawn([folders = local_] {
    if (!folders->folders().load().empty()) folders->services().changes()->changed(os::Topic::folders);
  });
}

void App::present_folder_later(const std::string& path, std::function<void(Result<void>)> done) {
  // Presenting waits on installs and the server: a task, answered on the main thread.
  // A trust question comes first, here on the main thread.
  local::present_asking_first(local_, path, "vuro",
                              [tasks = tasks_, gate = gate_, done = std::move(done)](std::function<Result<void>()> present) {
                                tasks->spawn([present = std::move(present), gate, done]() mutable {
                                  auto result = present();
                                  gate->post([done = std::move(done), result = std::move(result)]() mutable {
                                    done(std::move(result));
                                  });
                                });
                              });
}

void App::stop_all_servers() { local_->stop_all(); }

bool App::presenting_folder() const { return local_->any_running(); }

}  // namespace vuro::app
