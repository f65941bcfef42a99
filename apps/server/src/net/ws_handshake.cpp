/*
 * Checks a client's upgrade request and builds the 101 answer to it. The check must pass first,
 * since the answer hashes the key without looking at it again.
 */
#include "net/ws_handshake.hpp"

#include <openssl/evp.h>

#include <boost/beast/websocket/rfc6455.hpp>

#include "util/text.hpp"

namespace tessary::net::ws {
namespace {

namespace bhttp = http::bhttp;

// Fixed by the WebSocket protocol: appended to the client's key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A client key is 16 random bytes in base64.
constexpr std::size_t kClientKeyBytes = 16;

}  // namespace

std::optional<std::string> handshake_problem(const http::Request& req) {
  // 11 is Beast's notation for HTTP/1.1.
  if (!boost::beast::websocket::is_upgrade(req) || req.version() != 11)
    return "不是 WebSocket 升级请求";
  if (req[bhttp::field::sec_websocket_version] != "13") return "不支持的 WebSocket 版本";
  auto key = text::base64_decode(req[bhttp::field::sec_websocket_key]);
  // The decoded size is what counts; the decoded bytes themselves are not used further.
  if (!key || key->size() != kClientKeyBytes) return "Sec-WebSocket-Key 无效";
  return std::nullopt;
}

std::string accept_key(std::string_view client_key) {
  // The key is hashed as the base64 text the client sent; its decoded bytes would give a different
  // digest.
  std::string input(client_key);
  input.append(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-1 sets `size` to 20, so the encoded result has 28 characters.
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return text::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

UpgradeResponse switching_protocols(const http::Request& req) {
  UpgradeResponse res{bhttp::status::switching_protocols, 11};
  res.set(bhttp::field::upgrade, "websocket");
  res.set(bhttp::field::connection, "Upgrade");
  res.set(bhttp::field::sec_websocket_accept, accept_key(req[bhttp::field::sec_websocket_key]));
  res.set(bhttp::field::server, "tessary-server");
  return res;
}

}  // namespace tessary::net::ws
