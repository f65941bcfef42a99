#include "app/run.h"

#include <glib-unix.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "agent_host/agent_host.h"
#include "agent_host/end_watch.h"
#include "app/main_window.h"
#include "app/options.h"
#include "app/shell_config.h"
#include "bridge/command_queue.h"
#include "bridge/webview_bridge.h"
#include "credentials/keyring_or_file.h"
#include "resources/resource_scheme.h"
#include "self_test/probe_script.h"
#include "self_test/self_test.h"
#include "window/link_rules.h"
#include "window/permission_store.h"
#include "window/view_policies.h"

namespace tessary {
namespace {

// The configuration record is large; it is assembled on a thread with a stack this big.
constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
// Exit status of a start-up that could not proceed.
constexpr int kStartupFailureStatus = 101;
constexpr const char* kRunFailureText = "error while running Tessary desktop";

[[noreturn]] void stop_startup(const std::string& text) {
  std::cerr << text << std::endl;
  std::exit(kStartupFailureStatus);
}

// Assembles the configuration on its own thread and hands it back once.
Result<ShellConfig> assemble_config_on_large_stack(bool loopback_test_server) {
  struct Job {
    bool loopback_test_server;
    std::optional<Result<ShellConfig>> result;
  } job{loopback_test_server, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->result.emplace(assemble_config(embedded_resources(), j->loopback_test_server));
        } catch (const std::exception& e) {
          j->result.emplace(Failure{e.what()});
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop_startup("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// WebKit's network process commits page storage (localStorage) on a short timer; exiting at
// once can lose the last writes. Keep the loop turning this long after the window has closed.
constexpr auto kStorageSettleTime = std::chrono::milliseconds(1000);

void let_storage_settle() {
  auto until = std::chrono::steady_clock::now() + kStorageSettleTime;
  while (std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(10 * 1000);
  }
}

// What the window's callbacks reach while the application runs.
struct Shell {
  RunOptions options;
  ShellConfig config;
  CommandQueue* queue;
  ViewPolicies* policies;
  WebKitWebView* view = nullptr;  // the main window's, once it exists
  std::unique_ptr<SelfTest> self_test;
  int exit_status = 0;
};

void report_first_frame(WebKitWebView* view) {
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     webkit_web_view_call_async_javascript_function(
                         v, kFirstFrameProbe, -1, nullptr, nullptr, "tessary-first-frame", nullptr,
                         [](GObject*, GAsyncResult*, gpointer) {
                           auto now = std::chrono::system_clock::now().time_since_epoch();
                           std::cout << "first-frame " << std::fixed << std::setprecision(6)
                                     << std::chrono::duration<double>(now).count() << std::endl;
                         },
                         nullptr);
                   }),
                   nullptr);
}

// Opens the main window on `page`, or shows `page` in it when it is already open. Self-tests and
// measurements start here.
void show_page(GtkApplication* app, Shell* shell, const std::string& page) {
  if (shell->view != nullptr) {
    webkit_web_view_load_uri(shell->view, page.c_str());
    gtk_window_present(GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(shell->view))));
    return;
  }
  WebKitWebView* view = open_main_window(app, shell->config, *shell->queue, *shell->policies, page);
  shell->view = view;
  // The view goes with its window; a later link then opens a new one.
  g_signal_connect(
      view, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer s) { static_cast<Shell*>(s)->view = nullptr; }), shell);
  if (shell->options.report_first_frame) report_first_frame(view);
  if (!shell->options.self_test) return;
  shell->self_test = std::make_unique<SelfTest>(
      view, SelfTestOptions{shell->options.screenshot_path, shell->options.expect_persisted},
      [shell, app](int status) {
        shell->exit_status = status;
        g_application_quit(G_APPLICATION(app));
      });
  if (Status started = shell->self_test->start(); !started) {
    std::cerr << "self-test: " << started.error() << std::endl;
    shell->exit_status = 1;
    g_application_quit(G_APPLICATION(app));
  }
}

void on_activate(GtkApplication* app, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->view != nullptr) {
    // Started again while running: the running window comes forward as it is.
    gtk_window_present(GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(shell->view))));
    return;
  }
  show_page(app, shell, shell->config.start_url);
}

// tessary: links, from this process's command line or handed over by a second start. Any
// program may call the running instance, so each link is checked again here; the page opened
// keeps the shell's own service addresses, whatever the link carried.
void on_open(GtkApplication* app, GFile** files, int count, const char*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::optional<std::string> page;
  for (int i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    Result<std::string> route = app_link_route(uri != nullptr ? uri : "");
    g_free(uri);
    if (!route) {
      std::cerr << "tessary-desktop: refused a link: " << route.error() << std::endl;
      continue;
    }
    page = shell->config.start_url + "#" + route.value();
  }
  if (page) {
    show_page(app, shell, *page);
  } else {
    on_activate(app, shell);
  }
}

}  // namespace

int run(int argc, char** argv) {
  Result<RunOptions> options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "tessary-desktop: " << options.error() << "\n" << kUsage;
    return 2;
  }

  // The window holds nothing but a web view drawn in software, so GTK's cairo renderer shows it
  // as well as GL does and saves the GL context's memory (the UI process drops from about 175 to
  // 85 MiB PSS under Xvfb, a quarter of the total). A renderer chosen by the user wins.
  // Set before any other thread exists: the environment is not thread-safe.
  g_setenv("GSK_RENDERER", "cairo", FALSE);

  // Shared state and the commands that reach it.
  AgentHostController agent_host(default_agent_host_candidates());
  CommandRegistry registry;
  register_agent_host_commands(registry, agent_host);

  Result<ShellConfig> config = assemble_config_on_large_stack(options.value().self_test);
  if (!config) stop_startup("error: " + config.error());

  std::unique_ptr<KeyringOrFile> credentials = open_credential_store(config.value().data_dir);
  register_credential_commands(registry, *credentials);
  register_credential_status_command(registry, *credentials);
  CommandQueue queue(registry, deliver_on_main_loop);

  if (!gtk_init_check()) stop_startup(std::string(kRunFailureText) + ": cannot open a display");
  WebKitWebContext* web_context = webkit_web_context_get_default();
  // One local page and no browsing: the smallest memory caches serve it.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_resource_scheme(web_context, config.value().resources, config.value().content_policy);
  PermissionStore permissions(config.value().data_dir / "permissions.json");
  ViewPolicies policies(permissions);
  policies.attach_context(web_context);

  // One instance per session: a second start (a tessary: link clicked in the mail program)
  // hands its links to the running window and ends. Self-tests and measurements run on their own.
  bool on_its_own = options.value().self_test || options.value().report_first_frame;
  Shell shell{options.value(), std::move(config).value(), &queue, &policies, nullptr, nullptr};
  // An agent host that ends by itself (a refused configuration, a missing program) shows in the
  // page at once: its status, taken in turn with the other commands, goes out as a notice.
  EndWatch agent_host_end([&shell, &queue] {
    queue.submit({"agent_host_status", nullptr}, [&shell](Result<Json> status) {
      if (shell.view != nullptr && status) {
        notify_page(shell.view, "agent_host_status", status.value());
      }
    });
  });
  // Set before the loop runs: no command can reach the controller earlier.
  agent_host.on_started([&agent_host_end](pid_t pid) { agent_host_end.watch(pid); });
  GtkApplication* app = gtk_application_new(
      kBundleIdentifier, on_its_own ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
  g_signal_connect(app, "open", G_CALLBACK(on_open), &shell);
  // A session ending or Ctrl+C closes the application the orderly way, so a running agent host
  // is stopped instead of being left behind.
  std::vector<guint> signal_sources;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer app) -> gboolean {
          g_application_quit(G_APPLICATION(app));
          return G_SOURCE_CONTINUE;
        },
        app));
  }
  // Our own options were read above; GApplication sees only the program name and the links,
  // which it hands to the instance that runs the window.
  std::vector<char*> app_argv{argv[0]};
  for (std::string& link : shell.options.links) app_argv.push_back(link.data());
  app_argv.push_back(nullptr);
  int status =
      g_application_run(G_APPLICATION(app), static_cast<int>(app_argv.size() - 1), app_argv.data());
  shell.view = nullptr;
  agent_host_end.stop();
  shell.self_test.reset();
  for (guint source : signal_sources) g_source_remove(source);
  g_object_unref(app);
  let_storage_settle();

  // Refuse further commands, end a self-check that may never finish, then let the agent host
  // state go (which kills and reaps a running agent host).
  queue.shutdown([&agent_host] { agent_host.cancel_doctor(); });
  if (status != 0) {
    std::cerr << kRunFailureText << std::endl;
    return kStartupFailureStatus;
  }
  return shell.exit_status;
}

}  // namespace tessary
