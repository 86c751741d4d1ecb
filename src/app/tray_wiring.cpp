// The tray: the notification-area icon made at setup, its menu rebuilt whole
// from the program's state after every change (the backend changes only the
// entries that differ), and its clicks.

#include <functional>
#include <utility>

#include "app/app.hpp"
#include "os/log.hpp"
#include "tray/menu.hpp"
#include "web/config.hpp"

namespace vuro::app {
namespace {

// What the tray's clicks reach of the App; lives as long as the App.
class TrayServices final : public tray::Services {
 public:
  TrayServices(App& app, offline::OfflineStore& store, const tray::Hooks& hooks)
      : app_(app), store_(store), hooks_(hooks) {}

  tray::TrayInput tray_input() override {
    tray::TrayInput input;
    input.recent = recent_decks();
    // The store's ready-made list: no meta.json copied, and no wait for a first load.
    const auto saved = store_.saved_list();
    input.offline.reserve(saved->size());
    for (const offline::OfflineStore::Listed& deck : *saved) input.offline.push_back({deck.id, deck.title, deck.slug});
    if (hooks_.folders) input.folders = hooks_.folders();
    if (hooks_.update) input.update = hooks_.update();
    return input;
  }
  std::vector<tray::RecentDeck> recent_decks() override {
    std::vector<tray::RecentDeck> recent;
    for (const shell::Recent& entry : app_.settings().current().recent) recent.push_back({entry.url, entry.title});
    return recent;
  }
  const tray::Hooks& hooks() override { return hooks_; }
  void show_main() override { app_.show_main(); }
  void main_to_launcher(std::optional<std::string> next) override { app_.main_to_launcher(std::move(next)); }
  void open_vuro_window(const url::Url& url) override { app_.open_vuro_window(url); }
  void present_offline(std::string_view id) override { (void)offline::present_vuro(app_, store_, id, "vuro"); }
  void quit() override { app_.desktop().quit(); }

 private:
  App& app_;
  offline::OfflineStore& store_;
  const tray::Hooks& hooks_;
};

}  // namespace

tray::Services& App::tray_services() {
  if (!tray_services_) tray_services_ = std::make_unique<TrayServices>(*this, *offline_, tray_hooks_);
  return *tray_services_;
}

void App::setup_tray() {
  if (options_.tray) {
    auto shown = options_.tray->show({"ombri-deck", std::string(web::kIdentifier), std::string(web::kProductName)});
    if (!shown) {
      log::deck("no tray icon: " + shown.error().log_text());
      options_.tray.reset();  // the program goes on without an icon
    }
  }
  refresh_tray();
}

void App::load_saved_decks() {
  offline_->load_decks_later([this](std::function<void()> load) {
    // The task holds the store: quitting abandons the pool, and a running load finishes on its own.
    tasks().spawn([store = offline_, load = std::move(load), back = to_main()] {
      load();
      if (!store->saved_list()->empty()) back([](offline::Services& app) { static_cast<App&>(app).refresh_tray(); });
    });
  });
}

void App::refresh_tray() {
  if (!desktop_.is_main_thread()) {
    to_main()([](offline::Services& app) { static_cast<App&>(app).refresh_tray(); });
    return;
  }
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
