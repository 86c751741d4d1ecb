#include "desktop/gtk/appindicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include "os/log.hpp"

namespace vuro::desktop {
namespace {

using Clicks = AppIndicatorTray::Clicks;
using Shown = AppIndicatorTray::Shown;

// What one item's click needs; freed with its signal connection.
struct ItemTarget {
  std::weak_ptr<Clicks> clicks;
  std::string id;
};

// The click reaches the program from the main loop, once the menu's own
// handling (which may be exporting this very menu) is over: the program may
// change the menu in answer.
void on_activate(GtkMenuItem*, ItemTarget* target) {
  auto* queued = new ItemTarget(*target);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* t = static_cast<ItemTarget*>(data);
        auto clicks = t->clicks.lock();
        // Held here: the handler may set a new menu, and with it a new handler.
        auto handler = clicks ? clicks->handler : nullptr;
        if (handler && *handler) (*handler)(t->id);
        return G_SOURCE_REMOVE;
      },
      queued, +[](gpointer data) { delete static_cast<ItemTarget*>(data); });
}

// The text goes to the item's label itself: the exporter reads the label's own
// change and shows a "_" as itself, where a change through the item would not.
void set_text(GtkWidget* mi, const std::string& text) {
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(mi));
  if (GTK_IS_LABEL(label)) gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

void sync_menu(GtkWidget* menu, std::vector<Shown>& shown, const std::vector<TrayItem>& entries,
               const std::shared_ptr<Clicks>& clicks);

Shown build_item(const TrayItem& entry, std::string key, const std::shared_ptr<Clicks>& clicks) {
  Shown made{entry, std::move(key), nullptr, {}};
  made.entry.children.clear();
  if (entry.kind == TrayItem::Kind::separator) {
    made.widget = gtk_separator_menu_item_new();
    return made;
  }
  // new_with_label: the text is shown as it is, "_" included, never as a mnemonic.
  made.widget = gtk_menu_item_new_with_label(entry.label.c_str());
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(made.widget), FALSE);
  if (entry.kind == TrayItem::Kind::submenu) {
    GtkWidget* submenu = gtk_menu_new();
    sync_menu(submenu, made.children, entry.children, clicks);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(made.widget), submenu);
  } else if (!entry.id.empty()) {
    g_signal_connect_data(made.widget, "activate", G_CALLBACK(on_activate), new ItemTarget{clicks, entry.id},
                          +[](gpointer data, GClosure*) { delete static_cast<ItemTarget*>(data); }, GConnectFlags(0));
  }
  gtk_widget_set_sensitive(made.widget, entry.enabled);
  return made;
}

// Brings one menu level to `entries`: entries that stay keep their GtkMenuItem
// (only a changed text or state is set), the rest are removed or made.
void sync_menu(GtkWidget* menu, std::vector<Shown>& shown, const std::vector<TrayItem>& entries,
               const std::shared_ptr<Clicks>& clicks) {
  // A level that stays as it is (most of a long list, most of the time) costs
  // one comparison per entry; only its submenus are looked into.
  auto same = [](const Shown& s, const TrayItem& e) {
    return s.entry.kind == e.kind && s.entry.id == e.id && s.entry.label == e.label && s.entry.enabled == e.enabled;
  };
  if (std::equal(shown.begin(), shown.end(), entries.begin(), entries.end(), same)) {
    for (std::size_t j = 0; j < entries.size(); ++j) {
      if (entries[j].kind != TrayItem::Kind::submenu) continue;
      sync_menu(gtk_menu_item_get_submenu(GTK_MENU_ITEM(shown[j].widget)), shown[j].children, entries[j].children,
                clicks);
    }
    return;
  }
  std::vector<std::string> before, now;
  for (const Shown& s : shown) before.push_back(s.key);
  for (const TrayItem& e : entries) now.push_back(tray_entry_key(e));
  const auto kept = kept_tray_entries(before, now);

  std::vector<bool> stays(shown.size(), false);
  for (const auto& k : kept) {
    if (k) stays[*k] = true;
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (!stays[i]) gtk_widget_destroy(shown[i].widget);
  }

  std::vector<Shown> next;
  next.reserve(entries.size());
  for (std::size_t j = 0; j < entries.size(); ++j) {
    const TrayItem& entry = entries[j];
    if (!kept[j]) {
      Shown made = build_item(entry, std::move(now[j]), clicks);
      gtk_menu_shell_insert(GTK_MENU_SHELL(menu), made.widget, static_cast<gint>(j));
      gtk_widget_show_all(made.widget);  // only what is new: the rest is shown already
      next.push_back(std::move(made));
      continue;
    }
    Shown same = std::move(shown[*kept[j]]);
    if (entry.kind != TrayItem::Kind::separator) {
      if (same.entry.label != entry.label) set_text(same.widget, entry.label);
      if (same.entry.enabled != entry.enabled) gtk_widget_set_sensitive(same.widget, entry.enabled);
    }
    if (entry.kind == TrayItem::Kind::submenu) {
      GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(same.widget));
      sync_menu(submenu, same.children, entry.children, clicks);
    }
    same.entry = entry;
    same.entry.children.clear();
    next.push_back(std::move(same));
  }
  shown = std::move(next);
}

// The indicator without its GtkStatusIcon fallback (which reads past the end of
// a buffer): with no panel yet, or once the panel is gone, the program has no
// icon until one comes, and the indicator registers itself with it then.
GType indicator_without_fallback() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "VuroIndicator", sizeof(AppIndicatorClass),
      +[](gpointer klass, gpointer) { static_cast<AppIndicatorClass*>(klass)->fallback = nullptr; },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

}  // namespace

AppIndicatorTray::AppIndicatorTray(std::filesystem::path icon_file) : icon_file_(std::move(icon_file)) {}

// New entries made in one main-loop turn: each costs a widget and its
// exported twin, a fraction of a millisecond; the rest follow in later turns.
constexpr std::size_t kNewPerTurn = 8;

AppIndicatorTray::~AppIndicatorTray() {
  if (stepping_ != 0) g_source_remove(stepping_);
  if (panel_watch_ != 0) g_bus_unwatch_name(panel_watch_);
  clicks_.reset();
  indicator_.reset();
  shown_.clear();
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
  // As app_indicator_new_with_path makes one, of the type above.
  auto* made = static_cast<AppIndicator*>(g_object_new(
      indicator_without_fallback(), "id", icon.id.c_str(), "category", "ApplicationStatus", "icon-name", name.c_str(),
      "icon-theme-path", theme_path.empty() ? nullptr : theme_path.c_str(), nullptr));
  if (made == nullptr) return Error("the notification-area icon could not be made");
  indicator_ = GObjectPtr<AppIndicator>::adopt(made);
  app_indicator_set_title(made, icon.tooltip.c_str());
  app_indicator_set_status(made, APP_INDICATOR_STATUS_ACTIVE);
  if (menu_) app_indicator_set_menu(made, GTK_MENU(menu_.get()));
  // A start at login often comes before the panel's: the icon waits for it. Only
  // the log hears of the wait, once.
  panel_watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<AppIndicatorTray*>(self)->panel_seen_ = true;
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* tray = static_cast<AppIndicatorTray*>(self);
        if (tray->panel_seen_) return;
        tray->panel_seen_ = true;
        log::deck("no panel shows the tray icon yet (no StatusNotifierWatcher on the session bus): it appears when "
                  "one starts");
      },
      this, nullptr);
  return {};
}

Result<void> AppIndicatorTray::set_menu(std::vector<TrayItem> menu, std::function<void(const std::string&)> on_click) {
  // Items already shown reach the new handler through clicks_.
  clicks_->handler = std::make_shared<std::function<void(const std::string&)>>(std::move(on_click));
  const bool first = !menu_;
  // Most changes leave the menu as it is (a folder's phase, an update check).
  if (!first && menu == last_) return {};
  if (first) menu_ = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  last_ = std::move(menu);
  if (step() && stepping_ == 0) {
    // Idle priority: the windows draw before the next entries are made.
    stepping_ = g_idle_add(
        +[](gpointer self) -> gboolean {
          auto* tray = static_cast<AppIndicatorTray*>(self);
          if (tray->step()) return G_SOURCE_CONTINUE;
          tray->stepping_ = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  }
  if (first && indicator_) app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
  return {};
}

bool AppIndicatorTray::step() {
  std::size_t budget = kNewPerTurn;
  std::vector<TrayItem> next = tray_menu_step(applied_, last_, budget);
  sync_menu(menu_.get(), shown_, next, clicks_);
  applied_ = std::move(next);
  return applied_ != last_;
}

}  // namespace vuro::desktop
