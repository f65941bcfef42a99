#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The CSP source of each inline script of a page ('sha256-…' of its exact text), in page order.
// The start page carries one: the theme snippet that runs before the stylesheet paints.
std::vector<std::string> inline_script_hashes(std::string_view html);

struct ContentPolicyInputs {
  std::vector<std::string> script_hashes;  // from inline_script_hashes
  std::string service_url;                 // origin of the relay and account service
  bool loopback_test_server = false;       // --self-test: its http server on a free port
};

// The Content-Security-Policy of the client's pages: scripts only from the app itself (plus the
// listed inline ones), connections only to the app and its service, frames only of data
// documents (HTML attachments), no plugins, forms or base changes, and no embedding anywhere.
std::string content_security_policy(const ContentPolicyInputs& inputs);

}  // namespace tessary
