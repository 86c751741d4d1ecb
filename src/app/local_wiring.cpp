#include "app/local_wiring.hpp"

#include <future>
#include <mutex>
#include <utility>

#include "os/process.hpp"
#include "url/url.hpp"

namespace vuro::app {
namespace {

// One answer from the main thread; when the question is dropped unanswered (the
// program is going), the waiter gets the fallback instead of waiting forever.
template <class T>
struct Answer {
  explicit Answer(T fallback) : fallback(std::move(fallback)) {}
  ~Answer() { set(std::move(fallback)); }
  void set(T value) {
    if (!done.exchange(true)) promise.set_value(std::move(value));
  }
  std::promise<T> promise;
  std::atomic<bool> done{false};
  T fallback;
};

class LocalServices final : public local::Services {
 public:
  explicit LocalServices(App& app) : app_(app) {}
  void bind(offline::ToMain to_main) { to_main_ = std::move(to_main); }

  void emit_to_main(std::string_view event, std::string payload_json) override {
    on_main([event = std::string(event), payload = std::move(payload_json)](App& app) mutable {
      app.emit_to_main(event, std::move(payload));
    });
  }
  void refresh_tray() override {
    on_main([](App& app) { app.refresh_tray(); });
  }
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
  bool confirm(desktop::MessageDialog dialog) override {
    auto answer = std::make_shared<Answer<bool>>(false);
    auto later = answer->promise.get_future();
    on_main([answer, dialog = std::move(dialog)](App& app) mutable {
      if (auto* dialogs = app.dialogs()) dialogs->show_message(std::move(dialog), [answer](bool ok) { answer->set(ok); });
    });
    answer.reset();
    return later.get();
  }
  std::optional<std::filesystem::path> pick_folder(desktop::FolderDialog dialog) override {
    using Picked = std::optional<std::filesystem::path>;
    auto answer = std::make_shared<Answer<Picked>>(std::nullopt);
    auto later = answer->promise.get_future();
    on_main([answer, dialog = std::move(dialog)](App& app) mutable {
      if (auto* dialogs = app.dialogs()) {
        dialogs->pick_folder(std::move(dialog), [answer](Picked picked) { answer->set(std::move(picked)); });
      }
    });
    answer.reset();
    return later.get();
  }
  Result<void> reveal(const std::string& folder) override { return os::open_with_system(folder); }
  // Called by command starts, on the main thread, while the App lives.
  std::shared_ptr<const net::HttpClient> http() override { return app_.shared_http(); }

 private:
  void on_main(std::function<void(App&)> fn) {
    if (!to_main_) return;
    // The App is the offline services the gate hands over.
    to_main_([fn = std::move(fn)](offline::Services& services) { fn(static_cast<App&>(services)); });
  }

  App& app_;
  offline::ToMain to_main_;  // set once while the App is built, before any task runs
};

}  // namespace

std::shared_ptr<local::DeckFolders> make_deck_folders(App& app, const AppOptions& options) {
  local::LocalOptions local = options.local;
  if (local.data_dir.empty()) local.data_dir = options.data_dir;
  return std::make_shared<local::DeckFolders>(std::move(local), std::make_shared<LocalServices>(app));
}

void App::connect_deck_folders() {
  static_cast<LocalServices&>(local_->services()).bind(to_main());
  // The tray lists the recent folders with their phases and presents one on a click.
  tray_hooks_.folders = [folders = local_] {
    std::vector<tray::Folder> out;
    for (const auto& item : folders->tray_items()) {
      out.push_back({item.name, item.path, std::string(local::phase_name(item.phase))});
    }
    return out;
  };
  // The tray lists the folders from memory; the first read of local.json is a task,
  // which rebuilds the menu when it found any.
  tasks().spawn([folders = local_] {
    if (!folders->folders().load().empty()) folders->services().refresh_tray();
  });
  tray_hooks_.present_folder = [this](const tray::Folder& folder, std::function<void(Result<void>)> done) {
    // Presenting waits on installs and the server: a task, answered on the main thread.
    tasks().spawn([folders = local_, path = folder.path, back = to_main(), done = std::move(done)]() mutable {
      auto result = folders->present(path, "vuro");
      back([done = std::move(done), result = std::move(result)](offline::Services&) mutable { done(std::move(result)); });
    });
  };
}

void App::stop_all_servers() { local_->stop_all(); }

bool App::presenting_folder() const { return local_->any_running(); }

}  // namespace vuro::app
