// tessary-server: the relay and account service.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <thread>
#include <vector>

#include "log.hpp"
#include "net/listener.hpp"
#include "services.hpp"
#include "util/crypto.hpp"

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
    boost::asio::io_context ioc(static_cast<int>(settings.threads));
    auto address = boost::asio::ip::make_address(settings.host);
    auto listener = std::make_shared<net::Listener>(
        ioc, boost::asio::ip::tcp::endpoint(address, settings.port), services);
    listener->run();
    log::info("listening on " + settings.host + ":" +
              std::to_string(listener->local_endpoint().port()) + "; web app at " +
              settings.public_url + "/app/; data in " + settings.data_dir);
    if (!settings.agent_token && !settings.loopback()) {
      log::warn("no --agent-token given: /agent/connect refuses every agent host");
    }
    if (!settings.loopback()) {
      log::warn("e-mailed links go to the server log; keep the log private");
    }
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&ioc](boost::system::error_code, int) { ioc.stop(); });
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < settings.threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& w : workers) w.join();
    log::info("stopped");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
