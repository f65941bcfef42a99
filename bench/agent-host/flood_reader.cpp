// Reads one agent invocation's output as a person in the room would (room socket, base64
// frames) or, as the baselines, the same bytes straight from a pipe or from a pseudo-terminal
// that the reader opens itself; prints bytes and seconds.
//   flood-reader --room PORT ROOM MENTION   mention an adapter and read its output until the end
//   flood-reader --stdin                    read standard input until EOF
//   flood-reader --pty PROGRAM [ARG...]     run PROGRAM on a new terminal, read it until it ends
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Output frames are at most a few tens of KiB; this leaves room for anything the relay sends.
constexpr size_t MAX_FRAME_BYTES = 8 * 1024 * 1024;

void report(size_t bytes, Clock::duration elapsed) {
  std::cout << "{\"bytes\":" << bytes
            << ",\"seconds\":" << std::chrono::duration<double>(elapsed).count() << "}\n";
}

int read_stdin() {
  std::vector<char> buf(64 * 1024);
  size_t total = 0;
  const auto start = Clock::now();
  for (ssize_t n; (n = ::read(0, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  report(total, Clock::now() - start);
  return 0;
}

// The terminal layer's own ceiling: the program on a fresh pseudo-terminal of the agent host's
// initial size, its output read with nothing else done to it.
int read_pty(const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  std::vector<char> buf(64 * 1024);
  size_t total = 0;
  const auto start = Clock::now();
  int fd = -1;
  const pid_t pid = ::forkpty(&fd, nullptr, nullptr, &ws);
  if (pid < 0) return std::perror("flood-reader: forkpty"), 1;
  if (pid == 0) {
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  // EIO once the program has gone and its output is drained.
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<size_t>(n);
  const auto elapsed = Clock::now() - start;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  report(total, elapsed);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// The string value of `key`, for values that need no unescaping (a kind, base64): what a
// browser's native parser does for the client, done here without a general parser's
// per-character cost, which would otherwise be a large share of the machine.
std::optional<std::string_view> plain_field(std::string_view frame, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const auto at = frame.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + pattern.size();
  const auto end = frame.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return frame.substr(start, end - start);
}

// Decodes padded standard base64 into `out`; false for anything else.
bool decode_base64(std::string_view in, std::vector<unsigned char>& out) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < digits.size(); ++i) t[static_cast<unsigned char>(digits[i])] = int(i);
    return t;
  }();
  if (in.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  out.resize(in.size() / 4 * 3);
  size_t o = 0;
  std::uint32_t acc = 0;
  for (size_t i = 0; i < in.size() - pad; ++i) {
    const int v = table[static_cast<unsigned char>(in[i])];
    if (v < 0) return false;
    acc = acc << 6 | std::uint32_t(v);
    if (i % 4 == 3) {
      out[o++] = static_cast<unsigned char>(acc >> 16);
      out[o++] = static_cast<unsigned char>(acc >> 8);
      out[o++] = static_cast<unsigned char>(acc);
    }
  }
  if (pad == 1) {
    out[o++] = static_cast<unsigned char>(acc >> 10);
    out[o++] = static_cast<unsigned char>(acc >> 2);
  } else if (pad == 2) {
    out[o++] = static_cast<unsigned char>(acc >> 4);
  }
  out.resize(o);
  return true;
}

int read_room(const std::string& port, const std::string& room, const std::string& mention) {
  namespace websocket = boost::beast::websocket;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  ws.read_message_max(MAX_FRAME_BYTES);
  ws.handshake("127.0.0.1:" + port, "/ws?room=" + room + "&device=anon-bench");
  const auto start = Clock::now();
  ws.write(boost::asio::buffer(mention));
  boost::beast::flat_buffer buf;
  std::vector<unsigned char> decoded;
  size_t total = 0;
  for (;;) {
    ws.read(buf);
    const std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    if (plain_field(text, "kind") == "agent-output") {
      const auto b64 = plain_field(text, "data_b64");
      if (!b64 || !decode_base64(*b64, decoded))
        return std::cerr << "flood-reader: bad output frame\n", 1;
      total += decoded.size();
      buf.consume(buf.size());
      continue;
    }
    const auto f = nlohmann::json::parse(text, nullptr, false);
    buf.consume(buf.size());
    if (!f.is_object()) continue;
    const std::string kind = f.value("kind", "");
    if (kind == "agent-output-eof") {
      report(total, Clock::now() - start);
      return f.value("reason", "") == "done" ? 0 : 1;
    } else if (kind == "system") {
      std::cerr << "flood-reader: " << f.value("text", "") << "\n";
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--stdin") return read_stdin();
  if (args.size() == 4 && args[0] == "--room") return read_room(args[1], args[2], args[3]);
  if (args.size() >= 2 && args[0] == "--pty") return read_pty({args.begin() + 1, args.end()});
  std::cerr << "usage: flood-reader --stdin | --room PORT ROOM MENTION | --pty PROGRAM [ARG...]\n";
  return 2;
}
