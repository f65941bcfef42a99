#pragma once

#include <libsoup/soup.h>

#include <string>

#include "common/result.h"

namespace tessary {

// A loopback HTTP and WebSocket endpoint for the self-test, on the GTK main loop:
//   OPTIONS *     CORS preflight answer (counted)
//   POST /echo    {"echo": request JSON, "origin": Origin header, "preflights": count}
//   GET /frame    a page of another origin that tries to reach the bridge of its parent
//   WS /ws        echoes every text message
class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  // Listens on 127.0.0.1 with a free port; answers the base URL, e.g. http://127.0.0.1:41234.
  Result<std::string> start();

  int preflights() const { return preflights_; }

 private:
  static void on_http(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                      gpointer self);
  static void on_websocket(SoupServer*, SoupServerMessage*, const char*,
                           SoupWebsocketConnection* connection, gpointer);

  SoupServer* server_ = nullptr;
  int preflights_ = 0;
};

}  // namespace tessary
