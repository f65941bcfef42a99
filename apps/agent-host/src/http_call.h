// One call of a model service over HTTP, streamed into text pieces on a worker thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config.h"

namespace agent_host {

struct HttpCallbacks {
  std::function<void(std::string)> on_text;  // a piece of the answer, on the io thread
  // The end, on the io thread: "done", "cancelled", "timeout", "output-limit" or another
  // reason, and a message for the person when something went wrong.
  std::function<void(std::string reason, std::string message)> on_end;
};

// The request body: the template with every {prompt} replaced by the prompt as a JSON string.
std::string render_body(const std::string& body_template, const std::string& prompt);

// What the terminal shows for a refused call: the service's own message (the `message` of its
// JSON error where it sends one), and when it says so, how long to wait before trying again.
std::string service_refusal(long status, const std::string& body, const std::string& retry_after);

class HttpCall {
 public:
  HttpCall(boost::asio::io_context& io, const Adapter& adapter, const std::string& prompt,
           HttpCallbacks callbacks);
  ~HttpCall();  // cancels and waits for the worker
  HttpCall(const HttpCall&) = delete;
  HttpCall& operator=(const HttpCall&) = delete;

  // Stops the transfer at once: the worker wakes and closes the connection.
  void cancel();

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> owner_alive{true};
    std::mutex mutex;  // guards `multi` while the worker creates and destroys it
    CURLM* multi = nullptr;
    void wake();
  };
  // Runs the transfer until it ends or is cancelled; its result.
  static CURLcode perform(CURL* c, State& state);
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread worker_;
};

}  // namespace agent_host
