#include "app/main_window.h"

#include "bridge/webview_bridge.h"

namespace tessary {

WebKitWebView* open_main_window(GtkApplication* app, const ShellConfig& config, CommandQueue& queue,
                                ViewPolicies& policies, const std::string& page) {
  WebKitNetworkSession* session =
      webkit_network_session_new(config.data_dir.c_str(), config.cache_dir.c_str());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(content, queue, config.bridge_pages);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, config.window.inspector);
  // Software rendering: about a sixth less memory (measured on a bare window on this machine
  // kind) and identical output for this client, which uses no WebGL or heavy compositing.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Voice messages record from the microphone (asked for once, see ViewPolicies).
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // Every script of the page is the app's own (its content policy allows no other), and the
  // client opens windows after asking in its own dialogs, when the click that led there may
  // already count as past; the popup blocker would only swallow those.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  if (config.mock_capture_devices) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(session);
  policies.attach(view);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_set_name(window, config.window.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  // Loading first lets the web process start while the window maps.
  webkit_web_view_load_uri(view, page.c_str());
  gtk_window_present(GTK_WINDOW(window));
  return view;
}

}  // namespace tessary
