#include "net/http_session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket.hpp>

#include "http/router.hpp"
#include "net/agent_session.hpp"
#include "net/client_address.hpp"
#include "net/relay_session.hpp"
#include "util/text.hpp"

namespace tessary::net {
namespace {

namespace bhttp = http::bhttp;
// A request must arrive whole within this time; idle keep-alive connections end too.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// How long a closing connection may go on sending input that is read and dropped: enough for the
// rest of a few-MB refused body on any working link, short enough not to hold a socket for long.
constexpr auto kLingerTimeout = std::chrono::seconds(5);
// Request line and headers; a browser's are a few KB.
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;

}  // namespace

HttpSession::HttpSession(boost::asio::ip::tcp::socket&& socket, Services& services,
                         boost::asio::thread_pool& blocking, BoundedPool& hashing,
                         ConnectionSlot slot)
    : stream_(std::move(socket)),
      services_(services),
      blocking_(blocking),
      hashing_(hashing),
      slot_(std::move(slot)) {
  beast::error_code ec;
  auto remote = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = remote.address();
}

void HttpSession::run() {
  boost::asio::dispatch(stream_.get_executor(),
                        beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
}

void HttpSession::do_read() {
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(services_.settings.max_body_bytes);
  stream_.expires_after(kRequestTimeout);
  bhttp::async_read(stream_, buffer_, *parser_,
                    beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
}

void HttpSession::on_read(beast::error_code ec, std::size_t) {
  if (ec == bhttp::error::end_of_stream) return do_close();
  if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) {
    http::Request req;
    // After a too-large body the headers are complete, so CORS can be answered.
    if (ec == bhttp::error::body_limit) req.base() = parser_->get().base();
    req.version(11);
    auto res = http::error_response(req, services_.settings,
                                    ec == bhttp::error::body_limit
                                        ? bhttp::status::payload_too_large
                                        : bhttp::status::request_header_fields_too_large,
                                    ec == bhttp::error::body_limit ? "请求体过大" : "请求头过大");
    res.keep_alive(false);
    return do_write(std::move(res));
  }
  if (ec) return do_close();
  auto req = parser_->release();
  if (boost::beast::websocket::is_upgrade(req)) return upgrade(std::move(req));
  bool hashing = http::hashes_password(req);
  answer_on(std::move(req), hashing);
}

void HttpSession::answer_on(http::Request req, bool hashing) {
  std::optional<http::Response> busy;
  if (hashing) busy = http::busy_response(req, services_.settings);
  // Answered off the event loop, then written from it again.
  auto job = [self = shared_from_this(), req = std::move(req)] {
    auto res = http::handle(req, self->client_of(req), self->services_);
    boost::asio::post(self->stream_.get_executor(),
                      [self, res = std::move(res)]() mutable { self->do_write(std::move(res)); });
  };
  if (!hashing) return boost::asio::post(blocking_, std::move(job));
  if (hashing_.try_post(std::move(job))) return;
  do_write(std::move(*busy));
}

void HttpSession::upgrade(http::Request req) {
  auto path = text::split_target(req.target()).path;
  auto refuse = [&](bhttp::status status, const std::string& message) {
    auto res = http::error_response(req, services_.settings, status, message);
    res.keep_alive(false);
    do_write(std::move(res));
  };
  if (auto problem = ws::handshake_problem(req))
    return refuse(bhttp::status::bad_request, *problem);
  // A socket that a proxy upgrades is its client's, and takes a place of that client's share.
  if (peer_ && !slot_.count_for(client_address(*peer_, req, services_.settings.trusted_proxies)))
    return refuse(bhttp::status::too_many_requests, "连接过多，请稍后再试");
  stream_.expires_never();
  if (path == "/ws") {
    auto checked = check_relay_upgrade(req, services_);
    if (auto* r = std::get_if<Refusal>(&checked)) return refuse(r->status, r->message);
    auto join = std::get<RelayJoin>(std::move(checked));
    const char* answer = join.envelope             ? kEnvelopeSubprotocol
                         : join.answer_subprotocol ? kSubprotocol
                                                   : nullptr;
    // A refused connection learns nothing of the room, not even how much it holds.
    auto seq = join.admitted ? std::optional(services_.rooms.last_seq(join.room)) : std::nullopt;
    auto session = std::make_shared<RelaySession>(std::move(stream_), services_, std::move(join));
    session->hold(std::move(slot_));
    session->run(std::move(req), [answer, seq](ws::UpgradeResponse& res) {
      if (answer) res.set(bhttp::field::sec_websocket_protocol, answer);
      if (seq) res.set("X-Tessary-Seq", std::to_string(*seq));
    });
    return;
  }
  if (path == "/agent/connect") {
    auto checked = check_agent_upgrade(req, services_);
    if (auto* r = std::get_if<Refusal>(&checked)) return refuse(r->status, r->message);
    auto session = std::make_shared<AgentSession>(std::move(stream_), services_,
                                                  std::get<AgentAuth>(std::move(checked)));
    session->hold(std::move(slot_));
    session->run(std::move(req), [](ws::UpgradeResponse&) {});
    return;
  }
  refuse(bhttp::status::not_found, "接口不存在");
}

std::string HttpSession::client_of(const http::Request& req) const {
  if (!peer_) return {};
  return counted_as(client_address(*peer_, req, services_.settings.trusted_proxies)).to_string();
}

void HttpSession::do_write(http::Response res) {
  response_ = std::make_shared<http::Response>(std::move(res));
  bool close = response_->need_eof();
  bhttp::async_write(stream_, *response_,
                     beast::bind_front_handler(&HttpSession::on_write, shared_from_this(), close));
}

void HttpSession::on_write(bool close, beast::error_code ec, std::size_t) {
  response_.reset();
  if (ec || close) return do_close();
  do_read();
}

void HttpSession::do_close() {
  beast::error_code ec;
  stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  // Closing with unread input (the rest of a refused body) resets the connection, and the client
  // loses the answer already sent: read and drop what still comes until it closes or time is up.
  stream_.expires_after(kLingerTimeout);
  do_drain();
}

void HttpSession::do_drain() {
  stream_.async_read_some(boost::asio::buffer(drain_),
                          beast::bind_front_handler(&HttpSession::on_drain, shared_from_this()));
}

void HttpSession::on_drain(beast::error_code ec, std::size_t) {
  if (!ec) do_drain();
}

}  // namespace tessary::net
