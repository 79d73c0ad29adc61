// Test helper: a StatusNotifier watcher (and host) on the session bus, as a
// desktop panel would run it. Prints "item <bus name> <object path>" for every
// item that registers, so a test can reach the item and its menu.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks incoming calls against this description, so on_call sees just the two declared
// methods, with one string argument each.
constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The latest item as bus name followed directly by object path, empty until one registers. A
// second registration replaces the first. Both callbacks run from the main loop, so it needs no
// lock.
std::string g_items;

void on_call(GDBusConnection* c, const char* sender, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* arg = nullptr;
    // "&s" borrows the string from params, so it is not freed here and must not outlive the call.
    g_variant_get(params, "(&s)", &arg);
    // Items pass either their object path or a bus name.
    std::string path = arg[0] == '/' ? arg : "/StatusNotifierItem";
    // With the argument "/a/b" from sender ":1.42", name is ":1.42" and path "/a/b", so g_items
    // becomes ":1.42/a/b". With the argument "x.y", name is "x.y" and path is the default.
    std::string name = arg[0] == '/' ? sender : arg;
    std::printf("item %s %s\n", name.c_str(), path.c_str());
    // A piped stdout is block buffered; without the flush the reading test would wait for a line
    // already printed.
    std::fflush(stdout);
    g_items = name + path;
    g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", g_items.c_str()), nullptr);
  }
  // Both methods get this empty reply, the host registration with no other effect. A call left
  // unanswered would keep its sender waiting until it times out.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* prop, GError**, gpointer) {
  std::string p = prop;
  // True even if no host has registered, since this helper plays the host too.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  const char* items[] = {g_items.c_str(), nullptr};
  // A length of 0 gives an empty array; passing 1 before any registration would list one empty
  // string.
  return g_variant_new_strv(items, g_items.empty() ? 0 : 1);
}

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // Static, so the captureless lambda below can use it. The setter is null because the properties
  // are all read-only.
  static const GDBusInterfaceVTable vt = {on_call, on_get, nullptr, {}};
  // The object is registered once the bus is reached and before the name is requested, so a client
  // that sees the name finds the object. "ready" is printed after the name is owned, which makes
  // it the line to wait for.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* c, const char*, gpointer data) {
        g_dbus_connection_register_object(c, "/StatusNotifierWatcher",
                                          static_cast<GDBusNodeInfo*>(data)->interfaces[0], &vt, nullptr, nullptr,
                                          nullptr);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::puts("ready");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const char*, gpointer) {
        std::puts("name lost");
        std::fflush(stdout);
      },
      info, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Nothing here quits the loop, not even a lost name; the process runs until it is ended from
  // outside.
  g_main_loop_run(loop);
  return 0;
}
