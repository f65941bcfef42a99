/*
 * Turns the command line into RunOptions in one pass and stops at the first argument it cannot
 * accept. Combinations are checked after the loop, so the order of the options does not matter.
 */
#include "app/options.h"

#include <string_view>

#include "window/link_rules.h"

namespace tessary {

Result<RunOptions> parse_options(int argc, char** argv) {
  RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--self-test") {
      options.self_test = true;
    } else if (arg == "--expect-persisted") {
      options.expect_persisted = true;
    } else if (arg == "--report-first-frame") {
      options.report_first_frame = true;
    } else if (arg == "--screenshot") {
      if (i + 1 >= argc) return Failure{"--screenshot needs a path"};
      // Takes the next argument whatever it looks like: in "--screenshot --self-test" the second
      // word becomes the path and self_test stays false.
      options.screenshot_path = argv[++i];
    } else if (!arg.starts_with("-")) {
      // The route serves only as a check here; the link itself is kept whole.
      Result<std::string> route = app_link_route(arg);
      if (!route) return Failure{route.error()};
      options.links.emplace_back(arg);
    } else {
      return Failure{"unknown option " + std::string(arg)};
    }
  }
  if (!options.links.empty() && (options.self_test || options.report_first_frame)) {
    return Failure{"links cannot be opened with --self-test or --report-first-frame"};
  }
  if (!options.self_test && (options.expect_persisted || !options.screenshot_path.empty())) {
    return Failure{"--screenshot and --expect-persisted only apply with --self-test"};
  }
  return options;
}

}  // namespace tessary
