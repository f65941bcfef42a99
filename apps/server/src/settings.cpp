#include "settings.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "mail/mime.hpp"
#include "util/validation.hpp"

namespace tessary {
namespace {

// Attachments travel inline as data URLs; a few MB of file is a third more in base64.
constexpr std::size_t kDefaultMaxFrameBytes = 8 * 1024 * 1024;
// Anonymous sockets prove nothing about who sends: a frame of theirs may hold a
// small attachment, not a buffer's worth of memory each.
constexpr std::size_t kDefaultMaxAnonymousFrameBytes = 1024 * 1024;
// An 8 MiB message needs about 0.6 Mbit/s to make it in time.
constexpr std::int64_t kDefaultFrameDeadlineSeconds = 120;
// Connections of any kind; each costs a descriptor. Start-up lowers this to what
// the descriptor limit allows.
constexpr std::size_t kDefaultMaxConnections = 10000;
// Enough for a large office behind one address, each person with a room socket and
// a browser's few HTTP connections.
constexpr std::size_t kDefaultMaxConnectionsPerAddress = 256;
// The largest JSON request is an avatar data URL (at most 512 KiB of PNG).
constexpr std::size_t kDefaultMaxBodyBytes = 1024 * 1024;
// Enough history for a reconnect after a long break, small enough to replay quickly.
constexpr std::int64_t kDefaultRetainFrames = 1000;
// Caps disk per room when many attachments are retained.
constexpr std::int64_t kDefaultRetainBytes = 64 * 1024 * 1024;
// Caps the disk the relay log takes in all: the oldest frames of any room go first.
constexpr std::int64_t kDefaultRetainTotalBytes = 2LL * 1024 * 1024 * 1024;
// The machine this runs on by default is a developer laptop: one thread per core, at most 4.
constexpr unsigned kMaxDefaultThreads = 4;
// Two hashes at once (128 MiB) suit a small server; more only help with many sign-ins a second.
constexpr unsigned kDefaultHashWorkers = 2;
// A burst of sign-ins beyond this waits in the client, not in the server's memory.
constexpr std::size_t kDefaultHashQueue = 16;
// A person mistypes a few times; a guesser needs thousands of tries.
constexpr int kDefaultLoginFreePerAccount = 5;
// Several people may share one address (an office, a NAT).
constexpr int kDefaultLoginFreePerIp = 20;
constexpr std::int64_t kDefaultLoginDelaySeconds = 1;
constexpr std::int64_t kDefaultLoginMaxDelaySeconds = 15 * 60;
constexpr int kDefaultSignupFreeRefusals = 5;
// Enough to resend a lost mail soon; too slow to flood a mailbox.
constexpr std::int64_t kDefaultMailCooldownSeconds = 60;
// A person asks for a few links an hour; an office behind one address for some more.
constexpr std::int64_t kDefaultMailsPerClient = 20;
// Far above what a team's server sends, far below what gets a mail system's sender blocked.
constexpr std::int64_t kDefaultMailsPerHour = 500;
// The agent host configuration the client generates carries this placeholder token.
constexpr const char* kPlaceholderAgentToken = "zvek";

#ifndef TESSARY_DEFAULT_WEB_ROOT
#define TESSARY_DEFAULT_WEB_ROOT "apps/desktop/dist"
#endif

constexpr const char* kHelp = R"(Usage: tessary-server [options]
       tessary-server backup --to DIR [--data-dir DIR]    (see backup --help)
       tessary-server restore --from DIR [--data-dir DIR] (see restore --help)
       tessary-server admin COMMAND [ARGS]                (see admin --help)

Relay and account service for Tessary.

Options (environment variable in brackets):
  --listen HOST:PORT        address to listen on (default 127.0.0.1:8787) [TESSARY_LISTEN]
  --data-dir DIR            where databases and avatars live (default ./tessary-data) [TESSARY_DATA_DIR]
  --database URL            postgresql://USER:PASSWORD@HOST:PORT/DB shared by several nodes
                            (default: SQLite in the data directory) [TESSARY_DATABASE_URL]
  --node-id NAME            this node's name in logs and /healthz (default HOST-NAME:PORT)
                            [TESSARY_NODE_ID]
  --public-url URL          base of links in mails and invitations (default http://HOST:PORT)
                            [TESSARY_PUBLIC_URL]
  --agent-token TOKEN       token accepted on /agent/connect; without it the client's
                            placeholder is accepted, on loopback only [TESSARY_AGENT_TOKEN]
  --open-rooms ID,...       rooms anyone may enter without an account, anonymous devices
                            included (default none) [TESSARY_OPEN_ROOMS]
  --room-owners ROOM=EMAIL,...
                            the verified account that owns each room; open rooms have no
                            owner otherwise (default none) [TESSARY_ROOM_OWNERS]
  --cors-origin ORIGIN      allowed browser origin, repeatable (default tessary://localhost and
                            the server's own origin) [TESSARY_CORS_ORIGINS, comma-separated]
  --mail-file FILE          also append every mail as a JSON line to FILE [TESSARY_MAIL_FILE]
  --smtp-url URL            send mails through the relay at smtp://HOST:587 (STARTTLS required)
                            or smtps://HOST:465 [TESSARY_SMTP_URL]
  --smtp-user USER          the relay's user name [TESSARY_SMTP_USER]
  --smtp-password-file FILE the relay's password, the file's first line; or the environment
                            variable TESSARY_SMTP_PASSWORD (never a flag) [TESSARY_SMTP_PASSWORD_FILE]
  --smtp-insecure           plain smtp:// without STARTTLS, only to a relay on this machine
                            [TESSARY_SMTP_INSECURE=1]
  --mail-from MAILBOX       sender of mails, "Name <address>", required with --smtp-url
                            [TESSARY_MAIL_FROM]
  --web-root DIR            the client's web build served under /app/ [TESSARY_WEB_ROOT]
  --max-frame-bytes N       largest WebSocket frame (default 8388608) [TESSARY_MAX_FRAME_BYTES]
  --max-anonymous-frame-bytes N
                            largest frame from a socket without an account (default 1048576)
                            [TESSARY_MAX_ANONYMOUS_FRAME_BYTES]
  --frame-deadline-seconds N
                            a message must arrive whole within N seconds of its first byte,
                            else the connection is dropped (default 120)
                            [TESSARY_FRAME_DEADLINE_SECONDS]
  --max-connections N       open connections at most (default 10000, or fewer when the
                            descriptor limit is lower) [TESSARY_MAX_CONNECTIONS]
  --max-connections-per-address N
                            open connections from one client address (default 256)
                            [TESSARY_MAX_CONNECTIONS_PER_ADDRESS]
  --max-body-bytes N        largest HTTP request body (default 1048576) [TESSARY_MAX_BODY_BYTES]
  --retain-frames N         frames kept per room for replay (default 1000) [TESSARY_RETAIN_FRAMES]
  --retain-bytes N          bytes kept per room for replay (default 67108864) [TESSARY_RETAIN_BYTES]
  --retain-total-bytes N    bytes kept for replay across all rooms (default 2147483648)
                            [TESSARY_RETAIN_TOTAL_BYTES]
  --threads N               event loops, one thread each (default: cores, at most 4) [TESSARY_THREADS]
  --hash-workers N          threads hashing passwords, 64 MiB each (default 2) [TESSARY_HASH_WORKERS]
  --hash-queue N            sign-in requests that may wait for them; beyond, 503 (default 16)
                            [TESSARY_HASH_QUEUE]
  --login-free-attempts N   failed logins per account before it locks (default 5)
                            [TESSARY_LOGIN_FREE_ATTEMPTS]
  --login-free-attempts-per-ip N
                            failed logins per client address before it locks (default 20)
                            [TESSARY_LOGIN_FREE_ATTEMPTS_PER_IP]
  --login-delay SECONDS     first lock; doubles with each further failure (default 1)
                            [TESSARY_LOGIN_DELAY]
  --login-max-delay SECONDS longest lock (default 900) [TESSARY_LOGIN_MAX_DELAY]
  --signup-free-refusals N  sign-ups refused for a taken address per client address before
                            sign-up locks the same way (default 5) [TESSARY_SIGNUP_FREE_REFUSALS]
  --mail-cooldown SECONDS   least time between two mails to one address (default 60)
                            [TESSARY_MAIL_COOLDOWN]
  --mails-per-client N      mails that requests from one client address may cause per hour
                            (default 20) [TESSARY_MAILS_PER_CLIENT]
  --mails-per-hour N        mails the server sends per hour in all (default 500)
                            [TESSARY_MAILS_PER_HOUR]
  --trusted-proxies CIDR,...
                            reverse proxies whose Forwarded or X-Forwarded-For header names
                            the client (default none) [TESSARY_TRUSTED_PROXIES]
  --bus URL                 nats://HOST:PORT[,nats://HOST:PORT…]: nodes on one NATS JetStream
                            (and one database) serve as one; default: in this process [TESSARY_BUS_URL]
  --metrics-listen [HOST:]PORT
                            serve /metrics (Prometheus text) there; a port alone listens on
                            127.0.0.1 (default: not served) [TESSARY_METRICS_LISTEN]
  --help                    show this text
)";

template <typename T>
bool parse_number(std::string_view s, T& out, T min) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v < min) return false;
  out = v;
  return true;
}

bool parse_listen(std::string_view s, Settings& out) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto host = s.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::uint16_t port = 0;
  if (!parse_number<std::uint16_t>(s.substr(colon + 1), port, 0)) return false;
  out.host = std::string(host);
  out.port = port;
  return true;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  auto path = url.find('/', scheme_end + 3);
  return std::string(url.substr(0, path));
}

// Every comma-separated part a nats:// URL with a host.
bool bus_url(std::string_view value) {
  if (value.empty()) return false;
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    constexpr std::string_view kScheme = "nats://";
    if (item.substr(0, kScheme.size()) != kScheme || item.size() == kScheme.size()) return false;
    for (char c : item) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool Settings::loopback() const { return loopback_host(host); }

bool Settings::public_url_loopback() const {
  std::string_view rest = public_url;
  auto scheme_end = rest.find("://");
  if (scheme_end == std::string_view::npos) return false;
  rest.remove_prefix(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return rest.substr(1, rest.find(']') - 1) == "::1";
  return loopback_host(rest.substr(0, rest.find(':')));
}

namespace {

// The SMTP settings as a whole; reads TESSARY_SMTP_PASSWORD into `s`.
std::optional<std::string> check_smtp(Settings& s, EnvLookup env) {
  s.smtp_password = env("TESSARY_SMTP_PASSWORD");
  if (!s.smtp_url) {
    if (s.smtp_user || s.smtp_password_file || s.smtp_insecure) {
      return "--smtp-user, --smtp-password-file and --smtp-insecure need --smtp-url";
    }
    return std::nullopt;
  }
  if (!s.mail_from) return "--smtp-url needs --mail-from";
  if (s.smtp_password && s.smtp_password_file) {
    return "give the SMTP password once: --smtp-password-file or TESSARY_SMTP_PASSWORD";
  }
  if ((s.smtp_password || s.smtp_password_file) && !s.smtp_user) {
    return "an SMTP password needs --smtp-user";
  }
  if (s.smtp_insecure) {
    // Without TLS the password and the links cross the network in the clear.
    std::string_view rest = *s.smtp_url;
    if (!rest.starts_with("smtp://")) return "--smtp-insecure applies to smtp:// only";
    rest.remove_prefix(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    bool loopback = rest.starts_with('[') ? rest.substr(1, rest.find(']') - 1) == "::1"
                                          : loopback_host(rest.substr(0, rest.find(':')));
    if (!loopback) return "--smtp-insecure is for a relay on this machine only";
  }
  return std::nullopt;
}

}  // namespace

namespace {

// PORT alone (on loopback), or HOST:PORT with [ ] around an IPv6 host.
bool parse_metrics_listen(std::string_view value, Settings& s) {
  auto colon = value.rfind(':');
  std::string_view host = colon == std::string_view::npos ? "127.0.0.1" : value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 0;
  auto port_text = colon == std::string_view::npos ? value : value.substr(colon + 1);
  if (!parse_number<std::uint16_t>(port_text, port, 0)) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  s.metrics_host = std::string(host);
  s.metrics_port = port;
  return true;
}

}  // namespace

std::optional<std::string> Settings::effective_agent_token() const {
  if (agent_token) return agent_token;
  // The placeholder is public: only a server that nobody else reaches may take it.
  if (loopback() && public_url_loopback()) return std::string(kPlaceholderAgentToken);
  return std::nullopt;
}

std::variant<Settings, HelpRequested, SettingsError> parse_settings(int argc,
                                                                    const char* const* argv,
                                                                    EnvLookup env) {
  struct Option {
    const char* flag;
    const char* env;
  };
  static constexpr Option kOptions[] = {
      {"--listen", "TESSARY_LISTEN"},
      {"--data-dir", "TESSARY_DATA_DIR"},
      {"--database", "TESSARY_DATABASE_URL"},
      {"--node-id", "TESSARY_NODE_ID"},
      {"--public-url", "TESSARY_PUBLIC_URL"},
      {"--agent-token", "TESSARY_AGENT_TOKEN"},
      {"--open-rooms", "TESSARY_OPEN_ROOMS"},
      {"--room-owners", "TESSARY_ROOM_OWNERS"},
      {"--cors-origin", "TESSARY_CORS_ORIGINS"},
      {"--mail-file", "TESSARY_MAIL_FILE"},
      {"--smtp-url", "TESSARY_SMTP_URL"},
      {"--smtp-user", "TESSARY_SMTP_USER"},
      {"--smtp-password-file", "TESSARY_SMTP_PASSWORD_FILE"},
      {"--smtp-insecure", "TESSARY_SMTP_INSECURE"},
      {"--mail-from", "TESSARY_MAIL_FROM"},
      {"--web-root", "TESSARY_WEB_ROOT"},
      {"--max-frame-bytes", "TESSARY_MAX_FRAME_BYTES"},
      {"--max-anonymous-frame-bytes", "TESSARY_MAX_ANONYMOUS_FRAME_BYTES"},
      {"--frame-deadline-seconds", "TESSARY_FRAME_DEADLINE_SECONDS"},
      {"--max-connections", "TESSARY_MAX_CONNECTIONS"},
      {"--max-connections-per-address", "TESSARY_MAX_CONNECTIONS_PER_ADDRESS"},
      {"--max-body-bytes", "TESSARY_MAX_BODY_BYTES"},
      {"--retain-frames", "TESSARY_RETAIN_FRAMES"},
      {"--retain-bytes", "TESSARY_RETAIN_BYTES"},
      {"--retain-total-bytes", "TESSARY_RETAIN_TOTAL_BYTES"},
      {"--threads", "TESSARY_THREADS"},
      {"--hash-workers", "TESSARY_HASH_WORKERS"},
      {"--hash-queue", "TESSARY_HASH_QUEUE"},
      {"--login-free-attempts", "TESSARY_LOGIN_FREE_ATTEMPTS"},
      {"--login-free-attempts-per-ip", "TESSARY_LOGIN_FREE_ATTEMPTS_PER_IP"},
      {"--login-delay", "TESSARY_LOGIN_DELAY"},
      {"--login-max-delay", "TESSARY_LOGIN_MAX_DELAY"},
      {"--signup-free-refusals", "TESSARY_SIGNUP_FREE_REFUSALS"},
      {"--mail-cooldown", "TESSARY_MAIL_COOLDOWN"},
      {"--mails-per-client", "TESSARY_MAILS_PER_CLIENT"},
      {"--mails-per-hour", "TESSARY_MAILS_PER_HOUR"},
      {"--trusted-proxies", "TESSARY_TRUSTED_PROXIES"},
      {"--bus", "TESSARY_BUS_URL"},
      {"--metrics-listen", "TESSARY_METRICS_LISTEN"},
  };
  // Collect values: flags first, environment only for options no flag gave.
  std::vector<std::pair<std::string, std::string>> given;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return HelpRequested{kHelp};
    // A password on the command line is visible to every user of the machine.
    if (arg == "--smtp-password" || arg.starts_with("--smtp-password=")) {
      return SettingsError{
          "--smtp-password is not accepted: give --smtp-password-file or TESSARY_SMTP_PASSWORD"};
    }
    // The one switch without a value.
    if (arg == "--smtp-insecure") {
      given.emplace_back("--smtp-insecure", "1");
      continue;
    }
    std::string value;
    std::string name(arg);
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    } else {
      if (i + 1 >= argc) return SettingsError{"missing value for " + name};
      value = argv[++i];
    }
    bool known = false;
    for (const auto& o : kOptions) known = known || name == o.flag;
    if (!known) return SettingsError{"unknown option " + name + " (see --help)"};
    given.emplace_back(name, value);
  }
  for (const auto& o : kOptions) {
    bool from_flag = false;
    for (const auto& g : given) from_flag = from_flag || g.first == o.flag;
    if (from_flag) continue;
    if (auto v = env(o.env)) {
      if (std::string_view(o.flag) == "--cors-origin") {
        std::string_view rest = *v;
        while (!rest.empty()) {
          auto comma = rest.find(',');
          auto item = rest.substr(0, comma);
          if (!item.empty()) given.emplace_back(o.flag, std::string(item));
          rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
      } else {
        given.emplace_back(o.flag, *v);
      }
    }
  }

  Settings s;
  s.web_root = TESSARY_DEFAULT_WEB_ROOT;
  s.max_frame_bytes = kDefaultMaxFrameBytes;
  s.max_anonymous_frame_bytes = kDefaultMaxAnonymousFrameBytes;
  s.frame_deadline_s = kDefaultFrameDeadlineSeconds;
  s.max_connections = kDefaultMaxConnections;
  s.max_connections_per_address = kDefaultMaxConnectionsPerAddress;
  s.max_body_bytes = kDefaultMaxBodyBytes;
  s.retain_frames = kDefaultRetainFrames;
  s.retain_bytes = kDefaultRetainBytes;
  s.retain_total_bytes = kDefaultRetainTotalBytes;
  s.threads = std::max(1u, std::min(kMaxDefaultThreads, std::thread::hardware_concurrency()));
  s.hash_workers = kDefaultHashWorkers;
  s.hash_queue = kDefaultHashQueue;
  s.login_free_per_account = kDefaultLoginFreePerAccount;
  s.login_free_per_ip = kDefaultLoginFreePerIp;
  s.login_delay_s = kDefaultLoginDelaySeconds;
  s.login_max_delay_s = kDefaultLoginMaxDelaySeconds;
  s.signup_free_refusals = kDefaultSignupFreeRefusals;
  s.mail_cooldown_s = kDefaultMailCooldownSeconds;
  s.mails_per_client = kDefaultMailsPerClient;
  s.mails_per_hour = kDefaultMailsPerHour;
  for (const auto& [name, value] : given) {
    bool ok = true;
    if (name == "--listen") {
      ok = parse_listen(value, s);
    } else if (name == "--data-dir") {
      s.data_dir = value;
    } else if (name == "--database") {
      ok = value.starts_with("postgresql://") || value.starts_with("postgres://");
      if (!ok) return SettingsError{"--database: expected a postgresql:// URL"};
      s.database_url = value;
    } else if (name == "--node-id") {
      ok = !value.empty();
      s.node_id = value;
    } else if (name == "--public-url") {
      s.public_url = value;
    } else if (name == "--agent-token") {
      ok = !value.empty();
      s.agent_token = value;
    } else if (name == "--open-rooms") {
      std::string_view rest = value;
      while (ok && !rest.empty()) {
        auto comma = rest.find(',');
        auto item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item.empty()) continue;
        // Direct rooms belong to their two accounts; no operator opens them.
        ok = validate::wire_id(item) && item.substr(0, 3) != "dm-";
        s.open_rooms.emplace_back(item);
      }
    } else if (name == "--room-owners") {
      std::string_view rest = value;
      while (ok && !rest.empty()) {
        auto comma = rest.find(',');
        auto item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        auto room = item.substr(0, eq);
        auto email = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        ok = validate::wire_id(room) && room.substr(0, 3) != "dm-" && !validate::email(email);
        s.room_owners.emplace_back(room, email);
      }
    } else if (name == "--cors-origin") {
      s.cors_origins.push_back(value);
    } else if (name == "--mail-file") {
      s.mail_file = value;
    } else if (name == "--smtp-url") {
      // The URL may carry credentials: the error does not repeat it.
      if (!value.starts_with("smtp://") && !value.starts_with("smtps://")) {
        return SettingsError{
            "invalid value for --smtp-url: expected smtp://HOST[:PORT] or "
            "smtps://HOST[:PORT]"};
      }
      s.smtp_url = value;
    } else if (name == "--smtp-user") {
      s.smtp_user = value;
    } else if (name == "--smtp-password-file") {
      s.smtp_password_file = value;
    } else if (name == "--smtp-insecure") {
      ok = value == "1" || value == "0" || value == "true" || value == "false";
      s.smtp_insecure = value == "1" || value == "true";
    } else if (name == "--mail-from") {
      ok = mail::parse_mailbox(value).has_value();
      s.mail_from = value;
    } else if (name == "--metrics-listen") {
      ok = parse_metrics_listen(value, s);
    } else if (name == "--web-root") {
      s.web_root = value;
    } else if (name == "--max-frame-bytes") {
      ok = parse_number<std::size_t>(value, s.max_frame_bytes, 1024);
    } else if (name == "--max-anonymous-frame-bytes") {
      ok = parse_number<std::size_t>(value, s.max_anonymous_frame_bytes, 1024);
    } else if (name == "--frame-deadline-seconds") {
      ok = parse_number<std::int64_t>(value, s.frame_deadline_s, 1);
    } else if (name == "--max-connections") {
      ok = parse_number<std::size_t>(value, s.max_connections, 1);
    } else if (name == "--max-connections-per-address") {
      ok = parse_number<std::size_t>(value, s.max_connections_per_address, 1);
    } else if (name == "--max-body-bytes") {
      ok = parse_number<std::size_t>(value, s.max_body_bytes, 1024);
    } else if (name == "--retain-frames") {
      ok = parse_number<std::int64_t>(value, s.retain_frames, 1);
    } else if (name == "--retain-bytes") {
      ok = parse_number<std::int64_t>(value, s.retain_bytes, 1);
    } else if (name == "--retain-total-bytes") {
      ok = parse_number<std::int64_t>(value, s.retain_total_bytes, 1);
    } else if (name == "--threads") {
      ok = parse_number<unsigned>(value, s.threads, 1);
    } else if (name == "--hash-workers") {
      ok = parse_number<unsigned>(value, s.hash_workers, 1);
    } else if (name == "--hash-queue") {
      ok = parse_number<std::size_t>(value, s.hash_queue, 0);
    } else if (name == "--login-free-attempts") {
      ok = parse_number<int>(value, s.login_free_per_account, 1);
    } else if (name == "--login-free-attempts-per-ip") {
      ok = parse_number<int>(value, s.login_free_per_ip, 1);
    } else if (name == "--login-delay") {
      ok = parse_number<std::int64_t>(value, s.login_delay_s, 1);
    } else if (name == "--login-max-delay") {
      ok = parse_number<std::int64_t>(value, s.login_max_delay_s, 1);
    } else if (name == "--signup-free-refusals") {
      ok = parse_number<int>(value, s.signup_free_refusals, 1);
    } else if (name == "--mail-cooldown") {
      ok = parse_number<std::int64_t>(value, s.mail_cooldown_s, 0);
    } else if (name == "--mails-per-client") {
      ok = parse_number<std::int64_t>(value, s.mails_per_client, 1);
    } else if (name == "--mails-per-hour") {
      ok = parse_number<std::int64_t>(value, s.mails_per_hour, 1);
    } else if (name == "--trusted-proxies") {
      auto blocks = net::AddressBlocks::parse(value);
      ok = blocks.has_value();
      if (ok) s.trusted_proxies = std::move(*blocks);
    } else if (name == "--bus") {
      // The URL may carry credentials: the error does not repeat it.
      if (!bus_url(value)) {
        return SettingsError{"invalid value for --bus: expected nats://HOST:PORT[,nats://…]"};
      }
      s.bus = value;
    }
    if (!ok) return SettingsError{"invalid value for " + name + ": " + value};
  }
  if (auto error = check_smtp(s, env)) return SettingsError{*error};
  s.login_max_delay_s = std::max(s.login_max_delay_s, s.login_delay_s);
  // More than the largest frame would only make a socket's limit the larger one.
  s.max_anonymous_frame_bytes = std::min(s.max_anonymous_frame_bytes, s.max_frame_bytes);
  if (s.node_id.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !host[0]) std::strcpy(host, "localhost");
    s.node_id = std::string(host) + ":" + std::to_string(s.port);
  }
  while (!s.public_url.empty() && s.public_url.back() == '/') s.public_url.pop_back();
  if (s.public_url.empty()) {
    bool v6 = s.host.find(':') != std::string::npos;
    s.public_url = "http://" + (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
  }
  if (!s.agent_token && !s.public_url_loopback()) {
    return SettingsError{"--agent-token (or TESSARY_AGENT_TOKEN) is required: the public URL " +
                         s.public_url +
                         " is not on this machine, and agent hosts must not connect with the "
                         "client's placeholder token there"};
  }
  if (s.cors_origins.empty()) {
    s.cors_origins.push_back("tessary://localhost");
    auto own = origin_of(s.public_url);
    s.cors_origins.push_back(own);
    // The same loopback server is reached under both of its loopback names.
    for (auto [a, b] :
         {std::pair{"//127.0.0.1:", "//localhost:"}, {"//localhost:", "//127.0.0.1:"}}) {
      if (auto at = own.find(a); at != std::string::npos) {
        s.cors_origins.push_back(own.substr(0, at) + b +
                                 own.substr(at + std::string_view(a).size()));
      }
    }
  }
  return s;
}

}  // namespace tessary
