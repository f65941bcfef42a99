// tessary-server: the relay and account service.
#include <boost/asio/signal_set.hpp>
#include <cstdio>

#include "log.hpp"
#include "net/event_loops.hpp"
#include "net/listener.hpp"
#include "services.hpp"
#include "util/crypto.hpp"

namespace {

// Threads for requests that may block: synced commits and files are slow, and a
// few at once is all a single server sees. Password hashing has its own pool.
constexpr unsigned kBlockingThreads = 2;

}  // namespace

int main(int argc, char** argv) {
  using namespace tessary;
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
  if (!crypto::init()) {
    std::fprintf(stderr, "tessary-server: libsodium failed to start\n");
    return 1;
  }
  try {
    Services services(settings);
    net::EventLoops loops(settings.threads, kBlockingThreads, settings.hash_workers,
                          settings.hash_queue);
    auto address = boost::asio::ip::make_address(settings.host);
    auto listener = std::make_shared<net::Listener>(
        loops, boost::asio::ip::tcp::endpoint(address, settings.port), services);
    listener->run();
    log::info("listening on " + settings.host + ":" +
              std::to_string(listener->local_endpoint().port()) + "; web app at " +
              settings.public_url + "/app/; data in " + settings.data_dir);
    if (!settings.agent_token && !settings.loopback()) {
      log::warn("no --agent-token given: /agent/connect refuses every agent host");
    }
    if (!settings.mail_file) {
      log::warn("no --mail-file: e-mailed links are delivered nowhere");
    }
    boost::asio::signal_set signals(loops.first(), SIGINT, SIGTERM);
    signals.async_wait([&loops](boost::system::error_code, int) { loops.stop(); });
    loops.run();
    log::info("stopped");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
