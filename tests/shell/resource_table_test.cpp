/*
 * Checks lookup, decoding and MIME types of the client files embedded in the program. The fixture
 * compresses a few small bodies with Brotli and lists them, next to two entries that must fail, in
 * a table handed to serve_resource. The last test runs the same functions over the real
 * embedded_resources table, so its result depends on what was built into the program.
 */
#include "resources/resource_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace tessary {
namespace {

std::vector<unsigned char> brotli(const std::string& data) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  // Goes in as the buffer's capacity and comes back as the compressed length, to which the buffer
  // is then cut.
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                        data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

class ResourceTableTest : public ::testing::Test {
 protected:
  std::vector<unsigned char> index = brotli("<html>start</html>");
  std::vector<unsigned char> script = brotli("console.log(1)");
  std::vector<unsigned char> icon = brotli("\x89PNG");
  std::vector<unsigned char> garbage{0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  // The third field is the decoded length: "<html>start</html>" is 18 bytes, "\x89PNG" is 4.
  // Members are initialised in declaration order, so the byte vectors must stay above this table.
  // The start page must stay first, because a test below drops it with subspan(1).
  std::vector<EmbeddedResource> table{
      {"/index.html", index, 18},
      {"/assets/index-1.js", script, 14},
      {"/favicon.png", icon, 4},
      {"/assets/corrupt.css", garbage, 10},
      {"/assets/wrong-size.js", script, 99},
  };
};

TEST_F(ResourceTableTest, ServesByExactPathWithStartPageFallback) {
  struct Case {
    const char* request;
    int status;
    const char* mime;
    const char* body;
  };
  // A query is ignored, so /favicon.png?v=2 finds /favicon.png. A path with no entry gets the
  // start page with status 200, and since lookup is case-sensitive, /assets/INDEX-1.JS ends up
  // there too.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<html>start</html>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<html>start</html>"},
      {"/assets/index-1.js", 200, "text/javascript; charset=utf-8", "console.log(1)"},
      {"/favicon.png?v=2", 200, "image/png", "\x89PNG"},
      {"/rooms", 200, "text/html; charset=utf-8", "<html>start</html>"},
      {"/assets/INDEX-1.JS", 200, "text/html; charset=utf-8", "<html>start</html>"},
      {"", 200, "text/html; charset=utf-8", "<html>start</html>"},
  };
  for (const Case& c : cases) {
    ResourceResponse response = serve_resource(table, c.request);
    EXPECT_EQ(response.status, c.status) << c.request;
    EXPECT_EQ(response.mime_type, c.mime) << c.request;
    EXPECT_EQ(response.body, c.body) << c.request;
  }
}

TEST_F(ResourceTableTest, CorruptEntriesAnswerWithAClearError) {
  // The first is no Brotli stream; the second decodes, but to 14 bytes where its entry says 99.
  for (const char* path : {"/assets/corrupt.css", "/assets/wrong-size.js"}) {
    ResourceResponse response = serve_resource(table, path);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body,
              "embedded resource " + std::string(path) + " is corrupt and cannot be decompressed");
  }
  ResourceResponse no_start = serve_resource(std::span(table).subspan(1), "/");
  EXPECT_EQ(no_start.status, 500);
  EXPECT_EQ(no_start.body, "the embedded client has no start page /index.html");
}

TEST(MimeType, ByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Only the last extension counts, so /a.js.map is JSON. Case is ignored here, unlike in path
  // lookup.
  const Case cases[] = {
      {"/a.css", "text/css; charset=utf-8"},
      {"/a.js.map", "application/json"},
      {"/a.svg", "image/svg+xml"},
      {"/a.woff2", "font/woff2"},
      {"/A.PNG", "image/png"},
      {"/a.wasm", "application/wasm"},
      {"/noext", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}

TEST(EmbeddedClient, EveryEntryDecodesAndTheStartPageIsThere) {
  auto table = embedded_resources();
  // Fatal, because the pointer is dereferenced further down.
  ASSERT_NE(find_resource(table, kStartPagePath), nullptr);
  for (const EmbeddedResource& resource : table) {
    Result<std::string> body = decompress_resource(resource);
    EXPECT_TRUE(body) << resource.path;
  }
  // Every script and stylesheet the start page names is served from the table.
  std::string start = decompress_resource(*find_resource(table, kStartPagePath)).value();
  for (const EmbeddedResource& resource : table) {
    std::string_view path = resource.path;
    // The leading slash is cut so that a relative reference such as ./assets/x.js matches as well
    // as /assets/x.js.
    if (path.starts_with("/assets/") && !path.ends_with(".map") &&
        start.find(std::string(path.substr(1))) != std::string::npos) {
      EXPECT_EQ(serve_resource(table, path).status, 200) << path;
    }
  }
}

}  // namespace
}  // namespace tessary
