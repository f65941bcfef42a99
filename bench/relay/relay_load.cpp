// Load generator for relay benchmarks: N WebSocket clients in one room on one
// thread. One client sends M frames of S bytes, keeping at most W frames not yet
// received by every other client; each receipt's latency is measured.
// With --idle, it opens N connections, prints "ready", and holds them until
// stdin closes (for measuring the relay's memory).
// clang-format off
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without including it
// clang-format on
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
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
  std::string path = "/ws";
  int conns = 100;
  int messages = 2000;
  int size = 1024;
  int window = 32;
  bool idle = false;
  int relay_pid = 0;  // when given, the relay's CPU time during the measured run is reported
};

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

struct Client : std::enable_shared_from_this<Client> {
  Client(asio::io_context& ioc, Run& run, int index) : ws(ioc), run(run), index(index) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  Run& run;
  int index;
  std::deque<std::shared_ptr<std::string>> out;
  bool writing = false;

  void start();
  void read();
  void send(std::shared_ptr<std::string> frame);
  void write();
};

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
    timer.async_wait([this](beast::error_code) {
      if (Clock::now() - last_frame < std::chrono::milliseconds(300)) return settle();
      t0 = Clock::now();
      if (opt.relay_pid) relay_cpu0 = cpu_seconds(opt.relay_pid);
      pump();
    });
  }

  void pump() {
    while (sent < opt.messages && sent - completed < opt.window) {
      auto frame = std::make_shared<std::string>();
      auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
      *frame = "B" + std::to_string(sent) + ":" + std::to_string(ns) + ":";
      frame->resize(std::max<std::size_t>(opt.size, frame->size()), 'x');
      ++sent;
      clients[0]->send(frame);
    }
  }

  void on_frame(const std::string& text) {
    if (text.empty() || text[0] != 'B') {  // presence and the like
      last_frame = Clock::now();
      return;
    }
    auto colon = text.find(':');
    auto colon2 = text.find(':', colon + 1);
    int seq = std::atoi(text.c_str() + 1);
    long long ns = std::atoll(text.substr(colon + 1, colon2 - colon - 1).c_str());
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                   .count();
    latencies_us.push_back((now - ns) / 1000.0);
    ++delivered;
    if (++receipts[seq] == opt.conns - 1) {
      ++completed;
      if (completed == opt.messages) {
        t_end = Clock::now();
        if (opt.relay_pid) relay_cpu1 = cpu_seconds(opt.relay_pid);
        ioc.stop();
        return;
      }
      pump();
    }
  }
};

void Client::start() {
  auto self = shared_from_this();
  beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address(run.opt.host), run.opt.port),
      [self](beast::error_code ec) {
        if (ec) {
          std::cerr << "connect failed: " << ec.message() << "\n";
          std::exit(1);
        }
        beast::get_lowest_layer(self->ws).expires_never();
        // As browsers and Node do on their sockets: each frame leaves when it is written.
        beast::get_lowest_layer(self->ws).socket().set_option(tcp::no_delay(true));
        // Idle connections each take a room of their own: one shared room would
        // turn the set-up into N * N presence frames.
        std::string room = self->run.opt.idle ? "idle-" + std::to_string(self->index) : "bench";
        std::string target =
            self->run.opt.path + "?room=" + room + "&device=load-" + std::to_string(self->index);
        self->ws.async_handshake(self->run.opt.host, target, [self](beast::error_code ec) {
          if (ec) {
            std::cerr << "handshake failed: " << ec.message() << "\n";
            std::exit(1);
          }
          self->ws.text(true);
          self->read();
          self->run.on_connected();
        });
      });
}

void Client::read() {
  auto self = shared_from_this();
  ws.async_read(buffer, [self](beast::error_code ec, std::size_t) {
    if (ec) {
      if (!self->run.ioc.stopped())
        std::cerr << "client " << self->index << " closed: " << ec.message() << "\n";
      return;
    }
    self->run.on_frame(beast::buffers_to_string(self->buffer.data()));
    self->buffer.consume(self->buffer.size());
    self->read();
  });
}

void Client::send(std::shared_ptr<std::string> frame) {
  out.push_back(std::move(frame));
  if (!writing) write();
}

void Client::write() {
  writing = true;
  auto self = shared_from_this();
  ws.async_write(asio::buffer(*out.front()), [self](beast::error_code ec, std::size_t) {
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
      run.opt.relay_pid = std::stoi(v);
  }
  if (run.opt.port == 0 || run.opt.conns < 2) {
    std::cerr << "usage: relay-load --port P [--conns N] [--messages M] [--size S] [--window W] "
                 "[--relay-pid PID] [--idle]\n";
    return 2;
  }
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
  limit.async_wait([&run](beast::error_code ec) {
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
  double cpu_us = run.opt.relay_pid ? (run.relay_cpu1 - run.relay_cpu0) * 1e6 / run.delivered : 0;
  std::printf(
      "{\"conns\":%d,\"delivered\":%lld,\"seconds\":%.3f,\"per_sec\":%.0f,\"p50_us\":%.0f,\"p99_"
      "us\":%.0f,\"relay_cpu_us_per_frame\":%.2f}\n",
      run.opt.conns, run.delivered, secs, run.delivered / secs, pct(0.5), pct(0.99), cpu_us);
  return 0;
}
