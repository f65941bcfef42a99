#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary {

// One file of the client's build output, stored brotli-compressed inside the executable.
struct EmbeddedResource {
  std::string_view path;                  // request path, for example "/index.html"
  std::span<const unsigned char> brotli;  // compressed body
  std::size_t size;                       // size of the body once decompressed
};

// The table generated at build time from the client's dist/ directory.
std::span<const EmbeddedResource> embedded_resources();

inline constexpr std::string_view kStartPagePath = "/index.html";

// What the scheme answers for one request.
struct ResourceResponse {
  int status;
  std::string mime_type;
  std::string body;
};

// The MIME type for a path by its extension; unknown extensions are octet streams.
std::string_view mime_type_for(std::string_view path);

// Exact-path lookup; null when absent.
const EmbeddedResource* find_resource(std::span<const EmbeddedResource> table,
                                      std::string_view path);

// Decompresses one entry; a body that does not decode to its recorded size is refused.
Result<std::string> decompress_resource(const EmbeddedResource& resource);

// Answers a request path: "/" and unknown paths get the start page; a corrupt entry gets a
// 500 with a text naming it, so the window shows what went wrong instead of a blank page.
ResourceResponse serve_resource(std::span<const EmbeddedResource> table,
                                std::string_view request_path);

}  // namespace tessary
