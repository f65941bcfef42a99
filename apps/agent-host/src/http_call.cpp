#include "http_call.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "stream_decoder.h"

namespace agent_host {
namespace {

// A whole (not streamed) answer or an error body larger than this is not text for a person.
constexpr size_t MAX_BODY_BYTES = 16 * 1024 * 1024;
// Part of an error answer shown in the terminal.
constexpr size_t MAX_ERROR_SHOWN = 2000;
// Connecting longer than this means the service is not there.
constexpr long CONNECT_TIMEOUT_SECONDS = 15;

struct Transfer {
  std::function<void(std::string)> emit;
  const std::atomic<bool>& cancelled;
  CURL* curl;
  std::optional<StreamDecoder> decoder;  // set when streaming
  std::string body;                      // whole answer, or the error answer
  bool body_too_large = false;
  long status = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.status) curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.decoder && t.status < 400) {
    for (auto& piece : t.decoder->feed({data, n})) t.emit(std::move(piece));
  } else if (t.body.size() + n <= MAX_BODY_BYTES) {
    t.body.append(data, n);
  } else {
    t.body_too_large = true;
    return 0;
  }
  return n;
}

// Sockets to model services are opened close-on-exec: an agent program started meanwhile by
// another invocation must not inherit them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->cancelled ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string render_body(const std::string& body_template, const std::string& prompt) {
  const std::string quoted =
      nlohmann::json(prompt).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  size_t from = 0;
  for (size_t at; (at = body_template.find("{prompt}", from)) != std::string::npos; from = at + 8) {
    out.append(body_template, from, at - from);
    out += quoted;
  }
  out.append(body_template, from);
  return out;
}

HttpCall::HttpCall(boost::asio::io_context& io, const Adapter& adapter, const std::string& prompt,
                   HttpCallbacks callbacks) {
  auto state = state_;
  auto cb = std::make_shared<HttpCallbacks>(std::move(callbacks));
  // Everything the worker touches is copied: the adapter may be gone when it finishes.
  worker_ = std::thread([&io, state, cb, adapter,
                         body = render_body(adapter.body_template, prompt)] {
    auto post = [&io, state](auto fn) {
      boost::asio::post(io, [state, fn = std::move(fn)]() mutable {
        if (state->owner_alive) fn();
      });
    };
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& h) {
      headers.reset(curl_slist_append(headers.release(), h.c_str()));
    };
    add_header("Content-Type: application/json");
    for (const auto& [name, value] : adapter.headers) add_header(name + ": " + value);
    Transfer t{[&](std::string piece) {
                 post([cb, piece = std::move(piece)]() mutable { cb->on_text(std::move(piece)); });
               },
               state->cancelled,
               curl.get(),
               std::nullopt,
               {},
               false,
               0};
    if (adapter.stream) t.decoder.emplace(adapter.stream_format, adapter.stream_path);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, adapter.url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(adapter.timeout_seconds));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);

    std::string reason = "done";
    std::string message;
    if (state->cancelled) {
      reason = "cancelled";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      reason = "timeout";
      message = "no complete answer within " + std::to_string(adapter.timeout_seconds) + " s";
    } else if (t.body_too_large) {
      reason = "error";
      message = "the answer is larger than the agent host accepts";
    } else if (rc != CURLE_OK) {
      reason = "error";
      message = curl_easy_strerror(rc);
    } else if (t.status >= 400) {
      reason = "http " + std::to_string(t.status);
      message = "the service answered " + std::to_string(t.status) + ": " +
                t.body.substr(0, MAX_ERROR_SHOWN);
    } else if (t.decoder) {
      for (auto& piece : t.decoder->finish()) t.emit(std::move(piece));
      if (t.decoder->service_error()) {
        reason = "error";
        message = *t.decoder->service_error();
      }
    } else {
      const auto doc = nlohmann::json::parse(t.body, nullptr, false);
      auto text = doc.is_discarded() ? std::nullopt : text_at_path(doc, adapter.response_path);
      if (text) {
        t.emit(std::move(*text));
      } else {
        reason = "error";
        message = "no text at " + adapter.response_path + " in the answer";
      }
    }
    post([cb, reason, message] { cb->on_end(reason, message); });
  });
}

HttpCall::~HttpCall() {
  state_->owner_alive = false;
  state_->cancelled = true;
  if (worker_.joinable()) worker_.join();
}

}  // namespace agent_host
