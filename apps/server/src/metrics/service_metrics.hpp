#pragma once
// What the service reports on /metrics.
#include <vector>

#include "metrics/metrics.hpp"
#include "net/connection_limits.hpp"
#include "services.hpp"

namespace tessary::metrics {

std::vector<Sample> service_samples(Services& services, const net::ConnectionLimits& limits);

}  // namespace tessary::metrics
