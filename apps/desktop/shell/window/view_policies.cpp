/*
 * Connects WebKit's signals to the link rules, the permission store and the notifications.
 * Navigation goes through on_decide_policy, which turns a verdict into use or ignore; on_create
 * builds a view for a blank window and attaches the same handlers to it. Permission requests are
 * answered at once from a stored decision, or wait in waiting_ until one dialog per permission
 * settles them together.
 */
#include "window/view_policies.h"

#include <iostream>
#include <optional>
#include <string>

#include "window/desktop_actions.h"
#include "window/link_rules.h"

namespace tessary {
namespace {

// Size of a window showing an HTML attachment.
constexpr int kAttachmentWindowWidth = 960;
constexpr int kAttachmentWindowHeight = 720;

// Null while the view sits in no window, as a popup does before "ready-to-show"; dialogs then open
// without a parent.
GtkWindow* window_of(WebKitWebView* view) {
  GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view));
  return root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

// Only the two things the client asks for, and a microphone without camera or screen.
std::optional<Permission> permission_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return Permission::kNotifications;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // A request for microphone and camera together matches nothing here and is refused as a whole,
    // not granted in part.
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media) &&
        !webkit_user_media_permission_is_for_display_device(media)) {
      return Permission::kMicrophone;
    }
  }
  return std::nullopt;
}

struct Question {
  const char* heading;
  const char* detail;
};

Question question_for(Permission permission) {
  if (permission == Permission::kNotifications) {
    return {"允许 Tessary 显示桌面通知？",
            "有人提到你或 agent 完成时，Tessary 会在窗口不在前台时提醒你。此选择会被记住。"};
  }
  return {"允许 Tessary 使用麦克风？", "录制语音消息需要麦克风。此选择会被记住。"};
}

// Settles the decision in every case, so the caller can tell WebKit that it was handled. Opening
// outside also ignores the navigation, which keeps the view on its present page.
void apply(LinkAction action, const char* uri, WebKitPolicyDecision* decision, GtkWindow* parent) {
  if (action == LinkAction::kFollow) {
    webkit_policy_decision_use(decision);
    return;
  }
  webkit_policy_decision_ignore(decision);
  if (action == LinkAction::kOpenOutside) open_outside(parent, uri);
}

}  // namespace

// Requests whose dialog was never answered are refused, and the references taken in ask are
// released.
ViewPolicies::~ViewPolicies() {
  for (auto& [permission, requests] : waiting_) {
    for (WebKitPermissionRequest* request : requests) {
      webkit_permission_request_deny(request);
      g_object_unref(request);
    }
  }
}

// Each handler gets this object as a plain pointer and is not disconnected here, which is why the
// object has to outlive the view.
void ViewPolicies::attach(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), this);
}

void ViewPolicies::attach_context(WebKitWebContext* context) {
  g_signal_connect(context, "initialize-notification-permissions",
                   G_CALLBACK(+[](WebKitWebContext* ctx, gpointer self) {
                     auto* policies = static_cast<ViewPolicies*>(self);
                     std::optional<bool> allowed =
                         policies->permissions_.decision(Permission::kNotifications);
                     // With no answer stored, neither list is filled and WebKit keeps its default
                     // state, so the page can still ask.
                     if (!allowed) return;
                     WebKitSecurityOrigin* origin =
                         webkit_security_origin_new_for_uri(std::string(kAppOrigin).c_str());
                     // The one app origin goes into either the allowed or the refused list; the
                     // other is null. The list and the origin still belong to this function after
                     // the call and are released below.
                     GList* origins = g_list_append(nullptr, origin);
                     webkit_web_context_initialize_notification_permissions(
                         ctx, *allowed ? origins : nullptr, *allowed ? nullptr : origins);
                     g_list_free(origins);
                     webkit_security_origin_unref(origin);
                   }),
                   this);
}

gboolean ViewPolicies::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves responses to WebKit's default handling. It also has to come before the cast
  // below, since a response decision is not a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // An empty address counts as blank in the link rules and is followed.
  if (uri == nullptr) uri = "";
  bool link_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // A clicked https link gives kOpenOutside, while the same address loaded without a click gives
  // kFollow. Asked for as a new window, it opens outside whether clicked or not.
  LinkAction verdict = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                           ? new_window_action(uri)
                           : navigation_action(uri, link_click);
  apply(verdict, uri, decision, window_of(view));
  return TRUE;
}

// Judges the address by the same rule as a new-window decision. Returning null means no window is
// created, which is the result for both outside and refused addresses.
GtkWidget* ViewPolicies::on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                   gpointer self) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr) uri = "";
  LinkAction verdict = new_window_action(uri);
  if (verdict == LinkAction::kOpenOutside) open_outside(window_of(view), uri);
  if (verdict != LinkAction::kFollow) return nullptr;

  // A blank window the page fills itself: the HTML attachment shown on its own, still inside its
  // sandboxed frame. It shares the page's settings and content rules, never the bridge (which is
  // only given to tessary:// pages), and closes with the main window.
  auto* popup = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", view, nullptr));
  // The popup gets the same handlers, so links clicked in it and windows it opens follow the same
  // rules.
  static_cast<ViewPolicies*>(self)->attach(popup);
  // The window is built only when WebKit reports the view ready, so its title can be read and its
  // parent looked up from the opener at that moment.
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(+[](WebKitWebView* shown, gpointer opener) {
                     GtkWidget* window = gtk_window_new();
                     GtkWindow* parent = window_of(WEBKIT_WEB_VIEW(opener));
                     gtk_window_set_transient_for(GTK_WINDOW(window), parent);
                     gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
                     gtk_window_set_default_size(GTK_WINDOW(window), kAttachmentWindowWidth,
                                                 kAttachmentWindowHeight);
                     const char* title = webkit_web_view_get_title(shown);
                     gtk_window_set_title(GTK_WINDOW(window), title != nullptr ? title : "Tessary");
                     g_signal_connect(shown, "notify::title",
                                      G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer w) {
                                        const char* t = webkit_web_view_get_title(v);
                                        // A title that becomes empty or null leaves the window's
                                        // last title in place.
                                        if (t != nullptr && *t != '\0') {
                                          gtk_window_set_title(GTK_WINDOW(w), t);
                                        }
                                      }),
                                      window);
                     // Swapped, so gtk_window_destroy receives the window and not the view that
                     // sent the signal.
                     g_signal_connect_swapped(shown, "close", G_CALLBACK(gtk_window_destroy),
                                              window);
                     gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(shown));
                     gtk_window_present(GTK_WINDOW(window));
                   }),
                   view);
  return GTK_WIDGET(popup);
}

gboolean ViewPolicies::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                             gpointer self) {
  auto* policies = static_cast<ViewPolicies*>(self);
  std::optional<Permission> permission = permission_of(request);
  // This is the address of the view's own page, not of a frame inside it. A popup at about:blank
  // is no app page, so its requests are refused.
  const char* page = webkit_web_view_get_uri(view);
  // Only the client's own pages may ask; other requests, and any other origin, are refused.
  if (!permission || page == nullptr || !is_app_page(page)) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  // The condition tests whether an answer exists, not what it is: a stored refusal enters this
  // branch too and is denied without a dialog.
  if (std::optional<bool> decided = policies->permissions_.decision(*permission)) {
    if (*decided) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }
  policies->ask(*permission, request, window_of(view));
  return TRUE;
}

// Queues the request and opens a dialog only for the first one of its permission. It returns
// before the user answers; the response handler finishes the work through settle.
void ViewPolicies::ask(Permission permission, WebKitPermissionRequest* request, GtkWindow* parent) {
  std::vector<WebKitPermissionRequest*>& requests = waiting_[permission];
  // The reference keeps the request alive after the signal handler returns. It is given back in
  // settle or in the destructor.
  requests.push_back(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)));
  if (requests.size() > 1) return;  // the open dialog answers this one too

  // GtkMessageDialog: GTK 4.8 has no GtkAlertDialog.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  Question question = question_for(permission);
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.heading);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", question.detail);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "拒绝", GTK_RESPONSE_REJECT);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "允许", GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(dialog), "Tessary 权限请求");
  // The dialog carries its permission as an integer. kNotifications is 0 and so is stored as a
  // null pointer, which reads back as 0 again.
  g_object_set_data(G_OBJECT(dialog), "tessary-permission",
                    GINT_TO_POINTER(static_cast<int>(permission)));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer self) {
                     auto which = static_cast<Permission>(
                         GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "tessary-permission")));
                     auto* policies = static_cast<ViewPolicies*>(self);
                     bool allowed = response == GTK_RESPONSE_ACCEPT;
                     // Closing the dialog without choosing refuses this time and asks again later.
                     if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
                       // A failed save is only logged; the answer still applies to the waiting
                       // requests below.
                       if (Status kept = policies->permissions_.remember(which, allowed); !kept) {
                         std::cerr << "tessary-desktop: cannot keep the permission answer: "
                                   << kept.error() << std::endl;
                       }
                     }
                     policies->settle(which, allowed);
                     gtk_window_destroy(GTK_WINDOW(d));
                   }),
                   this);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_window_present(GTK_WINDOW(dialog));
}

void ViewPolicies::settle(Permission permission, bool allowed) {
  // The list is moved out and its entry erased before any request is answered, so a request
  // arriving from then on starts a new list. With three requests waiting, one click answers all
  // three.
  std::vector<WebKitPermissionRequest*> requests = std::move(waiting_[permission]);
  waiting_.erase(permission);
  for (WebKitPermissionRequest* request : requests) {
    if (allowed) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    g_object_unref(request);
  }
}

// Returning TRUE tells WebKit the notification has been dealt with, so it shows none of its own.
gboolean ViewPolicies::on_show_notification(WebKitWebView*, WebKitNotification* notification,
                                            gpointer self) {
  GApplication* app = g_application_get_default();
  if (app == nullptr) return FALSE;  // WebKit's own path, as a last resort
  static_cast<ViewPolicies*>(self)->notifications_.show(app, notification);
  return TRUE;
}

}  // namespace tessary
