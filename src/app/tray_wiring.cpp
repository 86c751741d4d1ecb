// The tray: the notification-area icon made at setup, its menu rebuilt whole
// from the program's state once per main-loop turn that brought changes (the
// backend changes only the entries that differ), and its clicks. The change
// notice every feature reports through lives here too.

#include <atomic>
#include <functional>
#include <utility>

#include "app/app.hpp"
#include "os/log.hpp"
#include "tray/menu.hpp"
#include "web/config.hpp"
#include "web/events.hpp"

namespace vuro::app {

// The one sink of changes and page events. The changes of one main-loop turn
// set one rebuild; work it posts runs only while the App lives (the gate).
class App::Changes final : public os::ChangeSink, public std::enable_shared_from_this<App::Changes> {
 public:
  Changes(App& app, std::shared_ptr<os::MainGate> gate) : app_(app), gate_(std::move(gate)) {}

  void changed(os::Topic) override {
    if (pending_.exchange(true)) return;  // the rebuild already set takes this change too
    gate_->post([self = shared_from_this()] {
      // Cleared first: a change the rebuild itself brings sets the next one.
      self->pending_.store(false);
      self->app_.rebuild_menus();
    });
  }
  void emit(std::string_view event, std::string payload_json) override {
    gate_->post([self = shared_from_this(), script = web::emit_script(event, payload_json)]() mutable {
      auto& desktop = self->app_.desktop();
      if (desktop.has_window(desktop::kMainLabel)) desktop.evaluate(desktop::kMainLabel, std::move(script));
    });
  }

 private:
  App& app_;  // reached only through the gate, so only while it lives
  std::shared_ptr<os::MainGate> gate_;
  std::atomic<bool> pending_{false};
};

namespace {

// What the tray's menu and clicks reach of the App; lives as long as the App.
class TrayServices final : public tray::Services {
 public:
  TrayServices(App& app, offline::OfflineStore& store) : app_(app), store_(store) {}

  tray::TrayInput tray_input() override {
    tray::TrayInput input;
    input.recent = recent_decks();
    // The store's ready-made list: no meta.json copied, and no wait for a first load.
    const auto saved = store_.saved_list();
    input.offline.reserve(saved->size());
    for (const offline::OfflineStore::Listed& deck : *saved) input.offline.push_back({deck.id, deck.title, deck.slug});
    input.folders = folders();
    input.update = update();
    return input;
  }
  std::vector<tray::RecentDeck> recent_decks() override {
    std::vector<tray::RecentDeck> recent;
    for (const shell::Recent& entry : app_.settings().current().recent) recent.push_back({entry.url, entry.title});
    return recent;
  }
  std::vector<tray::Folder> folders() override {
    std::vector<tray::Folder> out;
    for (const auto& item : app_.deck_folders().tray_items()) {
      out.push_back({item.name, item.path, std::string(local::phase_name(item.phase))});
    }
    return out;
  }
  tray::UpdateInfo update() override { return tray_update_info(app_.updates()); }
  void present_folder(const tray::Folder& folder, std::function<void(Result<void>)> done) override {
    app_.present_folder_later(folder.path, std::move(done));
  }
  void check_or_apply() override { app_.updates().check_or_apply(); }
  void show_main() override { app_.show_main(); }
  void main_to_launcher(std::optional<std::string> next) override { app_.main_to_launcher(std::move(next)); }
  void open_vuro_window(const url::Url& url) override { app_.open_vuro_window(url); }
  void present_offline(std::string_view id) override { (void)offline::present_vuro(app_, store_, id, "vuro"); }
  void quit() override { app_.desktop().quit(); }

 private:
  App& app_;
  offline::OfflineStore& store_;
};

}  // namespace

std::shared_ptr<App::Changes> App::make_changes() { return std::make_shared<Changes>(*this, gate_); }

std::shared_ptr<os::ChangeSink> App::changes() const { return changes_; }

tray::Services& App::tray_services() {
  if (!tray_services_) tray_services_ = std::make_unique<TrayServices>(*this, *offline_);
  return *tray_services_;
}

void App::wrap_tray_services(
    const std::function<std::unique_ptr<tray::Services>(std::unique_ptr<tray::Services>)>& wrap) {
  (void)tray_services();
  tray_services_ = wrap(std::move(tray_services_));
}

void App::setup_tray() {
  if (options_.tray) {
    auto shown = options_.tray->show({"ombri-deck", std::string(web::kIdentifier), std::string(web::kProductName)});
    if (!shown) {
      log::deck("no tray icon: " + shown.error().log_text());
      options_.tray.reset();  // the program goes on without an icon
    }
  }
  rebuild_menus();
}

void App::load_saved_decks() {
  offline_->load_decks_later([this](std::function<void()> load) {
    // The task holds the store and the notice: quitting abandons the pool, and a
    // running load finishes on its own (the notice drops what comes after quit).
    tasks().spawn([store = offline_, load = std::move(load), changes = changes_] {
      load();
      if (!store->saved_list()->empty()) changes->changed(os::Topic::offline);
    });
  });
}

void App::rebuild_menus() {
  const tray::TrayInput input = tray_services().tray_input();
  if (options_.tray) {
    // A menu that cannot be set leaves the previous one.
    (void)options_.tray->set_menu(tray::build_tray_menu(input), [this](const std::string& id) {
      tray::on_tray_click(tray_services(), id);
    });
  }
  const tray::ItemLook update = tray::app_menu_update_look(input.update);
  desktop_.update_menu_item("update", update.label, update.enabled);
}

}  // namespace vuro::app
