// agent-host: `start` and `doctor` as the desktop shell runs them, and `demo-config` for the
// demo agent that `make run` starts.
#include <curl/curl.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "agent.h"
#include "config.h"
#include "log_file.h"

namespace {

int usage() {
  std::cerr
      << "usage: agent-host start --config PATH\n"
         "       agent-host doctor --config PATH\n"
         "       agent-host demo-config --relay URL --token TOKEN --data-dir DIR --programs DIR\n";
  return 2;
}

void print_findings(const agent_host::LoadResult& r, std::ostream& out) {
  for (const auto& f : r.findings)
    out << (f.level == agent_host::Finding::Level::error ? "error: " : "warning: ") << f.text
        << "\n";
}

int doctor(const std::string& path) {
  const auto r = agent_host::load_config_file(path, agent_host::Environment::current());
  print_findings(r, std::cout);
  if (!r.ok()) {
    std::cout << "the configuration " << path << " has errors\n";
    return 1;
  }
  std::cout << "ok: " << path << " is good (" << r.config->adapters.size() << " adapters)\n";
  return 0;
}

int start(const std::string& path) {
  agent_host::keep_log_beside(path);
  auto r = agent_host::load_config_file(path, agent_host::Environment::current());
  print_findings(r, std::cerr);
  if (!r.ok()) {
    std::cerr << "agent-host: not started: the configuration " << path << " has errors\n";
    return 1;
  }
  if (sodium_init() < 0 || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::cerr << "agent-host: cannot initialise the crypto or HTTP library\n";
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  try {
    agent_host::Agent agent(io, tls, std::move(*r.config));
    boost::asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
    agent.start();
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "agent-host: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// One CLI adapter of the demo agent; `program` is its file in the demo programs' directory.
struct DemoAdapter {
  const char* id;
  const char* program;
  const char* trust_scope;
  const char* description;
};

// One adapter per capability a new user should see, none needing a model account: plain output,
// input typed into the terminal, a signed approval for every run, long coloured output to cancel.
constexpr DemoAdapter kDemoAdapters[] = {
    {"echo", nullptr, "auto", "回显参数 · 演示用，无需模型账号"},
    {"ask", "ask", "auto", "提一个问题，读你在终端里输入的回答 · 演示终端输入"},
    {"deploy", "deploy", "confirm-each", "假装部署 · 每次运行都要你签名批准"},
    {"progress", "progress", "auto", "彩色进度条，约一分钟 · 可随时取消"},
};

// The demo agent's rooms: the room list's default room and the room generated files join.
constexpr const char* kDemoRooms = R"(["default", "ai-pair"])";

// A configuration for the demo agent that `make run` starts.
int demo_config(const std::map<std::string, std::string>& opts) {
  for (const char* key : {"--relay", "--token", "--data-dir", "--programs"})
    if (!opts.count(key)) return usage();
  const std::string dir = opts.at("--data-dir");
  const std::string programs = opts.at("--programs");
  std::cout << "# Demo agent host started by scripts/run: adapters that need no model account.\n"
            << "relay_url   = " << quoted(opts.at("--relay")) << "\n"
            << "auth_token  = " << quoted(opts.at("--token")) << "\n"
            << "device_id   = \"demo-agent\"\n"
            << "join_rooms  = " << kDemoRooms << "\n\n"
            << "[gate]\n"
            << "rate_per_min  = 30\n"
            << "allowed_paths = [" << quoted(dir + "/demo-workspace") << "]\n"
            << "audit_db      = " << quoted(dir + "/demo-agent-audit.db") << "\n";
  for (const auto& a : kDemoAdapters) {
    const std::string command = a.program ? programs + "/" + a.program : a.id;
    std::cout << "\n[[adapter]]\n"
              << "id           = " << quoted(a.id) << "\n"
              << "kind         = \"cli\"\n"
              << "command      = " << quoted(command) << "\n"
              << "args         = []\n";
    // echo prints "--" instead of reading it as the end of its options.
    if (std::string_view(a.id) == "echo") std::cout << "end_of_options = false\n";
    std::cout << "trust_scope  = " << quoted(a.trust_scope) << "\n"
              << "description  = " << quoted(a.description) << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> opts;
  for (int i = 2; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  if (argc % 2 != 0) return usage();
  if (command == "demo-config") return demo_config(opts);
  if (argc != 4 || !opts.count("--config")) return usage();
  if (command == "doctor") return doctor(opts.at("--config"));
  if (command == "start") return start(opts.at("--config"));
  return usage();
}
