// A bare WebKitGTK window: the same window, web view settings and persistent network session as
// tessary-desktop, serving the client's files straight from disk under its own scheme, with no
// bridge, no embedded table and no controller. Prints "first-frame <unix seconds>" once the
// client has drawn its first screen, like `tessary-desktop --report-first-frame`. QUERY, when
// given, follows the start page's address (the shell's service addresses, `?relay=…&auth=…`).
//   TESSARY_DATA_DIR=DIR bench-bare-window DIST_DIR [QUERY]
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <string>

#include "self_test/probe_script.h"

namespace {

// main builds one Bench on its stack and passes its address to both the scheme handler and the
// activate handler, so it must outlive g_application_run. Activation creates the window and loads
// start_page, and WebKit then calls serve for requests under the bench scheme. When loading
// finishes, on_load_changed runs the probe in the page, and the probe's completion callback prints
// the time. The main loop keeps running after that until the window closes.
struct Bench {
  std::filesystem::path dist;
  std::filesystem::path data;
  std::string start_page;
};

// Matches the suffix case-sensitively. serve passes the path after its fallback, so an unknown
// address gets text/html, while a file such as "logo.svg" gets the generic type.
const char* mime_for(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* bench = static_cast<const Bench*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  // substr(1) drops the leading slash, because joining an absolute path with operator/ would
  // discard dist: "/app.js" becomes dist/app.js. A path that names no regular file gets the index
  // page instead of an error.
  if (path == "/" || !std::filesystem::is_regular_file(bench->dist / path.substr(1))) {
    path = "/index.html";
  }
  std::ifstream in(bench->dist / path.substr(1), std::ios::binary);
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // g_bytes_new copies the body, so the stream stays valid after this function returns. The unrefs
  // below drop only the local references.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, mime_for(path));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_first_frame(GObject*, GAsyncResult*, gpointer) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Without fixed notation, the default six significant digits would print 1700000000.5 as
  // 1.7e+09. endl flushes, so a process reading a pipe sees the line at once.
  std::cout << "first-frame " << std::fixed << std::setprecision(6)
            << std::chrono::duration<double>(now).count() << std::endl;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, tessary::kFirstFrameProbe, -1, nullptr,
                                                 nullptr, "first-frame", nullptr, on_first_frame,
                                                 nullptr);
}

void on_activate(GtkApplication* app, gpointer data) {
  const auto* bench = static_cast<const Bench*>(data);
  std::string cache = (bench->data / "cache").string();
  WebKitNetworkSession* session = webkit_network_session_new(bench->data.c_str(), cache.c_str());
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The network session can only be set at construction, hence g_object_new. The view holds its
  // own references, so the local ones are released next.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session,
                                            "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(session);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, bench->start_page.c_str());
  gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
  const char* data = std::getenv("TESSARY_DATA_DIR");
  if (argc < 2 || argc > 3 || data == nullptr) {
    std::cerr << "usage: TESSARY_DATA_DIR=DIR bench-bare-window DIST_DIR [QUERY]\n";
    return 2;
  }
  Bench bench{argv[1], data, std::string("bench://localhost/") + (argc == 3 ? argv[2] : "")};
  // Same renderer and cache model as the shell.
  g_setenv("GSK_RENDERER", "cairo", FALSE);
  gtk_init();
  webkit_web_context_set_cache_model(webkit_web_context_get_default(),
                                     WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bench", serve, &bench,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(webkit_web_context_get_default()), "bench");
  // NON_UNIQUE makes every launch a process of its own instead of activating an instance that is
  // already running.
  GtkApplication* app =
      gtk_application_new("com.tessary.BenchBareWindow", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &bench);
  // Passing 1 as the count hides DIST_DIR and QUERY from GApplication, which would otherwise take
  // them as files to open and not emit "activate".
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
