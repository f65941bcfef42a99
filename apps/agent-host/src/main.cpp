#include <iostream>
#include <string>

#include "config.h"

namespace {

int usage() {
  std::cerr << "usage: agent-host start --config PATH\n"
               "       agent-host doctor --config PATH\n";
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[2]) != "--config") return usage();
  const std::string command = argv[1];
  if (command == "doctor") return doctor(argv[3]);
  return usage();
}
