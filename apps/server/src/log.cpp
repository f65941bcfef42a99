/*
 * Formats each message as one stderr line. The mutex guards the node name and keeps lines from
 * different threads from mixing.
 */
#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace tessary::log {
namespace {

std::mutex g_mu;
std::string g_node;

void write(const char* level, std::string_view message) {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::lock_guard lock(g_mu);
  // The explicit precision is needed because a string_view may lack a terminating NUL.
  std::fprintf(stderr, "%s %s%s %.*s\n", stamp, g_node.c_str(), level,
               static_cast<int>(message.size()), message.data());
}

}  // namespace

void set_node(std::string_view node) {
  std::lock_guard lock(g_mu);
  // The space is stored with the name so that lines written before this call have no gap.
  g_node = std::string(node) + " ";
}

void info(std::string_view message) { write("info", message); }
void warn(std::string_view message) { write("warn", message); }
void error(std::string_view message) { write("error", message); }

}  // namespace tessary::log
