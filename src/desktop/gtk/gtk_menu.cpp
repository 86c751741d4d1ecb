// The app menu as a GTK menu bar: one built per window that shows it, items
// reported by id, accelerators translated into GTK's form.

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "desktop/gtk/gtk_window.hpp"

namespace vuro::desktop {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// GTK's modifier for a modifier name; empty when it is none.
std::string gtk_modifier(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kModifiers = {
      {"ctrl", "<Control>"},      {"control", "<Control>"},       {"cmdorctrl", "<Control>"},
      {"cmdorcontrol", "<Control>"}, {"commandorctrl", "<Control>"}, {"commandorcontrol", "<Control>"},
      {"alt", "<Alt>"},           {"option", "<Alt>"},            {"shift", "<Shift>"},
      {"cmd", "<Super>"},         {"command", "<Super>"},         {"super", "<Super>"},
      {"meta", "<Super>"},
  };
  auto it = kModifiers.find(lower(name));
  return it == kModifiers.end() ? std::string() : it->second;
}

// GTK's key name for a key name; empty when it is none.
std::string gtk_key(std::string_view name) {
  std::string key = lower(name);
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) return key;
  if (key.size() == 4 && key.starts_with("key") && std::isalpha(static_cast<unsigned char>(key[3]))) {
    return key.substr(3);
  }
  if (key.size() == 6 && key.starts_with("digit") && std::isdigit(static_cast<unsigned char>(key[5]))) {
    return key.substr(5);
  }
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f' &&
      std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c); })) {
    int n = std::stoi(key.substr(1));
    return n >= 1 && n <= 24 ? "F" + std::to_string(n) : std::string();
  }
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {"+", "plus"},           {"plus", "plus"},
      {"-", "minus"},          {"minus", "minus"},
      {"=", "equal"},          {"equal", "equal"},
      {",", "comma"},          {"comma", "comma"},
      {".", "period"},         {"period", "period"},
      {"/", "slash"},          {"slash", "slash"},
      {"\\", "backslash"},     {"backslash", "backslash"},
      {";", "semicolon"},      {"semicolon", "semicolon"},
      {"'", "apostrophe"},     {"quote", "apostrophe"},
      {"`", "grave"},          {"backquote", "grave"},
      {"[", "bracketleft"},    {"bracketleft", "bracketleft"},
      {"]", "bracketright"},   {"bracketright", "bracketright"},
      {"left", "Left"},        {"arrowleft", "Left"},
      {"right", "Right"},      {"arrowright", "Right"},
      {"up", "Up"},            {"arrowup", "Up"},
      {"down", "Down"},        {"arrowdown", "Down"},
      {"space", "space"},      {"tab", "Tab"},
      {"enter", "Return"},     {"return", "Return"},
      {"escape", "Escape"},    {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"del", "Delete"},       {"insert", "Insert"},
      {"home", "Home"},        {"end", "End"},
      {"pageup", "Page_Up"},   {"pagedown", "Page_Down"},
  };
  auto it = kKeys.find(key);
  return it == kKeys.end() ? std::string() : it->second;
}

// Edit actions the web view already answers to its own keys: their menu items
// show the keys but do not take them, so pages keep seeing them.
bool is_editing_role(const std::string& role) {
  return role == "undo" || role == "redo" || role == "cut" || role == "copy" || role == "paste" ||
         role == "select-all";
}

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

std::string gtk_accelerator(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    parts.emplace_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  // "Ctrl++": the key is the plus sign.
  if (parts.size() >= 3 && parts[parts.size() - 1].empty() && parts[parts.size() - 2].empty()) {
    parts.pop_back();
    parts.back() = '+';
  }
  if (parts.empty() || parts.back().empty()) return {};
  std::string name;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string modifier = gtk_modifier(parts[i]);
    if (modifier.empty()) return {};
    if (name.find(modifier) == std::string::npos) name += modifier;
  }
  std::string key = gtk_key(parts.back());
  if (key.empty()) return {};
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
    if (spec.label.empty() && spec.role.empty() && spec.children.empty()) return gtk_separator_menu_item_new();
    std::string label = spec.label.empty() ? role_label(spec.role) : spec.label;
    GtkWidget* mi = gtk_menu_item_new_with_mnemonic(label.c_str());
    if (!spec.children.empty()) {
      GtkWidget* submenu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(submenu), accel);
      for (const auto& child : spec.children) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item(child));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), submenu);
    } else {
      g_signal_connect_data(
          mi, "activate",
          G_CALLBACK(+[](GtkMenuItem*, MenuTarget* t) { MenuBar::activate(*t->desktop, t->label, t->id, t->role); }),
          new MenuTarget{window.desktop, window.label, spec.id, spec.role},
          [](gpointer p, GClosure*) { delete static_cast<MenuTarget*>(p); }, GConnectFlags(0));
      accelerate(mi, spec);
    }
    gtk_widget_set_sensitive(mi, spec.enabled);
    if (!spec.id.empty()) window.menu_items[spec.id].push_back(mi);
    return mi;
  }

  void accelerate(GtkWidget* mi, const MenuItem& spec) {
    std::string name = gtk_accelerator(spec.accelerator);
    if (name.empty()) return;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(name.c_str(), &key, &mods);
    if (is_editing_role(spec.role)) {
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
  NativeWindow* w = desktop.find(label);
  if (!w) return;
  auto keep = w->shared_from_this();
  desktop.on_menu_item(*w, std::string(id), std::string(role));
}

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
