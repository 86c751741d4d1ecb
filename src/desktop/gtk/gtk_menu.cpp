// The app menu as a GTK menu bar: one built per window that shows it, items
// reported by id, accelerators read by desktop::parse_accelerator and
// translated into GTK's form.

#include <map>
#include <optional>
#include <vector>

#include "desktop/accelerator.hpp"
#include "desktop/gtk/gtk_window.hpp"

namespace vuro::desktop {
namespace {

// Edit actions the web view already answers to its own keys: their menu items
// show the keys but do not take them, so pages keep seeing them.
bool is_editing_role(const std::string& role) {
  return role == "undo" || role == "redo" || role == "cut" || role == "copy" || role == "paste" ||
         role == "select-all";
}

// Maps a role to its mnemonic label, or returns the role itself when it has none: "select-all"
// gives "Select _All", while an unlisted role such as "print" gives "print".
std::string role_label(const std::string& role) {
  static const std::map<std::string, std::string, std::less<>> kLabels = {
      {"about", "_About"},   {"quit", "_Quit"},   {"undo", "_Undo"},     {"redo", "_Redo"},
      {"cut", "Cu_t"},       {"copy", "_Copy"},   {"paste", "_Paste"},   {"select-all", "Select _All"},
      {"fullscreen", "_Full Screen"}, {"minimize", "Mi_nimize"}, {"close", "_Close Window"},
  };
  auto it = kLabels.find(role);
  return it == kLabels.end() ? role : it->second;
}

// What an item's activation needs; freed with the signal connection.
struct MenuTarget {
  GtkDesktop* desktop;
  std::string label;
  std::string id;
  std::string role;
};

}  // namespace

// Returns "" when the text does not parse, its key has no keysym name, or GTK cannot read the
// result (keyval 0). Modifiers always come in the order Control, Alt, Shift, Super.
std::string gtk_accelerator(std::string_view text) {
  std::optional<Accelerator> accel = parse_accelerator(text);
  if (!accel) return {};
  std::string key = keysym_name(accel->key);
  if (key.empty()) return {};
  std::string name;
  if (accel->has(kCtrl)) name += "<Control>";
  if (accel->has(kAlt)) name += "<Alt>";
  if (accel->has(kShift)) name += "<Shift>";
  if (accel->has(kSuper)) name += "<Super>";
  name += key;
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(name.c_str(), &keyval, &mods);
  return keyval == 0 ? std::string() : name;
}

struct MenuBarBuilder {
  NativeWindow& window;
  GtkAccelGroup* accel;

  GtkWidget* item(const MenuItem& spec) {
    // An item with no label, role or children becomes a separator; its id and accelerator are
    // ignored.
    if (spec.label.empty() && spec.role.empty() && spec.children.empty()) return gtk_separator_menu_item_new();
    std::string label = spec.label.empty() ? role_label(spec.role) : spec.label;
    GtkWidget* mi = gtk_menu_item_new_with_mnemonic(label.c_str());
    if (!spec.children.empty()) {
      GtkWidget* submenu = gtk_menu_new();
      // Each submenu shares the window's accel group, so accelerators added to its items take
      // effect.
      gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
      for (const auto& child : spec.children) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item(child));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), submenu);
    } else {
      // The target holds the window's label, not the window, so activating an item of a closed
      // window finds nothing and does nothing. The destroy notify frees the target when the
      // connection goes.
      g_signal_connect_data(
          mi, "activate",
          G_CALLBACK(+[](GtkMenuItem*, MenuTarget* t) { MenuBar::activate(*t->desktop, t->label, t->id, t->role); }),
          new MenuTarget{window.desktop, window.label, spec.id, spec.role},
          [](gpointer p, GClosure*) { delete static_cast<MenuTarget*>(p); }, GConnectFlags(0));
      // Only leaf items get accelerators; an item with children never does.
      accelerate(mi, spec);
    }
    gtk_widget_set_sensitive(mi, spec.enabled);
    // Several items may share one id; update changes all of them.
    if (!spec.id.empty()) window.menu_items[spec.id].push_back(mi);
    return mi;
  }

  // Parses the GTK name that gtk_accelerator built to get the keyval and modifiers it stands for.
  void accelerate(GtkWidget* mi, const MenuItem& spec) {
    std::string name = gtk_accelerator(spec.accelerator);
    if (name.empty()) return;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(name.c_str(), &key, &mods);
    if (is_editing_role(spec.role)) {
      // For editing roles the label only shows the keys. Nothing joins the accel group, so the key
      // press reaches the web view.
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(mi))), key, mods);
    } else {
      gtk_widget_add_accelerator(mi, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    }
  }
};

GtkWidget* MenuBar::build(NativeWindow& window, const std::vector<MenuItem>& menu, GtkAccelGroup* accel) {
  MenuBarBuilder builder{window, accel};
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& top : menu) gtk_menu_shell_append(GTK_MENU_SHELL(bar), builder.item(top));
  return bar;
}

void MenuBar::activate(GtkDesktop& desktop, const std::string& label, const std::string& id,
                       const std::string& role) {
  // A label with no window left means the activation is dropped.
  NativeWindow* w = desktop.find(label);
  if (!w) return;
  // Holds the window alive while the handler runs, even if the handler closes it.
  auto keep = w->shared_from_this();
  // Passes fresh copies, so the handler gets no references into the MenuTarget.
  desktop.on_menu_item(*w, std::string(id), std::string(role));
}

// An id with no items is ignored. The new label is read with mnemonics, the same way build reads
// labels.
void MenuBar::update(NativeWindow& window, const std::string& id, const std::string& label, bool enabled) {
  auto it = window.menu_items.find(id);
  if (it == window.menu_items.end()) return;
  for (GtkWidget* mi : it->second) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(mi), label.c_str());
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(mi), TRUE);
    gtk_widget_set_sensitive(mi, enabled);
  }
}

}  // namespace vuro::desktop
