/*
 * Serves one HTTP page of current samples and turns samples into its text. The constructor binds
 * the address and starts one thread that runs the io_context; there accept() takes connections in
 * turn, and answer() reads a request head, calls `collect` and writes a single reply. All handlers
 * run on that thread, so State needs no lock, but `collect` runs there too and must be fit to be
 * called from it.
 */
#include "metrics/metrics.hpp"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <istream>
#include <sstream>
#include <stdexcept>

#include "log.hpp"

namespace tessary::metrics {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A request head larger than this is no scrape.
constexpr std::size_t kMaxHead = 8192;

// 17 significant digits bring a double back exactly, where the default of 6 would turn 1234567
// into 1.23457e+06; 1.0 prints as 1.
std::string format_value(double value) {
  char out[64];
  std::snprintf(out, sizeof out, "%.17g", value);
  return out;
}

}  // namespace

// A sample makes three lines, the last such as "tessary_store_up 1". Names must differ within one
// call, as each sample writes its own HELP and TYPE.
std::string prometheus_text(const std::vector<Sample>& samples) {
  std::string out;
  for (const auto& s : samples) {
    out += "# HELP " + s.name + " " + s.help + "\n";
    out += "# TYPE " + s.name + " " + s.type + "\n";
    out += s.name + " " + format_value(s.value) + "\n";
  }
  return out;
}

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  // The second field is the resident size in pages: 2560 pages of 4096 bytes are 10485760 bytes.
  // An unreadable file gives 0.
  if (!(statm >> pages >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

struct MetricsServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::function<std::vector<Sample>()> collect;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec != asio::error::operation_aborted) accept();
        return;
      }
      answer(std::make_shared<tcp::socket>(std::move(socket)));
      accept();
    });
  }

  void answer(std::shared_ptr<tcp::socket> socket) {
    auto head = std::make_shared<asio::streambuf>(kMaxHead);
    asio::async_read_until(
        *socket, *head, "\r\n\r\n",
        [this, socket, head](boost::system::error_code ec, std::size_t) {
          // Also reached when the head fills the buffer without its blank line. Returning lets go
          // of the last references to the socket, which closes it without a reply.
          if (ec) return;
          std::istream in(head.get());
          std::string method, target;
          in >> method >> target;
          std::string status = "200 OK", type = "text/plain; version=0.0.4; charset=utf-8", body;
          if (method != "GET") {
            status = "405 Method Not Allowed";
            body = "GET only\n";
          } else if (target != "/metrics") {
            status = "404 Not Found";
            body = "see /metrics\n";
          } else {
            try {
              body = prometheus_text(collect());
            } catch (const std::exception& e) {
              // The accounts database away: the scrape fails, and says why.
              status = "503 Service Unavailable";
              body = std::string(e.what()) + "\n";
            }
          }
          auto reply =
              std::make_shared<std::string>("HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                            "\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + body);
          // The write does not copy the text, so its handler holds `reply` and the socket until it
          // is done.
          asio::async_write(*socket, asio::buffer(*reply),
                            [socket, reply](boost::system::error_code, std::size_t) {
                              boost::system::error_code ignored;
                              socket->shutdown(tcp::socket::shutdown_both, ignored);
                            });
        });
  }
};

MetricsServer::MetricsServer(const std::string& host, std::uint16_t port,
                             std::function<std::vector<Sample>()> collect)
    : state_(std::make_unique<State>()) {
  state_->collect = std::move(collect);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(host, ec), port);
  if (ec) throw std::runtime_error("invalid --metrics-listen address " + host);
  state_->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before it succeeded, so `ec` keeps the first failure for the
  // message below.
  if (!ec) state_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state_->acceptor.bind(endpoint, ec);
  if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen for metrics on " + host + ":" + std::to_string(port) +
                             ": " + ec.message());
  }
  // The first accept is queued before the thread starts, because run() returns at once when it has
  // no work.
  state_->accept();
  thread_ = std::thread([state = state_.get()] { state->io.run(); });
  log::info("metrics at http://" + host + ":" + std::to_string(this->port()) + "/metrics");
}

MetricsServer::~MetricsServer() {
  // Stopping drops requests still open. The join must come before State is freed, since the thread
  // works on it until run() returns.
  state_->io.stop();
  thread_.join();
}

std::uint16_t MetricsServer::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace tessary::metrics
