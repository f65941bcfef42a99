/*
 * Finds embedded files by path, decompresses them and builds the response for a request.
 * serve_resource() ties the steps together: it cuts the path, looks it up, falls back to the start
 * page, decompresses the entry and picks its MIME type. Failures come back as a 500 response with
 * a text, not as an exception. Nothing is cached, so each request decompresses its body again.
 */
#include "resources/resource_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tessary {
namespace {

// The array size must equal the number of entries: a spare one would have an empty extension,
// which matches every path. The leading dots keep "app.mjs" from matching ".js".
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kMimeTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
}};

// Only `text` is folded to lower case, so `suffix` must already be lower case: "LOGO.PNG" matches
// ".png" because 'P' (80) plus 32 is 'p' (112). The size test keeps the start iterator inside the
// text.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); });
}

ResourceResponse failure_response(std::string text) {
  return {500, "text/plain; charset=utf-8", std::move(text)};
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  for (const auto& [extension, mime] : kMimeTypes) {
    if (ends_with_ignoring_case(path, extension)) return mime;
  }
  return "application/octet-stream";
}

const EmbeddedResource* find_resource(std::span<const EmbeddedResource> table,
                                      std::string_view path) {
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const EmbeddedResource& r) { return r.path == path; });
  return it == table.end() ? nullptr : &*it;
}

Result<std::string> decompress_resource(const EmbeddedResource& resource) {
  std::string body(resource.size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out.
  std::size_t decoded = resource.size;
  BrotliDecoderResult rc =
      BrotliDecoderDecompress(resource.brotli.size(), resource.brotli.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(body.data()));
  // A body longer than recorded fails for lack of room. A shorter one decodes successfully, say to
  // 90 bytes of a recorded 100, and is caught by the size comparison.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != resource.size) {
    return Failure{"embedded resource " + std::string(resource.path) +
                   " is corrupt and cannot be decompressed"};
  }
  return body;
}

ResourceResponse serve_resource(std::span<const EmbeddedResource> table,
                                std::string_view request_path) {
  // Routes live in the fragment, but strip a query or fragment in case a caller passes a URI.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  // "/chat?x=1" is looked up as "/chat"; if the table has no such entry, the start page is served
  // with status 200.
  const EmbeddedResource* resource = path == "/" ? nullptr : find_resource(table, path);
  if (resource == nullptr) resource = find_resource(table, kStartPagePath);
  if (resource == nullptr) {
    return failure_response("the embedded client has no start page " + std::string(kStartPagePath));
  }
  Result<std::string> body = decompress_resource(*resource);
  if (!body) return failure_response(body.error());
  // The type comes from the entry found, not from the request, so a fallback for "/a.png" is still
  // sent as HTML.
  return {200, std::string(mime_type_for(resource->path)), std::move(body).value()};
}

}  // namespace tessary
