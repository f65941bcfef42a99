#include "self_test/loopback_server.h"

#include <nlohmann/json.hpp>
#include <string_view>

namespace tessary {
namespace {

// Posts a forged bridge call to its parent the way the shell's own page does, and reports what
// it can see of the bridge in its own world.
constexpr std::string_view kForeignFrame = R"HTML(<!doctype html>
<html><body><script>
const hasBridge = "__TESSARY__" in window || "__TESSARY_INTERNALS__" in window;
const hasHandler = Boolean(window.webkit && window.webkit.messageHandlers &&
                           window.webkit.messageHandlers.tessary);
parent.postMessage({ type: "tessary-bridge:call", id: -1,
                     message: JSON.stringify({ cmd: "agent_host_status", payload: null }) }, "*");
parent.postMessage({ selfTestFrame: true, hasBridge, hasHandler }, "*");
</script></body></html>
)HTML";

// Repeats the caller's origin, or sends "*" when the request names none. Vary tells caches that
// the answer depends on that header.
void allow_origin(SoupServerMessage* msg) {
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
  const char* origin = soup_message_headers_get_one(request, "Origin");
  soup_message_headers_replace(response, "Access-Control-Allow-Origin",
                               origin != nullptr ? origin : "*");
  soup_message_headers_replace(response, "Vary", "Origin");
}

void on_text(SoupWebsocketConnection* connection, gint type, GBytes* message, gpointer) {
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  // GLib may return null data for an empty message, and a std::string must not be built from null.
  std::string text(data != nullptr ? data : "", size);
  soup_websocket_connection_send_text(connection, text.c_str());
}

}  // namespace

LoopbackServer::~LoopbackServer() {
  // server_ is null if start() never ran. After a failed start() it is set, and is released here.
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

Result<std::string> LoopbackServer::start() {
  server_ = soup_server_new("server-header", "tessary-self-test", nullptr);
  // The null path makes on_http() the handler for paths without one of their own. `this` is passed
  // as a plain pointer, so the object must stay at its address while the server exists.
  soup_server_add_handler(server_, nullptr, on_http, this, nullptr);
  soup_server_add_websocket_handler(server_, "/ws", nullptr, nullptr, on_websocket, this, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::string text = std::string("cannot listen on 127.0.0.1: ") + error->message;
    g_clear_error(&error);
    return Failure{text};
  }
  GSList* uris = soup_server_get_uris(server_);
  int port = uris != nullptr ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
  // The caller owns both the list and its URIs.
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  if (port <= 0) return Failure{"the loopback server has no port"};
  return "http://127.0.0.1:" + std::to_string(port);
}

void LoopbackServer::on_http(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                             gpointer self) {
  auto* server = static_cast<LoopbackServer*>(self);
  std::string_view method = soup_server_message_get_method(msg);
  std::string_view where = path;
  // Set before the branches, so that preflight and 404 answers carry the header too; without it
  // the page could not read them.
  allow_origin(msg);
  if (method == "OPTIONS") {
    // The count is never reset. If a page's first cross-origin JSON POST is preceded by one
    // preflight, its /echo answer reports 1.
    ++server->preflights_;
    SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(response, "Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    soup_message_headers_replace(response, "Access-Control-Allow-Headers",
                                 "content-type, authorization");
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    return;
  }
  if (method == "GET" && where == "/frame") {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // The frame's text lives as long as the program, so libsoup may use it in place. The /echo
    // answer is a local string and has to be copied.
    soup_server_message_set_response(msg, "text/html; charset=utf-8", SOUP_MEMORY_STATIC,
                                     kForeignFrame.data(), kForeignFrame.size());
    return;
  }
  if (method == "POST" && where == "/echo") {
    GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(msg));
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(body, &size));
    std::string_view text_in(data != nullptr ? data : "", data != nullptr ? size : 0);
    // `text_in` points into `body`, so parsing has to finish before the bytes are released.
    nlohmann::json request =
        nlohmann::json::parse(text_in.begin(), text_in.end(), nullptr, /*allow_exceptions=*/false);
    g_bytes_unref(body);
    const char* origin =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
    // A body that is not valid JSON is echoed as null, still with status 200.
    nlohmann::json answer = {{"echo", request.is_discarded() ? nlohmann::json() : request},
                             {"origin", origin != nullptr ? origin : ""},
                             {"preflights", server->preflights_}};
    std::string text = answer.dump();
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text.data(),
                                     text.size());
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
}

void LoopbackServer::on_websocket(SoupServer*, SoupServerMessage*, const char*,
                                  SoupWebsocketConnection* connection, gpointer) {
  // The connection lives until it closes.
  g_object_ref(connection);
  g_signal_connect(connection, "message", G_CALLBACK(on_text), nullptr);
  // Drops the reference taken above once the socket closes. The unary plus turns the lambda into a
  // plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(connection, "closed",
                   G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer) { g_object_unref(c); }),
                   nullptr);
}

}  // namespace tessary
