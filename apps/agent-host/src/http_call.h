// One call of a model service over HTTP, streamed into text pieces on a worker thread.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config.h"

namespace agent_host {

struct HttpCallbacks {
  std::function<void(std::string)> on_text;  // a piece of the answer, on the io thread
  // The end, on the io thread: "done", "cancelled", "timeout" or another reason, and a message
  // for the person when something went wrong.
  std::function<void(std::string reason, std::string message)> on_end;
};

// The request body: the template with every {prompt} replaced by the prompt as a JSON string.
std::string render_body(const std::string& body_template, const std::string& prompt);

class HttpCall {
 public:
  HttpCall(boost::asio::io_context& io, const Adapter& adapter, const std::string& prompt,
           HttpCallbacks callbacks);
  ~HttpCall();  // cancels and waits for the worker
  HttpCall(const HttpCall&) = delete;
  HttpCall& operator=(const HttpCall&) = delete;

  void cancel() { state_->cancelled = true; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> owner_alive{true};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread worker_;
};

}  // namespace agent_host
