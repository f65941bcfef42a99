/*
 * Runs the programs under test as child processes and plays the people and the model service
 * around them from within the test process. Server launches the relay through Process and returns
 * once its port accepts connections; accounts and adapter lists then go over one-shot HTTP
 * requests, while a Participant keeps a websocket open. Participant and FakeModel each own a
 * background thread that records what arrives under a mutex and signals a condition variable, from
 * which the test's thread copies or waits. Their destructors shut the socket down to wake that
 * thread and join it before the shared members go. Signing and key creation expect sodium_init to
 * have been called first.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <stdexcept>

namespace agent_host::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Binding to port 0 lets the kernel pick an unused port. The acceptor closes on return, which
// leaves the number free for the server to bind.
int free_port() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& log_file, const std::vector<std::string>& env) {
  // Both pointer arrays are built before the fork, so the child allocates no memory between fork
  // and exec, where another thread's lock could be held forever. They only borrow the strings;
  // execve does not write to them despite the casts.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The given entries first: a program reads the first of two entries with the same name.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  pid_ = ::fork();
  // The child never returns from this branch: if execve fails, _exit(127) ends it without running
  // the test's destructors or exit handlers.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test run that was killed
    // Appending keeps the log of the earlier run when a server is restarted with the same file.
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
}

// Asks with SIGTERM first and allows about one second (50 polls of 20 ms) for an orderly exit,
// then forces it. Either way the child is reaped before the destructor returns.
Process::~Process() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    // With WNOHANG the answer is 0 while the child still runs. Its pid means it was reaped, and
    // the number must not be signalled again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

// One blocking exchange on a fresh connection. Network errors are thrown, while an HTTP error
// status is returned for the caller to judge.
HttpAnswer http_request(int port, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& bearer) {
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  req.body() = body;
  // Derives Content-Length from the body, so it must follow the assignment of the body.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

// The port is chosen once and kept, so agent_url() stays valid across restart().
Server::Server(const std::filesystem::path& dir) : dir_(dir), port_(free_port()) {
  std::filesystem::create_directories(dir);
  launch();
}

void Server::restart() {
  // The old process has to be gone before the new one binds the same port. Without this reset,
  // launch() would start the second process before its assignment destroyed the first.
  process_.reset();
  launch();
}

void Server::launch() {
  const auto& dir = dir_;
  process_ = std::make_unique<Process>(
      TESSARY_SERVER_BINARY,
      std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port_), "--data-dir",
                               (dir / "data").string(), "--agent-token", AGENT_TOKEN, "--mail-file",
                               (dir / "mail.txt").string(),
                               // The tests' callers are anonymous devices: they enter open rooms.
                               "--open-rooms", "default,ai-pair"},
      dir / "server.log");
  // A successful connect is the sign that the server listens. Refused attempts throw and are
  // retried every 20 ms, for about 5 s in all.
  for (int i = 0; i < 250; ++i) {
    try {
      boost::asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  throw std::runtime_error("the server did not start; see " + (dir / "server.log").string());
}

std::string Account::sign(const std::string& message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), reinterpret_cast<const unsigned char*>(seed_pk_sk.data()));
  // The length is passed explicitly because a signature may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

// The ids and the prompt hash are copied from the request, which ties the decision to that one
// invocation and prompt. The order of assignment does not matter, since nlohmann::json keeps
// object keys sorted.
nlohmann::json approval_payload(const nlohmann::json& request, const std::string& decision) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  nlohmann::json p;
  for (const char* key :
       {"adapter_id", "caller_user_id", "invocation_id", "prompt_sha256", "room_id"})
    p[key] = request[key];
  p["decision"] = decision;
  p["ts"] = now;
  p["version"] = 1;
  return p;
}

nlohmann::json approval_response(const Account& signer, const nlohmann::json& payload) {
  auto b64 = [](const std::string& s) {
    std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()),
                      s.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes a terminating NUL, which is dropped here: a 64-byte signature
    // takes 89 bytes with it and 88 characters without.
    out.pop_back();
    return out;
  };
  // Serialised once, so that the signed bytes and the sent bytes are the same; a signature holds
  // only for the exact bytes.
  const std::string bytes = payload.dump();
  return {{"kind", "approval-response"},
          {"invocation_id", payload["invocation_id"]},
          {"decision", payload["decision"]},
          {"payload_b64", b64(bytes)},
          {"signature_b64", b64(signer.sign(bytes))},
          {"pubkey_b64", signer.pubkey_b64}};
}

// Works in two steps, as the key upload is authorised by the session that the signup returns. Any
// status other than 200 throws, so a returned account has its key registered.
Account sign_up(int port, const std::string& email) {
  const auto res =
      http_request(port, "POST", "/auth/password/signup",
                   nlohmann::json{{"email", email}, {"password", "correct horse 9"}}.dump());
  if (res.status != 200) throw std::runtime_error("signup failed: " + res.body);
  const auto j = nlohmann::json::parse(res.body);
  Account a;
  a.user_id = j["user"]["id"];
  a.session = j["session"];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  a.seed_pk_sk.assign(reinterpret_cast<char*>(sk), sizeof sk);
  char b64[sodium_base64_ENCODED_LEN(sizeof pk, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
  a.pubkey_b64 = b64;
  const auto up = http_request(port, "POST", "/auth/me/pubkey",
                               nlohmann::json{{"pubkey_b64", a.pubkey_b64}}.dump(), a.session);
  if (up.status != 200) throw std::runtime_error("pubkey upload failed: " + up.body);
  return a;
}

Participant::Participant(int port, const std::string& room, const std::string& device,
                         const std::string& session)
    : ws_(io_) {
  ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  if (!session.empty()) {
    // The session travels as a websocket subprotocol. Header tokens allow neither "/" nor "=",
    // hence the URL-safe alphabet without padding; the resize below removes the terminating NUL.
    std::string token_b64(
        sodium_base64_ENCODED_LEN(session.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(token_b64.data(), token_b64.size(),
                      reinterpret_cast<const unsigned char*>(session.data()), session.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    token_b64.resize(token_b64.size() - 1);
    // Must be set before the handshake, whose request it modifies.
    ws_.set_option(websocket::stream_base::decorator([token_b64](websocket::request_type& r) {
      r.set(http::field::sec_websocket_protocol, "tessary.v1, tessary.bearer." + token_b64);
    }));
  }
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?room=" + room + "&device=" + device);
  reader_ = std::thread([this] {
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      ws_.read(buf, ec);
      // Locked only after the read returns, so waiting for the next frame does not block the
      // test's thread.
      std::lock_guard lock(mutex_);
      if (ec) {
        // Wakes waiters at once, so that wait_json does not sit out its timeout on a dead
        // connection.
        closed_ = true;
        changed_.notify_all();
        return;
      }
      frames_.push_back(beast::buffers_to_string(buf.data()));
      // A read appends to the buffer; without this the next frame would begin with the text of
      // this one.
      buf.consume(buf.size());
      changed_.notify_all();
    }
  });
}

// The shutdown makes the blocked read fail, which ends the reader's loop. The join then comes
// before the socket, mutex and frames are destroyed.
Participant::~Participant() {
  ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
  reader_.join();
}

void Participant::send(const std::string& text) {
  // The reader thread writes only to answer a ping, which the relay sends after 20 s of
  // silence: longer than any test talks to one participant.
  ws_.text(true);
  ws_.write(boost::asio::buffer(text));
}

// Every call searches from the first frame received, so a frame that came before the call is
// found, and the same match finds the same frame again. `match` runs with the mutex held and must
// not call frames() or output_of(), which lock it too. The result is empty on timeout or when the
// connection closes without a match.
std::optional<nlohmann::json> Participant::wait_json(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Lives outside the predicate, so a wake-up parses only the frames that are new since the last
  // one.
  size_t checked = 0;
  std::optional<nlohmann::json> found;
  changed_.wait_for(lock, timeout, [&] {
    for (; checked < frames_.size(); ++checked) {
      // With exceptions off, text that is not JSON gives a discarded value, which is_object()
      // turns away.
      auto j = nlohmann::json::parse(frames_[checked], nullptr, false);
      if (j.is_object() && match(j)) {
        found = std::move(j);
        return true;
      }
    }
    // Tested after the scan, so frames that arrived just before the close still count.
    return closed_;
  });
  return found;
}

std::vector<std::string> Participant::frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::string Participant::output_of(const std::string& invocation_id) {
  std::string out;
  // Iterates over a copy, so the reader thread can go on adding frames during the decoding.
  for (const auto& f : frames()) {
    auto j = nlohmann::json::parse(f, nullptr, false);
    if (!j.is_object() || j.value("kind", "") != "agent-output" ||
        j.value("invocation_id", "") != invocation_id)
      continue;
    const std::string b64 = j["data_b64"];
    // Base64 turns 4 characters into at most 3 bytes, so the encoded size is always room enough;
    // `len` tells how much was filled. Each frame is decoded by itself because each may end in
    // padding.
    std::string bytes(b64.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(),
                      b64.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.append(bytes.data(), len);
  }
  return out;
}

FakeModel::FakeModel(int status, std::vector<std::string> pieces, std::string content_type)
    : FakeModel(ModelScript{status, std::move(pieces), std::move(content_type)}) {}

// The acceptor already listens when the constructor returns, so a client may connect before the
// thread reaches accept. The thread starts in the body because it uses the mutex and counters,
// which are declared after it and have to exist first.
FakeModel::FakeModel(ModelScript script)
    : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
  thread_ = std::thread([this, script = std::move(script)] {
    for (;;) {
      beast::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      // A connection that closes without a whole request is dropped and not counted.
      if (ec) continue;
      {
        // Recorded before anything is answered: a client that has its answer can rely on
        // last_body() and requests() to include its request.
        std::lock_guard lock(mutex_);
        last_body_ = req.body();
        last_request_line_ = std::string(req.method_string()) + " " + std::string(req.target());
        ++requests_;
        changed_.notify_all();
      }
      // The head carries no Content-Length of its own, so the end of the connection marks the end
      // of the body unless extra_headers says otherwise.
      const std::string head = "HTTP/1.1 " + std::to_string(script.status) +
                               " X\r\nContent-Type: " + script.content_type + "\r\n" +
                               script.extra_headers +
                               (script.hold_open ? "" : "Connection: close\r\n") + "\r\n";
      boost::asio::write(s, boost::asio::buffer(head), ec);
      for (const auto& p : script.pieces) {
        boost::asio::write(s, boost::asio::buffer(p), ec);
        // The pause makes it likely that the client receives the pieces in separate reads. Write
        // errors are passed over, as a client may leave early.
        std::this_thread::sleep_for(5ms);
      }
      if (script.hold_open) hold(s, script);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  });
}

void FakeModel::hold(tcp::socket& s, const ModelScript& script) {
  // Until the client closes (end of stream or a reset), or the stand-in is destroyed.
  while (!stopping_) {
    beast::error_code ec;
    if (!script.repeat.empty()) boost::asio::write(s, boost::asio::buffer(script.repeat), ec);
    // Waits up to 20 ms for the client, which also paces the repeated writes. Readable means data
    // or a close: recv answers 0 at end of stream and -1 on a reset, while a stray byte is read
    // and ignored.
    pollfd p{s.native_handle(), POLLIN, 0};
    if (!ec && ::poll(&p, 1, 20) == 1) {
      char byte;
      if (::recv(s.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0) ec = boost::asio::error::eof;
    }
    // A failed write counts as a close by the client as well; leaving the loop through `stopping_`
    // does not.
    if (ec) {
      std::lock_guard lock(mutex_);
      ++closed_by_client_;
      changed_.notify_all();
      return;
    }
  }
}

FakeModel::~FakeModel() {
  // Set before the shutdown, so a thread inside hold() leaves its loop and gets back to accept,
  // which then fails and ends it.
  stopping_ = true;
  // Wakes the thread's accept; the acceptor is closed only once that thread is done with it.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  thread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
}

std::string FakeModel::last_body() {
  std::lock_guard lock(mutex_);
  return last_body_;
}

std::string FakeModel::last_request_line() {
  std::lock_guard lock(mutex_);
  return last_request_line_;
}

int FakeModel::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FakeModel::wait_closed_by_client(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts closes since construction, so those that happened before the call are included.
  return changed_.wait_for(lock, timeout, [&] { return closed_by_client_ >= n; });
}

// Failed connections and answers without an adapter list are treated as "not yet" and tried again,
// since the agent host connects some time after its process starts. Gives up after 250 tries, at
// least 5 s.
bool wait_for_adapter(int port, const std::string& room, const std::string& adapter) {
  for (int i = 0; i < 250; ++i) {
    try {
      const auto res = http_request(port, "GET", "/api/rooms/" + room + "/adapters");
      const auto j = nlohmann::json::parse(res.body, nullptr, false);
      if (j.is_object() && j.contains("adapters"))
        for (const auto& a : j["adapters"])
          if (a.value("id", "") == adapter) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace agent_host::testing
