#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <map>
#include <vector>

#include "window/app_notifications.h"
#include "window/permission_store.h"

namespace tessary {

// How the window's views meet the desktop: which addresses they follow and which open in the
// user's browser, the blank windows the client opens for HTML attachments, the permission
// requests of the client's pages (asked once in a native dialog, then answered from the store),
// and their notifications. One instance serves the main view and every window it opens; it
// must outlive them.
class ViewPolicies {
 public:
  explicit ViewPolicies(PermissionStore& permissions) : permissions_(permissions) {}
  ViewPolicies(const ViewPolicies&) = delete;
  ViewPolicies& operator=(const ViewPolicies&) = delete;
  ~ViewPolicies();

  // Connects the rules to `view`.
  void attach(WebKitWebView* view);

  // Gives a new web process the stored notification answer, so the page's permission state is
  // right from its first script on.
  void attach_context(WebKitWebContext* context);

 private:
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer self);
  static gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                                       gpointer self);

  void ask(Permission permission, WebKitPermissionRequest* request, GtkWindow* parent);
  void settle(Permission permission, bool allowed);

  PermissionStore& permissions_;
  // Requests waiting for the open dialog of their permission (referenced).
  std::map<Permission, std::vector<WebKitPermissionRequest*>> waiting_;
  AppNotifications notifications_;
};

}  // namespace tessary
