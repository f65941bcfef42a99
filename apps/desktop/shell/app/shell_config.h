#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "resources/resource_table.h"

namespace tessary {

// Application identity, fixed at build time.
inline constexpr const char* kProductName = "Tessary";
inline constexpr const char* kVersion = "0.0.1";
inline constexpr const char* kBundleIdentifier = "com.tessary.desktop";

struct WindowSettings {
  std::string label;
  std::string title;
  int width;
  int height;
  bool inspector;
};

// Everything the shell needs before the event loop starts.
struct ShellConfig {
  WindowSettings window;
  std::string start_url;
  std::vector<std::string> bridge_pages;  // URI patterns of the pages that get the bridge
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::span<const EmbeddedResource> resources;
  std::string content_policy;  // the Content-Security-Policy of every tessary:// answer
  bool mock_capture_devices;   // TESSARY_MOCK_CAPTURE_DEVICES=1: WebKit's fake microphone (tests)
};

// The page the window opens for a service origin: the embedded start page with the client's
// `relay` and `auth` overrides pointing at that service. Fails on a URL that is not an http or
// https origin.
Result<std::string> start_page_url(std::string_view service_url);

// The service the client talks to: TESSARY_SERVICE_URL from the environment, else the build's.
std::string service_url();

// TESSARY_DATA_DIR, else $XDG_DATA_HOME/tessary, else ~/.local/share/tessary.
Result<std::filesystem::path> resolve_data_dir();

// Assembles the configuration record from the build settings and the environment.
// `loopback_test_server`: the page may also reach a loopback server on any port (--self-test).
Result<ShellConfig> assemble_config(std::span<const EmbeddedResource> resources,
                                    bool loopback_test_server);

}  // namespace tessary
