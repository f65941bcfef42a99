#pragma once
// Server settings from flags, with environment variables as fallbacks.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary {

struct Settings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::string data_dir = "tessary-data";
  std::string public_url;  // without trailing "/"
  std::optional<std::string> agent_token;
  std::vector<std::string> cors_origins;
  std::optional<std::string> mail_file;
  std::string web_root;
  std::size_t max_frame_bytes = 0;
  std::size_t max_anonymous_frame_bytes = 0;  // for sockets that proved no account
  std::size_t max_body_bytes = 0;
  std::int64_t retain_frames = 0;
  std::int64_t retain_bytes = 0;
  std::int64_t retain_total_bytes = 0;
  unsigned threads = 0;
  std::size_t max_connections = 0;
  std::size_t max_connections_per_address = 0;

  bool loopback() const;
  // Whether the public URL names this machine itself (no proxy in front for others).
  bool public_url_loopback() const;
  // The token /agent/connect accepts, or none when the endpoint is closed.
  std::optional<std::string> effective_agent_token() const;
};

struct HelpRequested {
  std::string text;
};
struct SettingsError {
  std::string message;
};

// `env` looks up an environment variable (injected so tests need no real environment).
using EnvLookup = std::optional<std::string> (*)(const char*);
std::variant<Settings, HelpRequested, SettingsError> parse_settings(int argc,
                                                                    const char* const* argv,
                                                                    EnvLookup env);
std::optional<std::string> process_env(const char* name);

}  // namespace tessary
