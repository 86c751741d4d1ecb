#pragma once
// The tray on Linux: a StatusNotifierItem (libayatana-appindicator) whose menu
// is a GtkMenu the library exports over D-Bus. Panels without such a host get
// nothing to show, and the program runs on without an icon.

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
  Result<void> set_menu(std::vector<TrayItem> menu, std::function<void(const std::string&)> on_click) override;

 private:
  using Handler = std::function<void(const std::string&)>;

  std::filesystem::path icon_file_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  // Items hold it weakly: a click queued after the tray went reaches nobody.
  std::shared_ptr<Handler> on_click_;
};

}  // namespace vuro::desktop
