// Real processes and real sockets for the agent host's end-to-end tests: the relay server,
// the agent host, people in a room, and a fake model service.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace agent_host::testing {

using namespace std::chrono_literals;

int free_port();

// A child process started with arguments, killed and reaped on destruction.
class Process {
 public:
  // `env`: NAME=value entries added to the test's own environment.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::filesystem::path& log_file, const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct HttpAnswer {
  int status = 0;
  std::string body;
};
HttpAnswer http_request(int port, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& bearer = "");

// The relay server on a free loopback port with its own data directory.
class Server {
 public:
  explicit Server(const std::filesystem::path& dir);
  int port() const { return port_; }
  // Stops the server and starts it again on the same port and data.
  void restart();
  std::string agent_url() const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/agent/connect";
  }
  static constexpr const char* AGENT_TOKEN = "integration-token";

 private:
  void launch();
  std::filesystem::path dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

// An account with a session and a registered Ed25519 key.
struct Account {
  std::string user_id;
  std::string session;
  std::string seed_pk_sk;  // libsodium secret key (64 bytes)
  std::string pubkey_b64;
  std::string sign(const std::string& message) const;  // 64-byte signature
};
Account sign_up(int port, const std::string& email);

// What a client signs to answer an approval request: canonical JSON (sorted keys, no white
// space) with the request's ids and hash, the decision and the current time.
nlohmann::json approval_payload(const nlohmann::json& request, const std::string& decision);
// The `approval-response` frame carrying that payload signed by `signer`.
nlohmann::json approval_response(const Account& signer, const nlohmann::json& payload);

// A person in a room: a room socket read on its own thread.
class Participant {
 public:
  Participant(int port, const std::string& room, const std::string& device,
              const std::string& session = "");
  ~Participant();
  void send(const std::string& text);
  void send(const nlohmann::json& frame) { send(frame.dump()); }
  // Waits until a received frame matches; every frame stays readable through frames().
  std::optional<nlohmann::json> wait_json(const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout = 10s);
  std::vector<std::string> frames();
  // The decoded output of one invocation so far.
  std::string output_of(const std::string& invocation_id);

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  bool closed_ = false;
};

// How a stand-in model service answers every request.
struct ModelScript {
  int status = 200;
  std::vector<std::string> pieces{};  // the body, sent in these pieces
  std::string content_type = "application/json";
  std::string extra_headers{};  // whole header lines, each ending in CRLF
  // After the pieces, keep the connection open (sending `repeat` every 20 ms when it is not
  // empty) until the client closes it.
  bool hold_open = false;
  std::string repeat{};
};

// A model service (or an HTTP proxy) on a loopback port, one connection at a time.
class FakeModel {
 public:
  explicit FakeModel(ModelScript script);
  FakeModel(int status, std::vector<std::string> pieces, std::string content_type);
  ~FakeModel();
  int port() const { return port_; }
  std::string last_body();
  std::string last_request_line();  // method and target of the last request
  int requests();
  // Waits until the client has closed `n` connections that the stand-in held open.
  bool wait_closed_by_client(int n, std::chrono::milliseconds timeout = 10s);

 private:
  void hold(boost::asio::ip::tcp::socket& s, const ModelScript& script);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string last_body_;
  std::string last_request_line_;
  int requests_ = 0;
  int closed_by_client_ = 0;
};

// Waits until the room lists the adapter (the agent host has connected and announced).
bool wait_for_adapter(int port, const std::string& room, const std::string& adapter);

}  // namespace agent_host::testing
