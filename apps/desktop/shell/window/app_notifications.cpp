/*
 * Carries web page notifications to the desktop by one of two routes, chosen once when the first
 * notification is shown: GApplication's notifications, or direct D-Bus calls to the notification
 * daemon. A map from a text key to the referenced WebKit notification ties the routes together.
 * Showing adds an entry, a click from either route is turned back into a key and looked up there,
 * and the page's "closed" signal removes the entry and withdraws what was sent. On the direct
 * route the daemon's numeric id arrives later, in an asynchronous reply.
 */
#include "window/app_notifications.h"

#include <memory>

namespace tessary {
namespace {

// Registered on the application without a prefix; show() refers to it as "app." plus this name, so
// both must use the same constant.
constexpr const char* kClickAction = "notification-clicked";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kDaemon = "org.freedesktop.Notifications";
constexpr const char* kDaemonPath = "/org/freedesktop/Notifications";

// WebKit id 7 gives "page-7". The same text serves as map key, as GNotification id and as the
// target of the click action, so all three must come from here.
std::string key_of(WebKitNotification* notification) {
  return "page-" + std::to_string(webkit_notification_get_id(notification));
}

// Whether the desktop portal runs or can be started on `bus`.
bool portal_available(GDBusConnection* bus) {
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        std::string(method) == "NameHasOwner" ? g_variant_new("(s)", kPortal) : nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // A failed call counts as no answer and the next question is tried; if both fail, the direct
    // route is chosen.
    if (reply == nullptr) continue;
    bool found = false;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
      g_variant_get(reply, "(b)", &found);
    } else {
      const char** names = nullptr;
      g_variant_get(reply, "(^a&s)", &names);
      for (const char** n = names; n != nullptr && *n != nullptr; ++n) {
        found = found || std::string(*n) == kPortal;
      }
      // Only the array is freed: its strings belong to reply, which therefore has to outlive the
      // loop.
      g_free(names);
    }
    g_variant_unref(reply);
    if (found) return true;
  }
  return false;
}

}  // namespace

// The bus subscription and the "closed" handlers carry this pointer, so they are removed here.
// Notifications already on the desktop are not withdrawn.
AppNotifications::~AppNotifications() {
  if (action_signal_ != 0) g_dbus_connection_signal_unsubscribe(bus_, action_signal_);
  for (auto& [key, shown] : shown_) {
    g_signal_handlers_disconnect_by_data(shown.notification, this);
    g_object_unref(shown.notification);
  }
}

void AppNotifications::prepare(GApplication* app) {
  // show() calls this each time; the action, the route and the subscription are set up on the
  // first call and kept.
  if (prepared_) return;
  prepared_ = true;
  // The string parameter is the key of the clicked notification, which show() attaches as the
  // action's target.
  GSimpleAction* action = g_simple_action_new(kClickAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(
      action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* key, gpointer self) {
        static_cast<AppNotifications*>(self)->clicked(g_variant_get_string(key, nullptr));
      }),
      this);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
  g_object_unref(action);

  bus_ = g_application_get_dbus_connection(app);
  // Without a bus the GApplication route is taken, so the code below and the direct route in
  // show() and close() can rely on bus_ being set.
  through_portal_ = bus_ == nullptr || portal_available(bus_);
  if (through_portal_) return;
  daemon_ = std::make_unique<ServiceWatch>(
      bus_, kDaemon, [](const std::string& text) { g_warning("%s", text.c_str()); });
  action_signal_ = g_dbus_connection_signal_subscribe(
      bus_, kDaemon, kDaemon, "ActionInvoked", kDaemonPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
          gpointer self) {
        auto* notifications = static_cast<AppNotifications*>(self);
        guint32 id = 0;
        const char* action = nullptr;
        g_variant_get(params, "(u&s)", &id, &action);
        // The signal can name a notification that is not in the map; such ids match nothing and
        // are ignored. The action name is not checked because show() offers just "default".
        for (auto& [key, shown] : notifications->shown_) {
          if (shown.daemon_id == id) {
            notifications->clicked(key);
            // Leaving at once matters: a click can lead to close(), which erases from the map
            // being walked.
            return;
          }
        }
      },
      this, nullptr);
}

void AppNotifications::clicked(const std::string& key) {
  // The window comes forward even when the page has closed the notification meanwhile.
  g_application_activate(g_application_get_default());
  // The key may belong to an entry already closed, so a miss is normal.
  if (auto found = shown_.find(key); found != shown_.end()) {
    webkit_notification_clicked(found->second.notification);
  }
}

void AppNotifications::show(GApplication* app, WebKitNotification* notification) {
  prepare(app);
  std::string key = key_of(notification);
  if (shown_.contains(key)) return;  // shown again: the same desktop notification
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  // Entered before anything is sent, so that the daemon's reply and a click can find it. The
  // reference is released by close() or the destructor.
  shown_[key] = Shown{WEBKIT_NOTIFICATION(g_object_ref(notification))};

  if (through_portal_) {
    GNotification* shown = g_notification_new(title);
    if (body != nullptr && *body != '\0') g_notification_set_body(shown, body);
    g_notification_set_default_action_and_target(
        shown, (std::string("app.") + kClickAction).c_str(), "s", key.c_str());
    // Sent under the key as its id, which is what close() uses to withdraw it.
    g_application_send_notification(app, key.c_str(), shown);
    // When the service is not worth trying, nothing is sent; the entry stays with daemon_id 0
    // until the page closes it.
    g_object_unref(shown);
  } else if (daemon_->worth_trying()) {
    const char* app_id = g_application_get_application_id(app);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id));
    // Pairs of action id and label, ended by null; "default" is the action daemons invoke when the
    // notification itself is clicked.
    const char* actions[] = {"default", "打开", nullptr};
    // Carries the key rather than a pointer to the entry, which may be erased before the reply
    // comes.
    struct Pending {
      AppNotifications* self;
      std::string key;
    };
    g_dbus_connection_call(
        bus_, kDaemon, kDaemonPath, kDaemon, "Notify",
        g_variant_new("(susss^asa{sv}i)", "Tessary", 0u, app_id, title, body != nullptr ? body : "",
                      actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* bus, GAsyncResult* result, gpointer data) {
          // Takes ownership back from the call, so both the failure return and the normal end free
          // it.
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
          if (reply == nullptr) {
            pending->self->daemon_->failed(error->message);
            g_error_free(error);
            return;
          }
          guint32 id = 0;
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
          if (auto found = pending->self->shown_.find(pending->key);
              found != pending->self->shown_.end()) {
            found->second.daemon_id = id;
          }
        },
        new Pending{this, key});
  }

  // Closed by the page (or replaced by a newer one with its tag): withdrawn from the desktop.
  g_signal_connect(notification, "closed", G_CALLBACK(+[](WebKitNotification* n, gpointer self) {
                     static_cast<AppNotifications*>(self)->close(key_of(n));
                   }),
                   this);
}

void AppNotifications::close(const std::string& key) {
  auto found = shown_.find(key);
  if (found == shown_.end()) return;
  // Copied out because erasing invalidates the iterator, while the id and the reference are still
  // needed below.
  Shown shown = found->second;
  shown_.erase(found);
  if (through_portal_) {
    if (GApplication* app = g_application_get_default()) {
      g_application_withdraw_notification(app, key.c_str());
    }
  } else if (shown.daemon_id != 0) {
    // No callback is given, so the outcome of the withdrawal is ignored.
    g_dbus_connection_call(bus_, kDaemon, kDaemonPath, kDaemon, "CloseNotification",
                           g_variant_new("(u)", shown.daemon_id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
  }
  g_signal_handlers_disconnect_by_data(shown.notification, this);
  // Comes last, since this may be the final reference and the disconnect above still needs the
  // object.
  g_object_unref(shown.notification);
}

}  // namespace tessary
