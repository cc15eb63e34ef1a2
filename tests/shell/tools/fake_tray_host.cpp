// A stand-in for the desktop's tray on the session bus, for the whole-program tests.
//
//   fake_tray_host serve FILE       owns org.kde.StatusNotifierWatcher and writes the bus name and
//                                   object path of each item that registers to FILE
//   fake_tray_host show FILE        prints the item's title, icon and menu labels
//   fake_tray_host click FILE TEXT  clicks the menu item labelled TEXT
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The watcher interface the items expect to find: two registration methods, three read-only
// properties and one signal.
constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// The file that serve writes and that show and click read back to find the item.
std::string g_file;

// Every method gets an empty reply. Only RegisterStatusNotifierItem is recorded: its argument is
// written after the caller's bus name, and each write truncates the file, so only the latest item
// is kept.
void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const char* path = nullptr;
    g_variant_get(params, "(&s)", &path);
    std::ofstream(g_file) << sender << " " << path << "\n";
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The host always reports itself as registered. Any other property, including
// RegisteredStatusNotifierItems, is an empty string array, even after an item has registered.
GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                      GError**, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

int serve(GDBusConnection* bus) {
  // The object is registered before the name is requested, so a call that arrives as soon as the
  // name is owned finds the interface.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, nullptr);
  // Only a failed call stops serve here; "ready" is printed once the request has been answered.
  if (!r) return 1;
  g_variant_unref(r);
  std::printf("ready\n");
  std::fflush(stdout);
  // Nothing quits this loop, so serve runs until the process is ended.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

// Reads one StatusNotifierItem property through org.freedesktop.DBus.Properties.Get and unwraps
// the "(v)" reply. It returns null when the call fails.
GVariant* get_property(GDBusConnection* bus, const std::string& name, const std::string& path,
                       const char* property) {
  GVariant* r = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return inner;
}

// Calls visit(id, label) for every item under the layout node.
template <typename F>
void walk(GVariant* node, F& visit) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // A layout node is (id, properties, children). Each child is a variant that wraps another node,
  // so it is unwrapped before the recursion.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  const char* label = nullptr;
  // A node without a label is not visited, but its children still are; parents come before their
  // children.
  if (g_variant_lookup(props, "label", "&s", &label)) visit(id, label);
  GVariantIter it;
  g_variant_iter_init(&it, children);
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    GVariant* inner = g_variant_get_variant(child);
    walk(inner, visit);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  g_file = argv[2];
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return 1;
  if (mode == "serve") return serve(bus);

  std::string name, path;
  // The first two words in the file are the bus name and object path that serve wrote.
  if (!(std::ifstream(g_file) >> name >> path)) return 1;
  GVariant* menu_path = get_property(bus, name, path, "Menu");
  if (!menu_path) return 1;
  std::string menu = g_variant_get_string(menu_path, nullptr);
  // Parent 0, depth -1 and an empty property list ask for the whole menu tree. Child 1 of the
  // reply is its root node.
  GVariant* layout = g_dbus_connection_call_sync(
      bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!layout) return 1;
  GVariant* root = g_variant_get_child_value(layout, 1);

  if (mode == "show") {
    for (const char* p : {"Title", "IconName"}) {
      GVariant* v = get_property(bus, name, path, p);
      // A property the item does not answer prints as empty rather than failing.
      std::printf("%s=%s\n", p, v ? g_variant_get_string(v, nullptr) : "");
    }
    auto print = [](gint32, const char* label) { std::printf("item=%s\n", label); };
    walk(root, print);
    return 0;
  }
  if (mode == "click" && argc == 4) {
    gint32 found = -1;
    auto find = [&](gint32 id, const char* label) {
      // If several items share the label, the last one visited is clicked; -1 means none matched.
      if (std::string(label) == argv[3]) found = id;
    };
    walk(root, find);
    if (found < 0) return 1;
    GVariant* r = g_dbus_connection_call_sync(
        bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", found, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    return r ? 0 : 1;
  }
  // An unknown mode, or click without a label, ends with 2.
  return 2;
}
