#include "http_call.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <nlohmann/json.hpp>

#include "stream_decoder.h"

namespace agent_host {
namespace {

// Of an error answer, this much is read: enough for any message a service writes.
constexpr size_t MAX_ERROR_BODY_BYTES = 64 * 1024;
// Part of an error answer shown in the terminal.
constexpr size_t MAX_ERROR_SHOWN = 2000;
// Connecting longer than this means the service is not there.
constexpr long CONNECT_TIMEOUT_SECONDS = 15;
// Nothing to do for this long: look at the cancel flag anyway (a wake-up normally comes first).
constexpr int POLL_MS = 1000;

struct Transfer {
  Transfer(std::function<void(std::string)> emit, const std::atomic<bool>& cancelled, CURL* curl,
           size_t max_output)
      : emit(std::move(emit)), cancelled(cancelled), curl(curl), max_output(max_output) {}
  std::function<void(std::string)> emit;
  const std::atomic<bool>& cancelled;
  CURL* curl;
  size_t max_output;
  std::optional<StreamDecoder> decoder;  // set when streaming
  std::string body;                      // whole answer, or the error answer
  size_t emitted = 0;
  bool over_limit = false;  // the answer passed max_output_bytes
  bool ended = false;       // the stream's end marker came: the rest is not read
  bool stopped = false;     // the transfer was stopped on purpose (end marker, error read)
  long status = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.cancelled) return 0;
  if (!t.status) curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status >= 400) {
    t.body.append(data, std::min(n, MAX_ERROR_BODY_BYTES - t.body.size()));
    if (t.body.size() < MAX_ERROR_BODY_BYTES) return n;
    t.stopped = true;
    return 0;
  }
  if (t.decoder) {
    for (auto& piece : t.decoder->feed({data, n})) {
      if (t.emitted + piece.size() > t.max_output) {
        t.over_limit = true;
        return 0;
      }
      t.emitted += piece.size();
      t.emit(std::move(piece));
    }
    // A service may keep the connection after its answer: the answer ends here, the
    // transfer with it (returning less than given makes libcurl stop and close it).
    if (t.decoder->ended()) {
      t.ended = t.stopped = true;
      return 0;
    }
    return n;
  }
  if (t.body.size() + n > t.max_output) {
    t.over_limit = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

// Sockets to model services are opened close-on-exec: an agent program started meanwhile by
// another invocation must not inherit them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string header_value(CURL* c, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(c, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h) return "";
  return h->value;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// How the call ended, once the transfer is over.
struct Ending {
  std::string reason = "done";
  std::string message;  // for the person, when something went wrong
};

Ending judge(const Adapter& adapter, Transfer& t, CURLcode rc, bool cancelled, CURL* c) {
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  const bool completed = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped);
  if (cancelled) return {"cancelled", ""};
  if (t.over_limit)
    return {"output-limit", "the answer passed " + std::to_string(adapter.max_output_bytes) +
                                " bytes (max_output_bytes); the rest was not read"};
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return {"timeout",
            "no complete answer within " + std::to_string(adapter.timeout_seconds) + " s"};
  if (!completed) return {"error", curl_easy_strerror(rc)};
  if (t.status >= 400)
    return {"http " + std::to_string(t.status),
            service_refusal(t.status, t.body, header_value(c, "Retry-After"))};
  if (t.decoder) {
    if (!t.ended)
      for (auto& piece : t.decoder->finish()) t.emit(std::move(piece));
    if (t.decoder->service_error()) return {"error", *t.decoder->service_error()};
    return {};
  }
  const auto doc = nlohmann::json::parse(t.body, nullptr, false);
  auto text = doc.is_discarded() ? std::nullopt : text_at_path(doc, adapter.response_path);
  if (!text) return {"error", "no text at " + adapter.response_path + " in the answer"};
  t.emit(std::move(*text));
  return {};
}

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

std::string service_refusal(long status, const std::string& body, const std::string& retry_after) {
  std::string message = body.substr(0, MAX_ERROR_SHOWN);
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object()) {
    if (auto text = text_at_path(doc, "error.message"))
      message = *text;
    else if (auto text = text_at_path(doc, "error"))
      message = *text;
    else if (auto text = text_at_path(doc, "message"))
      message = *text;
  }
  std::string out = "the service answered " + std::to_string(status) + ": " + message;
  if (!retry_after.empty()) {
    const bool seconds = std::all_of(retry_after.begin(), retry_after.end(),
                                     [](unsigned char c) { return std::isdigit(c); });
    out += " (retry after " + retry_after + (seconds ? " s)" : ")");
  }
  return out;
}

void HttpCall::State::wake() {
  std::lock_guard lock(mutex);
  if (multi) curl_multi_wakeup(multi);
}

void HttpCall::cancel() {
  state_->cancelled = true;
  state_->wake();
}

CURLcode HttpCall::perform(CURL* c, State& state) {
  // A multi handle only so that cancel() can wake the transfer at once; cleaning it up closes
  // the connection.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  {
    std::lock_guard lock(state.mutex);
    state.multi = multi.get();
  }
  CURLcode rc = CURLE_FAILED_INIT;
  int running = 1;
  while (running && !state.cancelled) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    if (running) curl_multi_poll(multi.get(), nullptr, 0, POLL_MS, nullptr);
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi.get(), &left))
    if (m->msg == CURLMSG_DONE) rc = m->data.result;
  curl_multi_remove_handle(multi.get(), c);
  std::lock_guard lock(state.mutex);
  state.multi = nullptr;
  return rc;
}

HttpCall::HttpCall(boost::asio::io_context& io, const Adapter& adapter, const std::string& prompt,
                   HttpCallbacks callbacks) {
  auto state = state_;
  auto cb = std::make_shared<HttpCallbacks>(std::move(callbacks));
  // Everything the worker touches is copied: the adapter may be gone when it finishes.
  worker_ =
      std::thread([&io, state, cb, adapter, body = render_body(adapter.body_template, prompt)] {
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
        Transfer t(
            [&](std::string piece) {
              post([cb, piece = std::move(piece)]() mutable { cb->on_text(std::move(piece)); });
            },
            state->cancelled, curl.get(), adapter.max_output_bytes);
        if (adapter.stream) t.decoder.emplace(adapter.stream_format, adapter.stream_path);
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, adapter.url.c_str());
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(adapter.timeout_seconds));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

        const CURLcode rc = perform(c, *state);
        Ending ending = judge(adapter, t, rc, state->cancelled, c);
        post([cb, ending] { cb->on_end(ending.reason, ending.message); });
      });
}

HttpCall::~HttpCall() {
  state_->owner_alive = false;
  cancel();
  if (worker_.joinable()) worker_.join();
}

}  // namespace agent_host
