#pragma once

#include <gio/gio.h>
#include <webkit/webkit.h>

#include <map>
#include <memory>
#include <string>

#include "window/service_watch.h"

namespace tessary {

// Shows the pages' notifications on the desktop. Where the desktop portal runs they are the
// application's own (GNotification, which GLib sends through the portal); without it they go
// straight to org.freedesktop.Notifications, which every notification daemon serves (GLib and
// WebKit alike would send them to the missing portal and lose them). A click brings the window
// forward and runs the page's click handler; a notification the page closes is withdrawn. Without
// a notification service, that is said once and nothing is sent until one starts.
class AppNotifications {
 public:
  AppNotifications() = default;
  AppNotifications(const AppNotifications&) = delete;
  AppNotifications& operator=(const AppNotifications&) = delete;
  ~AppNotifications();

  // Shows `notification` through `app`, until the page closes it.
  void show(GApplication* app, WebKitNotification* notification);

 private:
  struct Shown {
    WebKitNotification* notification;  // referenced
    guint32 daemon_id = 0;             // its id at org.freedesktop.Notifications, once known
  };

  void prepare(GApplication* app);
  void clicked(const std::string& key);
  void close(const std::string& key);

  bool through_portal_ = true;
  bool prepared_ = false;
  GDBusConnection* bus_ = nullptr;        // the application's, for the direct path
  std::unique_ptr<ServiceWatch> daemon_;  // the direct path's notification service
  guint action_signal_ = 0;
  // Shown and not yet closed, by key ("page-<WebKit id>").
  std::map<std::string, Shown> shown_;
};

}  // namespace tessary
