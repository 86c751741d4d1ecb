#pragma once
// A stand-in panel for the tray on a session bus: the smallest
// StatusNotifierWatcher (which says a host is there, so the tray's item exports
// itself) and a reader of the menu an item exports (com.canonical.dbusmenu), as
// a panel reads it. The window tests and bench/decks share it.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/gtk/gobject_ptr.hpp"

namespace vuro::test {

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Notes who registers an item and says a host is there. Its calls are served in
// the thread-default main context it was made in.
class Watcher {
 public:
  struct Item {
    std::string bus_name;
    std::string path;
  };

  // On bus, or on the session bus's shared connection when bus is null.
  explicit Watcher(GDBusConnection* bus = nullptr);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  [[nodiscard]] GDBusConnection* bus() const { return bus_.get(); }
  // Whether the watcher's well-known name is ours.
  [[nodiscard]] bool owned() const { return owned_; }
  [[nodiscard]] const std::vector<Item>& items() const { return items_; }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer data);

  desktop::GObjectPtr<GDBusConnection> bus_;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::vector<Item> items_;
};

// One entry of an exported menu.
struct Entry {
  int id = 0;
  std::string type;  // "separator" or "" for a plain item
  std::string label;
  bool enabled = true;
  std::vector<Entry> children;
};

// The reply of a blocking call to the item's bus name, or null with the reason in *why.
[[nodiscard]] VariantPtr call(GDBusConnection* bus, const Watcher::Item& item, const char* path, const char* interface,
                              const char* method, GVariant* params, const char* reply_type, std::string* why = nullptr);

// The menu the item exports: its object path read from the item (kept in
// menu_path for the next call), then the whole layout; nullopt when either
// cannot be read.
[[nodiscard]] std::optional<Entry> exported_menu(GDBusConnection* bus, const Watcher::Item& item,
                                                 std::string& menu_path);

}  // namespace vuro::test
