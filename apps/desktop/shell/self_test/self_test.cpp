/*
 * Drives one self-test run through a chain of callbacks on the GTK main loop. Starting it brings
 * up the loopback server, hooks the page's load signals and arms a timeout; the finished load then
 * launches the probe script, whose JSON answer is printed and counted, followed by an optional
 * screenshot and the exit status. A failed load, a failed script call or the timeout cuts the
 * chain short with status 1. These paths can overlap, so they all end in one function that lets
 * just the first caller through.
 */
#include "self_test/self_test.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "self_test/probe_script.h"

namespace tessary {
namespace {

// The whole run, start-up included; a hang anywhere fails instead of blocking CI.
constexpr guint kSelfTestTimeoutSeconds = 90;

// std::endl flushes each line, so results already printed survive if the process ends abruptly.
void print_line(bool ok, const std::string& name, const std::string& detail) {
  std::cout << (ok ? "PASS " : "FAIL ") << name << ": " << detail << std::endl;
}

}  // namespace

// Takes its own reference to the view, which the destructor gives back.
SelfTest::SelfTest(WebKitWebView* view, SelfTestOptions options, std::function<void(int)> done)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      options_(std::move(options)),
      done_(std::move(done)) {}

SelfTest::~SelfTest() {
  // The timeout and the signal handlers hold a bare pointer to this object, so both go before the
  // view is released.
  if (timeout_source_ != 0) g_source_remove(timeout_source_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

// Must run before the page finishes loading: the probe starts from that event alone, and a load
// completed earlier would leave just the timeout to end the run.
Status SelfTest::start() {
  // The server comes first because the probe needs its URL; on failure no handler or timer has
  // been set up yet.
  Result<std::string> base = server_.start();
  if (!base) return Failure{base.error()};
  base_url_ = base.value();
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  timeout_source_ = g_timeout_add_seconds(
      kSelfTestTimeoutSeconds,
      [](gpointer p) -> gboolean {
        auto* self = static_cast<SelfTest*>(p);
        // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep the
        // destructor from removing it a second time.
        self->timeout_source_ = 0;
        print_line(false, "self-test",
                   "timed out after " + std::to_string(kSelfTestTimeoutSeconds) + " s");
        self->finish(1);
        return G_SOURCE_REMOVE;
      },
      this);
  return ok_status();
}

void SelfTest::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* test = static_cast<SelfTest*>(self);
  // A reload finishes again but must not start a second probe. WebKit also reports a finished load
  // after a failed one; finished_ is set by then and stops the probe.
  if (event == WEBKIT_LOAD_FINISHED && !test->probe_started_ && !test->finished_) {
    test->probe_started_ = true;
    test->run_probe();
  }
}

gboolean SelfTest::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                  gpointer self) {
  auto* test = static_cast<SelfTest*>(self);
  print_line(false, "page load", std::string(uri) + ": " + error->message);
  test->finish(1);
  return FALSE;
}

void SelfTest::run_probe() {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "base", "s", base_url_.c_str());
  // Boolean arguments are refused by the call, so the flag travels as a text.
  g_variant_dict_insert(&args, "expectPersisted", "s", options_.expect_persisted ? "yes" : "no");
  // The null world name selects the page's own script world, where the bridge objects are visible;
  // -1 means the script is NUL-terminated.
  webkit_web_view_call_async_javascript_function(view_, kSelfTestProbe, -1,
                                                 g_variant_dict_end(&args), nullptr,
                                                 "tessary-self-test", nullptr, on_probe_done, this);
}

void SelfTest::on_probe_done(GObject* view, GAsyncResult* result, gpointer self) {
  auto* test = static_cast<SelfTest*>(self);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    print_line(false, "probe script", error != nullptr ? error->message : "no result");
    g_clear_error(&error);
    test->finish(1);
    return;
  }
  char* text = jsc_value_to_string(value);
  // Parsing does not throw, but reading a member of an entry with the wrong type does; the
  // exception must not escape into the C caller.
  try {
    test->report(text);
  } catch (const std::exception& e) {
    print_line(false, "probe script", std::string("unreadable results: ") + e.what());
    ++test->failures_;
  }
  g_free(text);
  g_object_unref(value);
  // Failed checks still lead here, so the picture also shows the state of a failing run.
  test->take_screenshot();
}

void SelfTest::report(const std::string& json_results) {
  // With exceptions off, malformed text gives a discarded value, which is not an array and takes
  // the same branch as JSON of another shape.
  nlohmann::json results = nlohmann::json::parse(json_results, nullptr, false);
  if (!results.is_array()) {
    print_line(false, "probe script", "unreadable results: " + json_results);
    ++failures_;
    return;
  }
  for (const nlohmann::json& r : results) {
    // An entry without "ok" counts as failed.
    bool ok = r.value("ok", false);
    if (!ok) ++failures_;
    print_line(ok, r.value("name", "?"), r.value("detail", ""));
  }
}

void SelfTest::take_screenshot() {
  if (options_.screenshot_path.empty()) {
    finish(failures_ == 0 ? 0 : 1);
    return;
  }
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, on_snapshot_done, this);
}

void SelfTest::on_snapshot_done(GObject* view, GAsyncResult* result, gpointer self) {
  auto* test = static_cast<SelfTest*>(self);
  GError* error = nullptr;
  GdkTexture* texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const std::string& path = test->options_.screenshot_path;
  if (texture == nullptr) {
    print_line(false, "screenshot", error != nullptr ? error->message : "no image");
    g_clear_error(&error);
    // A screenshot that was asked for but not obtained fails the run, even when the checks passed.
    ++test->failures_;
  } else if (!gdk_texture_save_to_png(texture, path.c_str())) {
    print_line(false, "screenshot", "cannot write " + path);
    ++test->failures_;
  } else {
    print_line(true, "screenshot", path);
  }
  if (texture != nullptr) g_object_unref(texture);
  test->finish(test->failures_ == 0 ? 0 : 1);
}

void SelfTest::finish(int status) {
  // After a timeout the probe or snapshot may still complete and arrive here; the first status
  // stands and done_ is not called again.
  if (finished_) return;
  finished_ = true;
  std::cout << (status == 0 ? "self-test: all checks passed" : "self-test: FAILED") << std::endl;
  done_(status);
}

}  // namespace tessary
