#pragma once
// Server settings from flags, with environment variables as fallbacks.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/addresses.hpp"

namespace tessary {

struct Settings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::string data_dir = "tessary-data";
  // postgresql:// URL of the database several nodes share; absent: SQLite in data_dir.
  std::optional<std::string> database_url;
  // This node's name in logs and /healthz: host name and port unless given.
  std::string node_id;
  std::string public_url;  // without trailing "/"
  std::optional<std::string> agent_token;
  std::vector<std::string> open_rooms;  // rooms anonymous devices may enter
  // (room, e-mail address) pairs: the account the operator names as each room's owner.
  std::vector<std::pair<std::string, std::string>> room_owners;
  std::vector<std::string> cors_origins;
  std::optional<std::string> mail_file;
  // Mail through an SMTP relay; without one, mails reach only the log and mail_file.
  std::optional<std::string> smtp_url;
  std::optional<std::string> smtp_user;
  std::optional<std::string> smtp_password_file;
  std::optional<std::string> smtp_password;  // from TESSARY_SMTP_PASSWORD, never a flag
  bool smtp_insecure = false;                // plain smtp:// to a relay on this machine
  std::optional<std::string> mail_from;
  // /metrics on an address of its own; none: not served.
  std::optional<std::string> metrics_host;
  std::uint16_t metrics_port = 0;
  std::string web_root;
  std::size_t max_frame_bytes = 0;
  std::size_t max_anonymous_frame_bytes = 0;  // for sockets that proved no account
  // A WebSocket message must arrive whole within this many seconds of its first byte.
  std::int64_t frame_deadline_s = 0;
  std::size_t max_body_bytes = 0;
  std::int64_t retain_frames = 0;
  std::int64_t retain_bytes = 0;
  std::int64_t retain_total_bytes = 0;
  unsigned threads = 0;
  // Password hashing: threads (each holds 64 MiB while it hashes) and requests that may wait.
  unsigned hash_workers = 0;
  std::size_t hash_queue = 0;
  // Sign-in guessing: failed logins allowed per account and per client address before the
  // first lock; the first lock in seconds (doubling with each failure) and the longest.
  int login_free_per_account = 0;
  int login_free_per_ip = 0;
  std::int64_t login_delay_s = 0;
  std::int64_t login_max_delay_s = 0;
  // Sign-ups refused for a taken address, per client address, before sign-up locks the same way.
  int signup_free_refusals = 0;
  // Seconds between two mails to one address.
  std::int64_t mail_cooldown_s = 0;
  // Mails that requests from one client address, and from all, may cause per hour.
  std::int64_t mails_per_client = 0;
  std::int64_t mails_per_hour = 0;
  // Reverse proxies whose forwarding headers name the client; nobody else's are read.
  net::AddressBlocks trusted_proxies;
  std::size_t max_connections = 0;
  std::size_t max_connections_per_address = 0;
  // nats://… of the bus the nodes of one service share; none: in this process.
  std::optional<std::string> bus;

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
