#pragma once
// GET /metrics in the Prometheus text format, on an address of its own (loopback unless the
// operator says otherwise), so that scraping never competes with clients for the service's port.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessary::metrics {

struct Sample {
  std::string name;  // tessary_…, with _total, _bytes or _seconds as Prometheus names them
  std::string help;
  const char* type;  // "counter" or "gauge"
  double value;
};

// The exposition text of `samples`, in their order.
std::string prometheus_text(const std::vector<Sample>& samples);

// Resident memory of this process, from /proc/self/statm.
double resident_bytes();

// Answers GET /metrics with what `collect` returns at that moment, on its own thread.
class MetricsServer {
 public:
  // Throws std::runtime_error when the address cannot be bound.
  MetricsServer(const std::string& host, std::uint16_t port,
                std::function<std::vector<Sample>()> collect);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tessary::metrics
