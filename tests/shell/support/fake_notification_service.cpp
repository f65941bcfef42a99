// A stand-in for the desktop's notification service on a test session bus: owns
// org.freedesktop.Notifications, answers like a real server and appends every Notify call to a
// file as one JSON line {"app_name", "summary", "body", "replaces_id"}. Prints "ready" once it
// owns the name. Usage: fake-notification-service FILE
#include <gio/gio.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// GDBus checks incoming arguments and outgoing replies against these signatures, so they must
// agree with the format strings in on_call. Notify, for example, takes (susssasa{sv}i) and returns
// one u.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)XML";

std::string g_log_file;
// Starts at 1 because a replaces_id of 0 means "a new notification", so 0 cannot serve as an id.
guint32 g_next_id = 1;
GDBusNodeInfo* g_node = nullptr;
GMainLoop* g_loop = nullptr;

// Runs on the main loop for each method call. Every branch must answer the invocation exactly
// once, since returning a value also gives up ownership of it.
void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  std::string name = method;
  if (name == "GetCapabilities") {
    // The ^as format reads up to the null pointer, so the list must end with one.
    const char* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake-notifications", "tessary-tests", "1", "1.2"));
  } else if (name == "Notify") {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // The &s strings point into params and must be neither freed nor kept after this call. The
    // actions, hints and timeout are skipped by passing null.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                  nullptr, nullptr);
    // The temporary stream is closed at the end of this statement, before the reply goes out, so a
    // caller that has its answer can already read the line.
    std::ofstream(g_log_file, std::ios::app) << nlohmann::json{{"app_name", app},
                                                               {"summary", summary},
                                                               {"body", body},
                                                               {"replaces_id", replaces}}
                                                    .dump()
                                             << std::endl;
    // Two new notifications get 1 and 2; one that replaces 1 gets 1 back and leaves the counter
    // alone.
    guint32 id = replaces != 0 ? replaces : g_next_id++;
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else {
    // CloseNotification ends up here and gets an empty reply; no NotificationClosed signal is
    // sent.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

// Gives 2 for wrong usage and 1 once the main loop ends, which happens only when the name is lost
// or cannot be had. There is no successful exit: whoever starts the program has to stop it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake-notification-service FILE" << std::endl;
    return 2;
  }
  g_log_file = argv[1];
  g_node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  // The bus callback runs before the name is requested, so the object is already registered when
  // the first call for that name arrives. The log path and g_node must be set before this.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection* bus, const char*, gpointer) {
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                          g_node->interfaces[0], &vtable, nullptr, nullptr,
                                          nullptr);
      },
      [](GDBusConnection*, const char*, gpointer) { std::cout << "ready" << std::endl; },
      [](GDBusConnection*, const char*, gpointer) {
        std::cerr << "fake-notification-service: cannot own the name" << std::endl;
        g_main_loop_quit(g_loop);
      },
      nullptr, nullptr);
  g_main_loop_run(g_loop);
  return 1;
}
