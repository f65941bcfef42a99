// tessary-server: the relay and account service.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "admin/admin_command.hpp"
#include "admin/backup.hpp"
#include "log.hpp"
#include "metrics/service_metrics.hpp"
#include "net/event_loops.hpp"
#include "net/listener.hpp"
#include "services.hpp"
#include "stop_signals.hpp"
#include "util/crypto.hpp"
#include "util/heap_release.hpp"
#include "util/secret_url.hpp"

namespace {

// Descriptors kept free of connections: databases, files being served, the listener.
constexpr rlim_t kReservedDescriptors = 64;
// How often unused heap is looked at, and how much of it is given back at once.
constexpr std::chrono::seconds kHeapReleaseInterval{5};
constexpr std::size_t kHeapReleaseMinFree = 4 * 1024 * 1024;
// A stop signal ends the process within this, whatever it is doing.
constexpr std::chrono::milliseconds kStopLimit{5000};

// Raises the descriptor limit as far as allowed and returns how many
// connections fit under it.
std::size_t connections_that_fit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return wanted;
  auto fit = limit.rlim_cur > kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors : 1;
  return std::min<std::size_t>(wanted, fit);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessary;
  // Databases, the mail file and avatars hold sessions, links and addresses:
  // whatever the server creates is its owner's alone.
  ::umask(077);
  if (argc > 1 && std::string_view(argv[1]) == "backup") {
    return admin::run_backup(argc - 1, argv + 1, process_env);
  }
  if (argc > 1 && std::string_view(argv[1]) == "restore") {
    return admin::run_restore(argc - 1, argv + 1, process_env);
  }
  if (argc > 1 && std::string_view(argv[1]) == "admin") {
    return admin::run_admin(argc - 1, argv + 1, process_env);
  }
  auto parsed = parse_settings(argc, argv, process_env);
  if (auto* help = std::get_if<HelpRequested>(&parsed)) {
    std::fputs(help->text.c_str(), stdout);
    return 0;
  }
  if (auto* error = std::get_if<SettingsError>(&parsed)) {
    std::fprintf(stderr, "tessary-server: %s\n", error->message.c_str());
    return 2;
  }
  auto settings = std::get<Settings>(std::move(parsed));
  log::set_node(settings.node_id);
  if (!crypto::init()) {
    std::fprintf(stderr, "tessary-server: libsodium failed to start\n");
    return 1;
  }
  // Before any other thread: they all leave the stop signals to it.
  StopSignals signals(kStopLimit);
  try {
    Services services(settings);
    auto max_connections = connections_that_fit(settings.max_connections);
    if (max_connections < settings.max_connections) {
      log::warn("the descriptor limit allows " + std::to_string(max_connections) +
                " connections, fewer than --max-connections");
    }
    // Declared before the loops: connections still queued on them at exit give their slots back.
    net::ConnectionLimits limits(max_connections, settings.max_connections_per_address);
    net::EventLoops loops(settings.threads, kBlockingThreads, settings.hash_workers,
                          settings.hash_queue);
    auto address = boost::asio::ip::make_address(settings.host);
    auto listener = std::make_shared<net::Listener>(
        loops, boost::asio::ip::tcp::endpoint(address, settings.port), services, limits);
    listener->run();
    util::HeapRelease heap_release(kHeapReleaseInterval, kHeapReleaseMinFree);
    std::optional<metrics::MetricsServer> metrics_server;
    if (settings.metrics_host) {
      metrics_server.emplace(*settings.metrics_host, settings.metrics_port,
                             [&] { return metrics::service_samples(services, limits); });
    }
    log::info("listening on " + settings.host + ":" +
              std::to_string(listener->local_endpoint().port()) + "; web app at " +
              settings.public_url + "/app/; data in " + settings.data_dir +
              (settings.database_url ? "; accounts in " + secret_url::masked(*settings.database_url)
                                     : std::string()));
    if (!settings.effective_agent_token()) {
      log::warn("no --agent-token given: /agent/connect refuses every agent host");
    }
    if (!settings.mail_file && !settings.smtp_url) {
      log::warn("no --smtp-url or --mail-file: e-mailed links are delivered nowhere");
    }
    signals.on_signal([&] {
      // The other nodes hear at once that this one's members left, instead of after its
      // silence; then no loop takes anything new.
      services.rooms.depart();
      loops.stop();
    });
    loops.run();
    signals.wait_stopped();
    // What waits for the disk or the bus is written and handed to the stopped loops, which
    // still exist.
    if (services.relay_log) services.relay_log->stop();
    services.bus->stop();
    log::info("stopped");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
