// Load generator for relay benchmarks: N WebSocket clients in one room on one
// thread. One client sends M frames of S bytes, keeping at most W frames not yet
// received by every other client; each receipt's latency is measured.
// With --idle, it opens N connections, prints "ready", and holds them until
// stdin closes (for measuring the relay's memory). With --protocol, the clients
// offer that subprotocol; for the envelope one they read the frame inside.
// The clients speak the WebSocket protocol over plain sockets with as little work
// per frame as they can: the generator shares the machine with the relay it
// measures, and every microsecond it spends is one the relay does not get.
// clang-format off
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without including it
// clang-format on
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Connections being set up at once; more overflows the listen backlog.
constexpr int kConnectConcurrency = 64;
// The run is abandoned when it takes longer than this.
constexpr auto kRunLimit = std::chrono::seconds(120);

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  // With a second port, every other client goes there: two nodes of one service.
  unsigned short port2 = 0;
  std::string path = "/ws";
  int conns = 100;
  int messages = 2000;
  int size = 1024;
  int window = 32;
  bool idle = false;
  // When given, the relays' CPU time during the measured run is reported (summed).
  std::vector<int> relay_pids;
  std::string protocol;   // offered when given
  bool envelope = false;  // the protocol is the relay's envelope
};

constexpr std::string_view kEnvelopeProtocol = "tessary.envelope.v1";

// The frame inside an envelope: its last member, a string that, for the load's own
// frames, holds nothing to unescape.
std::string_view unwrap(std::string_view envelope) {
  constexpr std::string_view kFrame = "\"frame\":\"";
  auto at = envelope.find(kFrame);
  if (at == std::string_view::npos || envelope.size() < at + kFrame.size() + 2) return {};
  return envelope.substr(at + kFrame.size(), envelope.size() - at - kFrame.size() - 2);
}

// User plus system CPU seconds of a process so far, or -1 when it cannot be read.
double cpu_seconds(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return -1;
  char buf[1024] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command name, which is in parentheses and may contain spaces.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) !=
      2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Run;

// Bytes a client reads at once.
constexpr std::size_t kReadChunk = 16 * 1024;

struct Client : std::enable_shared_from_this<Client> {
  Client(asio::io_context& ioc, Run& run, int index) : socket(ioc), run(run), index(index) {}
  tcp::socket socket;
  std::string in;  // read and not yet taken
  std::vector<char> chunk = std::vector<char>(kReadChunk);
  bool upgraded = false;
  Run& run;
  int index;
  unsigned short port = 0;
  std::deque<std::shared_ptr<std::string>> out;
  bool writing = false;

  void start();
  void read();
  void take();
  void send(std::shared_ptr<std::string> frame);
  void write();
  void fail(const std::string& what);
};

// A client's text frame: masked, as the protocol requires (with an all-zero key,
// which leaves the payload as it is and costs the generator nothing).
std::shared_ptr<std::string> client_frame(std::uint8_t opcode, std::string_view payload) {
  auto f = std::make_shared<std::string>();
  f->push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f->push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    f->push_back(static_cast<char>(0x80 | 126));
    f->push_back(static_cast<char>(payload.size() >> 8));
    f->push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f->push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f->push_back(static_cast<char>(payload.size() >> (8 * i)));
  }
  f->append(4, '\0');
  f->append(payload);
  return f;
}

struct Run {
  asio::io_context ioc;
  Options opt;
  std::vector<std::shared_ptr<Client>> clients;
  int next_to_connect = 0;
  int connected = 0;
  int sent = 0;
  int completed = 0;
  long long delivered = 0;
  std::vector<int> receipts;  // per message: how many clients have it
  std::vector<double> latencies_us;
  Clock::time_point t0;
  Clock::time_point t_end;
  double relay_cpu0 = 0;
  double relay_cpu1 = 0;
  Clock::time_point last_frame = Clock::now();
  asio::steady_timer timer{ioc};

  void connect_more() {
    while (next_to_connect < opt.conns && next_to_connect - connected < kConnectConcurrency) {
      auto c = std::make_shared<Client>(ioc, *this, next_to_connect++);
      clients.push_back(c);
      c->start();
    }
  }

  void on_connected() {
    ++connected;
    if (connected < opt.conns) return connect_more();
    if (opt.idle) {
      std::cout << "ready " << connected << std::endl;
      return;
    }
    settle();
  }

  // Measures only once the presence frames of the set-up have stopped arriving.
  void settle() {
    timer.expires_after(std::chrono::milliseconds(100));
    timer.async_wait([this](boost::system::error_code) {
      if (Clock::now() - last_frame < std::chrono::milliseconds(300)) return settle();
      t0 = Clock::now();
      for (int pid : opt.relay_pids) relay_cpu0 += cpu_seconds(pid);
      pump();
    });
  }

  void pump() {
    while (sent < opt.messages && sent - completed < opt.window) {
      auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
      std::string text = "B" + std::to_string(sent) + ":" + std::to_string(ns) + ":";
      text.resize(std::max<std::size_t>(opt.size, text.size()), 'x');
      ++sent;
      clients[0]->send(client_frame(0x1, text));
    }
  }

  void on_frame(std::string_view text) {
    if (opt.envelope) text = unwrap(text);
    if (text.empty() || text[0] != 'B') {  // presence and the like
      last_frame = Clock::now();
      return;
    }
    auto colon = text.find(':');
    int seq = 0;
    long long ns = 0;
    std::from_chars(text.data() + 1, text.data() + colon, seq);
    std::from_chars(text.data() + colon + 1, text.data() + text.size(), ns);
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                   .count();
    latencies_us.push_back((now - ns) / 1000.0);
    ++delivered;
    if (++receipts[seq] == opt.conns - 1) {
      ++completed;
      if (completed == opt.messages) {
        t_end = Clock::now();
        for (int pid : opt.relay_pids) relay_cpu1 += cpu_seconds(pid);
        ioc.stop();
        return;
      }
      pump();
    }
  }
};

void Client::fail(const std::string& what) {
  if (run.ioc.stopped()) return;
  std::cerr << "client " << index << ": " << what << "\n";
  std::exit(1);
}

void Client::start() {
  auto self = shared_from_this();
  port = run.opt.port2 && index % 2 ? run.opt.port2 : run.opt.port;
  socket.async_connect(
      tcp::endpoint(asio::ip::make_address(run.opt.host), port),
      [self](boost::system::error_code ec) {
        if (ec) return self->fail("connect failed: " + ec.message());
        // As browsers and Node do on their sockets: each frame leaves when it is written.
        self->socket.set_option(tcp::no_delay(true));
        // Idle connections each take a room of their own: one shared room would
        // turn the set-up into N * N presence frames.
        std::string room = self->run.opt.idle ? "idle-" + std::to_string(self->index) : "bench";
        auto request = std::make_shared<std::string>(
            "GET " + self->run.opt.path + "?room=" + room + "&device=load-" +
            std::to_string(self->index) + " HTTP/1.1\r\nHost: " + self->run.opt.host + ":" +
            std::to_string(self->port) + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
            (self->run.opt.protocol.empty()
                 ? std::string()
                 : "Sec-WebSocket-Protocol: " + self->run.opt.protocol + "\r\n") +
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        asio::async_write(self->socket, asio::buffer(*request),
                          [self, request](boost::system::error_code ec, std::size_t) {
                            if (ec) return self->fail("upgrade request failed: " + ec.message());
                            self->read();
                          });
      });
}

void Client::read() {
  auto self = shared_from_this();
  socket.async_read_some(asio::buffer(chunk), [self](boost::system::error_code ec, std::size_t n) {
    if (ec) return self->fail("closed: " + ec.message());
    self->in.append(self->chunk.data(), n);
    self->take();
    self->read();
  });
}

// Takes the upgrade answer, then every whole frame read so far.
void Client::take() {
  std::size_t at = 0;
  if (!upgraded) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    if (in.compare(0, 12, "HTTP/1.1 101") != 0) fail("upgrade refused: " + in.substr(0, end));
    upgraded = true;
    at = end + 4;
    run.on_connected();
  }
  for (;;) {
    if (in.size() - at < 2) break;
    auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
    std::size_t len = p[1] & 0x7F, header = 2;
    if (len == 126) {
      if (in.size() - at < 4) break;
      len = (std::size_t{p[2]} << 8) | p[3];
      header = 4;
    } else if (len == 127) {
      if (in.size() - at < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
      header = 10;
    }
    if (in.size() - at < header + len) break;
    std::string_view payload(in.data() + at + header, len);
    const int opcode = p[0] & 0x0F;
    at += header + len;
    if (opcode == 0x1) {
      run.on_frame(payload);
      if (run.ioc.stopped()) return;
    } else if (opcode == 0x9) {
      send(client_frame(0xA, payload));  // pong
    } else if (opcode == 0x8) {
      fail("the relay closed the connection");
    }
  }
  in.erase(0, at);
}

void Client::send(std::shared_ptr<std::string> frame) {
  out.push_back(std::move(frame));
  if (!writing) write();
}

void Client::write() {
  writing = true;
  auto self = shared_from_this();
  asio::async_write(socket, asio::buffer(*out.front()),
                    [self](boost::system::error_code ec, std::size_t) {
                      self->writing = false;
                      if (ec) return;
                      self->out.pop_front();
                      if (!self->out.empty()) self->write();
                    });
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  for (int i = 1; i + 1 < argc || (i < argc && std::string(argv[i]) == "--idle"); ++i) {
    std::string a = argv[i];
    if (a == "--idle") {
      run.opt.idle = true;
      continue;
    }
    std::string v = argv[++i];
    if (a == "--port")
      run.opt.port = static_cast<unsigned short>(std::stoi(v));
    else if (a == "--path")
      run.opt.path = v;
    else if (a == "--conns")
      run.opt.conns = std::stoi(v);
    else if (a == "--messages")
      run.opt.messages = std::stoi(v);
    else if (a == "--size")
      run.opt.size = std::stoi(v);
    else if (a == "--window")
      run.opt.window = std::stoi(v);
    else if (a == "--relay-pid")
      run.opt.relay_pids.push_back(std::stoi(v));
    else if (a == "--port2")
      run.opt.port2 = static_cast<unsigned short>(std::stoi(v));
    else if (a == "--protocol")
      run.opt.protocol = v;
  }
  if (run.opt.port == 0 || run.opt.conns < 2) {
    std::cerr << "usage: relay-load --port P [--conns N] [--messages M] [--size S] [--window W] "
                 "[--port2 P] [--relay-pid PID]... [--protocol P] [--idle]\n";
    return 2;
  }
  run.opt.envelope = run.opt.protocol == kEnvelopeProtocol;
  run.receipts.assign(run.opt.messages, 0);
  run.latencies_us.reserve(static_cast<std::size_t>(run.opt.messages) * (run.opt.conns - 1));
  run.connect_more();
  if (run.opt.idle) {
    std::thread([&run] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      run.ioc.stop();
    }).detach();
    run.ioc.run();
    return 0;
  }
  asio::steady_timer limit(run.ioc);
  limit.expires_after(kRunLimit);
  limit.async_wait([&run](boost::system::error_code ec) {
    if (!ec) {
      std::cerr << "run limit reached: " << run.completed << "/" << run.opt.messages
                << " complete\n";
      std::exit(1);
    }
  });
  run.ioc.run();
  double secs = std::chrono::duration<double>(run.t_end - run.t0).count();
  auto& l = run.latencies_us;
  std::sort(l.begin(), l.end());
  auto pct = [&](double p) {
    return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))];
  };
  // The relay's CPU time per delivered frame: its efficiency, whatever else shares the machine.
  double cpu_us =
      !run.opt.relay_pids.empty() ? (run.relay_cpu1 - run.relay_cpu0) * 1e6 / run.delivered : 0;
  std::printf(
      "{\"conns\":%d,\"delivered\":%lld,\"seconds\":%.3f,\"per_sec\":%.0f,\"p50_us\":%.0f,\"p99_"
      "us\":%.0f,\"relay_cpu_us_per_frame\":%.2f}\n",
      run.opt.conns, run.delivered, secs, run.delivered / secs, pct(0.5), pct(0.99), cpu_us);
  return 0;
}
