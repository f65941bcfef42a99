#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace tessary {

// Command-line options. A plain start takes none; the rest serve tests and benchmarks.
struct RunOptions {
  bool self_test = false;           // --self-test
  std::string screenshot_path;      // --screenshot PATH (self-test only)
  bool expect_persisted = false;    // --expect-persisted (self-test only)
  bool report_first_frame = false;  // --report-first-frame: print when the client has drawn
  std::vector<std::string> links;   // tessary: links to open (from the desktop's URL handler)
};

Result<RunOptions> parse_options(int argc, char** argv);

inline constexpr const char* kUsage =
    "usage: tessary-desktop [tessary://localhost/#/ROUTE]\n"
    "       tessary-desktop --self-test [--screenshot PATH] [--expect-persisted]\n"
    "       tessary-desktop --report-first-frame\n";

}  // namespace tessary
