#include "desktop/gtk/appindicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <utility>

namespace vuro::desktop {
namespace {

// What one item's click needs; freed with its signal connection.
struct ItemTarget {
  std::weak_ptr<std::function<void(const std::string&)>> handler;
  std::string id;
};

// The click reaches the program from the main loop, once the menu's own
// handling (which may be exporting this very menu) is over: the program may
// replace the whole menu in answer.
void on_activate(GtkMenuItem*, ItemTarget* target) {
  auto* queued = new ItemTarget(*target);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* t = static_cast<ItemTarget*>(data);
        if (auto handler = t->handler.lock()) (*handler)(t->id);
        return G_SOURCE_REMOVE;
      },
      queued, +[](gpointer data) { delete static_cast<ItemTarget*>(data); });
}

GtkWidget* build_item(const TrayItem& entry, const std::shared_ptr<std::function<void(const std::string&)>>& handler) {
  if (entry.kind == TrayItem::Kind::separator) return gtk_separator_menu_item_new();
  // new_with_label: the text is shown as it is, "_" included, never as a mnemonic.
  GtkWidget* mi = gtk_menu_item_new_with_label(entry.label.c_str());
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(mi), FALSE);
  if (entry.kind == TrayItem::Kind::submenu) {
    GtkWidget* submenu = gtk_menu_new();
    for (const TrayItem& child : entry.children) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build_item(child, handler));
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), submenu);
  } else if (!entry.id.empty()) {
    g_signal_connect_data(mi, "activate", G_CALLBACK(on_activate), new ItemTarget{handler, entry.id},
                          +[](gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }, GConnectFlags(0));
  }
  gtk_widget_set_sensitive(mi, entry.enabled);
  return mi;
}

}  // namespace

AppIndicatorTray::AppIndicatorTray(std::filesystem::path icon_file) : icon_file_(std::move(icon_file)) {}

AppIndicatorTray::~AppIndicatorTray() {
  on_click_.reset();
  indicator_.reset();
  if (menu_) gtk_widget_destroy(menu_.get());
}

Result<void> AppIndicatorTray::show(const TrayIcon& icon) {
  if (indicator_) return {};
  // An icon file is found through its folder, as a theme's icon would be.
  std::string name = icon.icon;
  std::string theme_path;
  if (!icon_file_.empty()) {
    name = icon_file_.stem().string();
    theme_path = icon_file_.parent_path().string();
  }
  AppIndicator* made = app_indicator_new_with_path(icon.id.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                   theme_path.empty() ? nullptr : theme_path.c_str());
  if (made == nullptr) return Error("the notification-area icon could not be made");
  indicator_ = GObjectPtr<AppIndicator>::adopt(made);
  app_indicator_set_title(made, icon.tooltip.c_str());
  app_indicator_set_status(made, APP_INDICATOR_STATUS_ACTIVE);
  if (menu_) app_indicator_set_menu(made, GTK_MENU(menu_.get()));
  return {};
}

Result<void> AppIndicatorTray::set_menu(std::vector<TrayItem> menu, std::function<void(const std::string&)> on_click) {
  auto handler = std::make_shared<Handler>(std::move(on_click));
  GtkWidget* built = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  auto fresh = GObjectPtr<GtkWidget>::adopt(built);
  for (const TrayItem& entry : menu) gtk_menu_shell_append(GTK_MENU_SHELL(built), build_item(entry, handler));
  gtk_widget_show_all(built);
  if (indicator_) app_indicator_set_menu(indicator_.get(), GTK_MENU(built));

  GObjectPtr<GtkWidget> old = std::exchange(menu_, std::move(fresh));
  on_click_ = std::move(handler);  // the old menu's items now reach nobody
  if (old) gtk_widget_destroy(old.get());
  return {};
}

}  // namespace vuro::desktop
