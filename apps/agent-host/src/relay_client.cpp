/*
 * Keeps a WebSocket connection to the relay going and queues text frames for it. RelayClient owns
 * the queue, the retry timer and the current Connection; a Session carries one connection through
 * resolve, connect, optional TLS, WebSocket handshake and read loop, and reports back through
 * ConnectionEvents. A failed Session is never reused: on_closed schedules connect, which builds a
 * new one under a new generation number. The queue outlives connections, so unsent frames go out
 * on the next one, after the greeting.
 */
#include "relay_client.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <iostream>

namespace agent_host {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Reconnection: 1 s doubling to 30 s with ±20 % jitter, the same rhythm as the clients.
constexpr int INITIAL_BACKOFF_MS = 1000;
constexpr int MAX_BACKOFF_MS = 30000;
constexpr double BACKOFF_JITTER = 0.2;
// Resolve, connect, TLS and WebSocket handshakes together.
constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
// The relay pings every 20 s; a minute without anything means the connection is dead.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
// The relay's largest frame; anything above is not from a healthy relay.
constexpr size_t MAX_INBOUND_FRAME_BYTES = 8 * 1024 * 1024;
// What one masked write hands the socket at most.
constexpr size_t WRITE_BUFFER_BYTES = 64 * 1024;
// Output queued toward the relay above this pauses terminal reading (the program then
// blocks on its own writes); below LOW it resumes.
constexpr size_t QUEUE_HIGH_BYTES = 1024 * 1024;
constexpr size_t QUEUE_LOW_BYTES = 256 * 1024;
// Hard bound for what cannot be paused (notices, model answers while the relay is away):
// the relay's own per-connection limit. Frames beyond it are dropped with a log line.
constexpr size_t MAX_QUEUE_BYTES = 64 * 1024 * 1024;

}  // namespace

std::optional<RelayUrl> parse_relay_url(std::string_view url) {
  RelayUrl out;
  if (url.rfind("wss://", 0) == 0) {
    out.tls = true;
    url.remove_prefix(6);
  } else if (url.rfind("ws://", 0) == 0) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (!out.target.empty() && out.target.front() == '?') out.target.insert(0, "/");
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // An IPv6 literal is stored without its brackets, because the resolver takes the bare address:
    // "[::1]:9000" gives host "::1" and port "9000". do_ws_handshake puts the brackets back for
    // the Host header.
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else {
    const size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  return out;
}

// Hides whether TLS is used, so RelayClient can hold either kind of Session through one pointer.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void start() = 0;
  virtual void write(std::shared_ptr<const std::string> text,
                     std::function<void(beast::error_code)> done) = 0;
  virtual void close() = 0;
};

namespace {

struct ConnectionEvents {
  std::function<void()> on_open;
  std::function<void(std::string)> on_text;
  std::function<void(std::string)> on_closed;
};

// One connection attempt and, if it succeeds, the connection. Each asynchronous handler holds a
// shared_ptr to the Session, so the object lives until its last pending operation has completed,
// even after RelayClient has dropped its own pointer. It therefore has to be created with
// make_shared.
template <bool Tls>
class Session : public Connection, public std::enable_shared_from_this<Session<Tls>> {
  using Next = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Session(boost::asio::io_context& io, boost::asio::ssl::context& tls, RelayUrl url,
          std::string token, ConnectionEvents events)
      : resolver_(io),
        ws_(make_stream(io, tls)),
        url_(std::move(url)),
        token_(std::move(token)),
        events_(std::move(events)) {}

  void start() override {
    resolver_.async_resolve(url_.host, url_.port,
                            [self = this->shared_from_this()](auto ec, auto results) {
                              self->on_resolve(ec, results);
                            });
  }

  // The stream allows only one write at a time; RelayClient::pump keeps to that. The handler
  // captures `text` because async_write refers to the bytes without copying them. `done` runs
  // before fail, so the owner hears of the failed write before on_closed.
  void write(std::shared_ptr<const std::string> text,
             std::function<void(beast::error_code)> done) override {
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(*text),
                    [self = this->shared_from_this(), text, done](beast::error_code ec, size_t) {
                      done(ec);
                      if (ec) self->fail(ec, "write");
                    });
  }

  void close() override {
    // Set before the socket closes, so that the operations this aborts end quietly in fail and
    // on_closed is not called for a deliberate close.
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  static websocket::stream<Next> make_stream(boost::asio::io_context& io,
                                             boost::asio::ssl::context& tls) {
    if constexpr (Tls)
      return websocket::stream<Next>(io, tls);
    else
      return websocket::stream<Next>(io);
  }

  void on_resolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (ec) return fail(ec, "resolve " + url_.host);
    endpoints_.assign(results.begin(), results.end());
    // One deadline shared by the connection attempts to all addresses and the TLS handshake; it is
    // not renewed for each address.
    beast::get_lowest_layer(ws_).expires_after(HANDSHAKE_TIMEOUT);
    try_endpoint(0, boost::asio::error::host_not_found);
  }

  // Each address in turn, on a socket opened close-on-exec: agent programs started while it
  // exists must not inherit the authenticated connection.
  void try_endpoint(size_t index, beast::error_code last) {
    // `last` is the error of the previous address, so the report names the final failure; with an
    // empty list it is the host_not_found passed in by on_resolve.
    if (index >= endpoints_.size()) return fail(last, "connect");
    auto& socket = beast::get_lowest_layer(ws_).socket();
    beast::error_code ec;
    socket.close(ec);
    const tcp::endpoint ep = endpoints_[index].endpoint();
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return fail(beast::error_code(errno, boost::system::system_category()), "socket");
    socket.assign(ep.protocol(), fd, ec);
    // The socket owns the descriptor only after a successful assign; until then it has to be
    // closed by hand.
    if (ec) {
      ::close(fd);
      return fail(ec, "socket");
    }
    beast::get_lowest_layer(ws_).async_connect(
        ep, [self = this->shared_from_this(), index](beast::error_code ec) {
          if (ec && ec != boost::asio::error::operation_aborted && !self->closed_)
            return self->try_endpoint(index + 1, ec);
          self->on_connect(ec);
        });
  }

  void on_connect(beast::error_code ec) {
    if (ec) return fail(ec, "connect");
    // Output is written in whole frames; waiting for more bytes (Nagle) only adds latency.
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (Tls) {
      auto& ssl = ws_.next_layer();
      // Sends the host name in the TLS greeting (SNI), so that a server with several names can
      // choose the matching certificate. The callback set below then checks the certificate
      // against the same host.
      if (!SSL_set_tlsext_host_name(ssl.native_handle(), url_.host.c_str()))
        return fail(beast::error_code(static_cast<int>(::ERR_get_error()),
                                      boost::asio::error::get_ssl_category()),
                    "TLS name");
      ssl.set_verify_mode(boost::asio::ssl::verify_peer);
      ssl.set_verify_callback(boost::asio::ssl::host_name_verification(url_.host));
      ssl.async_handshake(boost::asio::ssl::stream_base::client,
                          [self = this->shared_from_this()](beast::error_code ec) {
                            if (ec) return self->fail(ec, "TLS handshake");
                            self->do_ws_handshake();
                          });
    } else {
      do_ws_handshake();
    }
  }

  void do_ws_handshake() {
    // The WebSocket stream has its own timers from here on; the TCP deadline must be switched off,
    // or it would cut a healthy connection 30 s after connecting began.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = HANDSHAKE_TIMEOUT;
    timeouts.idle_timeout = IDLE_TIMEOUT;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(MAX_INBOUND_FRAME_BYTES);
    // A client masks what it sends through this buffer; at the default 4 KiB an output frame
    // of a busy terminal took a hundred fragments and as many system calls.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(WRITE_BUFFER_BYTES);
    ws_.set_option(websocket::stream_base::decorator([token = token_](websocket::request_type& r) {
      r.set(beast::http::field::authorization, "Bearer " + token);
      r.set(beast::http::field::user_agent, "tessary-agent-host");
    }));
    // The Host header leaves out the scheme's usual port and brackets an IPv6 address: "::1" with
    // port 9000 becomes "[::1]:9000".
    const bool default_port = url_.port == (Tls ? "443" : "80");
    const std::string host =
        url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    ws_.async_handshake(
        response_, default_port ? host : host + ":" + url_.port, url_.target,
        [self = this->shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
  }

  void on_handshake(beast::error_code ec) {
    if (ec) {
      // A declined upgrade still fills response_, so its status can separate a rejected token from
      // other handshake errors.
      if (response_.result_int() == 401 || response_.result_int() == 403)
        return fail(ec, "the relay refused auth_token (HTTP " +
                            std::to_string(response_.result_int()) + ")");
      return fail(ec, "WebSocket handshake");
    }
    if (closed_) return;
    events_.on_open();
    do_read();
  }

  void do_read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) return fail(ec, "read");
    if (closed_) return;
    // Frames that are not text are discarded without notice.
    if (ws_.got_text()) events_.on_text(beast::buffers_to_string(buffer_.data()));
    // async_read appends to the buffer, so without this the next message would arrive joined to
    // the previous one.
    buffer_.consume(buffer_.size());
    do_read();
  }

  // A lost connection can fail a pending read and a pending write alike; closed_ lets only the
  // first through, so on_closed runs at most once per Session.
  void fail(beast::error_code ec, const std::string& what) {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    events_.on_closed(what + ": " + ec.message());
  }

  tcp::resolver resolver_;
  std::vector<tcp::resolver::results_type::value_type> endpoints_;
  websocket::stream<Next> ws_;
  RelayUrl url_;
  std::string token_;
  ConnectionEvents events_;
  beast::flat_buffer buffer_;
  websocket::response_type response_;
  bool closed_ = false;
};

}  // namespace

RelayClient::RelayClient(boost::asio::io_context& io, boost::asio::ssl::context& tls, RelayUrl url,
                         std::string auth_token, Events events)
    : io_(io),
      tls_(tls),
      url_(std::move(url)),
      auth_token_(std::move(auth_token)),
      events_(std::move(events)),
      retry_timer_(io) {}

// Dropping conn_ alone would not end the connection, since the pending read keeps the Session
// alive.
RelayClient::~RelayClient() {
  if (conn_) conn_->close();
}

void RelayClient::start() { connect(); }

void RelayClient::connect() {
  // Callbacks carry the generation they were made for, and those of an earlier connection no
  // longer match, so a late event cannot disturb its successor.
  const uint64_t gen = ++generation_;
  ConnectionEvents ev{
      [this, gen] { on_open(gen); },
      [this, gen](std::string text) {
        if (gen == generation_) events_.on_text(text);
      },
      [this, gen](std::string why) { on_closed(gen, why); },
  };
  if (url_.tls)
    conn_ = std::make_shared<Session<true>>(io_, tls_, url_, auth_token_, std::move(ev));
  else
    conn_ = std::make_shared<Session<false>>(io_, tls_, url_, auth_token_, std::move(ev));
  conn_->start();
}

void RelayClient::on_open(uint64_t generation) {
  if (generation != generation_) return;
  open_ = true;
  // The completion of a write cut off by the lost connection never clears this flag, so a new
  // connection starts with it reset.
  writing_ = false;
  auto greeting = events_.greeting();
  // Pushing to the front in reverse keeps the greeting's order and puts it ahead of frames left
  // from before: greeting A, B and waiting C go out as A, B, C.
  for (auto it = greeting.rbegin(); it != greeting.rend(); ++it) {
    queued_bytes_ += it->size();
    queue_.push_front(std::make_shared<const std::string>(std::move(*it)));
  }
  std::cerr << "agent-host: connected to the relay " << url_.host << ":" << url_.port << "\n";
  pump();
}

void RelayClient::on_closed(uint64_t generation, const std::string& why) {
  if (generation != generation_) return;
  const bool was_open = open_;
  open_ = false;
  writing_ = false;
  conn_.reset();
  // Successive steps are 1000, 2000, 4000, 8000, 16000 and then 30000 ms, as 32000 is capped.
  // Jitter is applied after the cap, so a delay can reach 36000 ms.
  backoff_ms_ = backoff_ms_ == 0 ? INITIAL_BACKOFF_MS : std::min(backoff_ms_ * 2, MAX_BACKOFF_MS);
  std::uniform_real_distribution<double> jitter(1 - BACKOFF_JITTER, 1 + BACKOFF_JITTER);
  const int delay = static_cast<int>(backoff_ms_ * jitter(rng_));
  std::cerr << "agent-host: relay " << (was_open ? "connection lost" : "unreachable") << " (" << why
            << "); retrying in " << delay << " ms\n";
  if (was_open && events_.on_disconnected) events_.on_disconnected();
  retry_timer_.expires_after(std::chrono::milliseconds(delay));
  retry_timer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error and must not reconnect.
    if (!ec) connect();
  });
}

// Also accepts frames while disconnected; they wait in the queue until on_open calls pump. The
// size limit is checked before the frame is added, so a frame is queued whole or not at all.
void RelayClient::send(std::string text) {
  if (queued_bytes_ + text.size() > MAX_QUEUE_BYTES) {
    std::cerr << "agent-host: relay queue full; a frame of " << text.size()
              << " bytes was dropped\n";
    return;
  }
  queued_bytes_ += text.size();
  queue_.push_back(std::make_shared<const std::string>(std::move(text)));
  pump();
}

// Starts a write only when the connection is open and no other write is running; each completion
// then starts the next until the queue is empty. The frame stays at the front until its write
// succeeds, so a failed one is sent again in full after reconnecting.
void RelayClient::pump() {
  if (!open_ || writing_ || queue_.empty()) return;
  writing_ = true;
  const uint64_t gen = generation_;
  conn_->write(queue_.front(), [this, gen](beast::error_code ec) {
    if (gen != generation_ || ec) return;  // the frame stays queued for the next connection
    writing_ = false;
    queued_bytes_ -= queue_.front()->size();
    queue_.pop_front();
    notify_writable();
    pump();
  });
}

// Runs `ready` once there is room, and always through post, never inside this call. With 300 KiB
// queued it is posted at once; with 1 MiB queued it waits until the queue is down to 256 KiB. The
// gap between the limits keeps readers from stopping and starting on every frame.
void RelayClient::when_writable(std::function<void()> ready) {
  if (queued_bytes_ < QUEUE_HIGH_BYTES) {
    boost::asio::post(io_, std::move(ready));
    return;
  }
  waiting_.push_back(std::move(ready));
}

void RelayClient::notify_writable() {
  if (waiting_.empty() || queued_bytes_ > QUEUE_LOW_BYTES) return;
  auto ready = std::move(waiting_);
  // A moved-from vector has unspecified contents; clearing it makes sure no callback is left to be
  // posted twice.
  waiting_.clear();
  for (auto& fn : ready) boost::asio::post(io_, std::move(fn));
}

}  // namespace agent_host
