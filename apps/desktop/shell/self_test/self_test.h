#pragma once

#include <webkit/webkit.h>

#include <functional>
#include <string>

#include "self_test/loopback_server.h"

namespace tessary {

struct SelfTestOptions {
  std::string screenshot_path;  // empty: no screenshot
  bool expect_persisted = false;
};

// Checks the shell from inside its own page: once the start page has loaded, runs the probe
// script against a loopback server, prints one PASS/FAIL line per check, saves a screenshot and
// calls `done` once with the exit status (0 only when every check passed).
class SelfTest {
 public:
  SelfTest(WebKitWebView* view, SelfTestOptions options, std::function<void(int)> done);
  SelfTest(const SelfTest&) = delete;
  SelfTest& operator=(const SelfTest&) = delete;
  ~SelfTest();

  // Starts the loopback server and waits for the page; fails when the server cannot listen.
  Status start();

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                 gpointer self);
  static void on_probe_done(GObject* view, GAsyncResult* result, gpointer self);
  static void on_snapshot_done(GObject* view, GAsyncResult* result, gpointer self);

  void run_probe();
  void report(const std::string& json_results);
  void take_screenshot();
  void finish(int status);

  WebKitWebView* view_;
  SelfTestOptions options_;
  std::function<void(int)> done_;
  LoopbackServer server_;
  std::string base_url_;
  guint timeout_source_ = 0;
  bool probe_started_ = false;
  bool finished_ = false;
  int failures_ = 0;
};

}  // namespace tessary
