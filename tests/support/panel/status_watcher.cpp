/*
 * Stands in for the StatusNotifierWatcher on a D-Bus connection: it registers an object for the
 * interface in kWatcherXml, owns the watcher's well-known name and records each item that
 * registers. Tests then use call and exported_menu to reach a recorded item, read its Menu
 * property and fetch the dbusmenu layout, which read_entry turns into an Entry tree. Method calls
 * and property reads arrive through GDBus callbacks that get this Watcher as user data, so it must
 * outlive its registration. The destructor releases the name, the object and the node info it
 * holds.
 */
#include "support/panel/status_watcher.hpp"

namespace vuro::test {

namespace {

using desktop::GErrorPtr;
using desktop::GObjectPtr;

// The method and property names here are the ones on_call and on_get_property compare against.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A layout is (id, properties, children), where each child is wrapped in a variant, unwrapped and
// read recursively. The "@" formats return new references, which the VariantPtrs release. A
// missing label, type or enabled key leaves the Entry field at its default.
Entry read_entry(GVariant* layout) {
  Entry entry;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
  VariantPtr owned_props(props), owned_children(children);
  entry.id = id;
  const gchar* text = nullptr;
  // "&s" borrows the string from props, so it is copied into entry before props is released.
  if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
  if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    VariantPtr boxed(child);
    VariantPtr inner(g_variant_get_variant(child));
    entry.children.push_back(read_entry(inner.get()));
  }
  return entry;
}

}  // namespace

// A given bus is referenced. Otherwise the session bus is fetched synchronously and any error is
// dropped. Without a bus nothing is registered, and object_ and owner_ keep their defaults.
Watcher::Watcher(GDBusConnection* bus) {
  if (bus) {
    bus_ = GObjectPtr<GDBusConnection>::ref(bus);
  } else {
    GError* error = nullptr;
    bus_ = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    GErrorPtr owned(error);
  }
  if (!bus_) return;
  node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&Watcher::on_call, &Watcher::on_get_property, nullptr, {}};
  // interfaces[0] is the only interface the XML declares.
  object_ = g_dbus_connection_register_object(bus_.get(), "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
  // owned_ becomes true only in the name-acquired callback, which runs from the main context, so
  // the loop must run before the name is owned.
  owner_ = g_bus_own_name_on_connection(
      bus_.get(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Watcher*>(self)->owned_ = true; }, nullptr, this,
      nullptr);
}

Watcher::~Watcher() {
  if (owner_) g_bus_unown_name(owner_);
  if (object_) g_dbus_connection_unregister_object(bus_.get(), object_);
  if (node_) g_dbus_node_info_unref(node_);
}

void Watcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  // Any other method, RegisterStatusNotifierHost included, gets an empty success reply and is not
  // recorded.
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item names either its object path (on the caller's connection) or a bus name.
    if (service[0] == '/') {
      // If sender ":1.42" registers "/org/x/Item", the record is {":1.42", "/org/x/Item"}. If it
      // registers "org.x.Item", the record is {"org.x.Item", "/StatusNotifierItem"}.
      self->items_.push_back({sender, service});
    } else {
      self->items_.push_back({service, "/StatusNotifierItem"});
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* Watcher::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer data) {
  auto* self = static_cast<Watcher*>(data);
  const std::string property(name);
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  // Any property other than the two above is answered with the item list. Each entry is the bus
  // name followed by the path, such as ":1.42/org/x/Item".
  for (const auto& item : self->items_) g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
  return g_variant_builder_end(&names);
}

// Makes a synchronous call to the item's bus name with a 5000 ms timeout and checks the reply
// against reply_type. On failure it returns null and, when why is given, writes "Method: error
// message" into it.
VariantPtr call(GDBusConnection* bus, const Watcher::Item& item, const char* path, const char* interface,
                const char* method, GVariant* params, const char* reply_type, std::string* why) {
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, item.bus_name.c_str(), path, interface, method, params,
                                               G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                               &error));
  GErrorPtr owned(error);
  if (!reply && why) *why = std::string(method) + ": " + (error ? error->message : "no reply");
  return reply;
}

std::optional<Entry> exported_menu(GDBusConnection* bus, const Watcher::Item& item, std::string& menu_path) {
  // menu_path is both read and written: when it is empty, the item's Menu property is read once
  // and stored, so later calls skip that lookup.
  if (menu_path.empty()) {
    auto reply = call(bus, item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)", nullptr);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    VariantPtr owned(value);
    menu_path = g_variant_get_string(value, nullptr);
  }
  // Asks for the layout from root id 0 with depth -1 (no limit).
  auto layout = call(bus, item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!layout) return std::nullopt;
  // Child 1 of the (u, layout) reply is the layout; the revision number is skipped.
  VariantPtr root(g_variant_get_child_value(layout.get(), 1));
  return read_entry(root.get());
}

}  // namespace vuro::test
