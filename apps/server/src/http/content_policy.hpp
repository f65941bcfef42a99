#pragma once
// The Content-Security-Policy of the web client under /app/.
#include <string>
#include <string_view>

namespace tessary::http {

// A policy that runs scripts only from this server (and the inline scripts of
// `page`, by their digests, when it is an HTML page), lets no other site frame
// the client, and allows what the client loads: data: images, clips and HTML
// attachments (shown in sandboxed frames). The page connects only to this
// server: the origin it was served from and `public_url`'s, over HTTP and
// WebSocket, so a crafted page address cannot send what is typed there elsewhere.
std::string content_security_policy(std::string_view page, std::string_view public_url);

}  // namespace tessary::http
