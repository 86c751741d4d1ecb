#pragma once
// The tray on Linux: a StatusNotifierItem (libayatana-appindicator) whose menu
// is a GtkMenu the library exports over D-Bus. The item is made whether or not
// a panel that hosts such items (a StatusNotifierWatcher on the session bus)
// runs yet: it registers with one whenever one appears, a restarted panel
// included, and until then the program runs on without an icon. The library's
// own GtkStatusIcon fallback is never used.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/gtk/gobject_ptr.hpp"
#include "desktop/tray.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace vuro::desktop {

class AppIndicatorTray final : public Tray {
 public:
  // icon_file: the program's window icon (PNG), shown instead of the icon named
  // in show(); empty: the icon theme's.
  explicit AppIndicatorTray(std::filesystem::path icon_file = {});
  ~AppIndicatorTray() override;
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  Result<void> show(const TrayIcon& icon) override;
  // The menu is handed to the indicator once; later menus change it in place,
  // so the indicator is registered once and entries that stay keep their
  // numbers on the bus.
  Result<void> set_menu(std::vector<TrayItem> menu, std::function<void(const std::string&)> on_click) override;

  // Where a click goes: the handler of the latest set_menu.
  struct Clicks {
    std::shared_ptr<std::function<void(const std::string&)>> handler;
  };
  // One shown entry and the GtkMenuItem that shows it (owned by its menu).
  struct Shown {
    TrayItem entry;  // as last shown; a submenu's children are in `children`
    std::string key;
    GtkWidget* widget = nullptr;
    std::vector<Shown> children;
  };

 private:
  std::filesystem::path icon_file_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  std::vector<Shown> shown_;
  // Brings the shown menu one step (tray_menu_step) toward last_; false once it is there.
  bool step();
  std::vector<TrayItem> last_;     // the menu asked for
  std::vector<TrayItem> applied_;  // the menu shown, on its way to last_
  unsigned int stepping_ = 0;      // the idle source (GLib id) taking the next steps
  unsigned int panel_watch_ = 0;   // the watch (GLib id) on the panel's bus name, for the log line
  bool panel_seen_ = false;        // set at the watch's first answer: the line speaks of a start without a panel
  // Items hold it weakly: a click queued after the tray went reaches nobody.
  std::shared_ptr<Clicks> clicks_ = std::make_shared<Clicks>();
};

}  // namespace vuro::desktop
