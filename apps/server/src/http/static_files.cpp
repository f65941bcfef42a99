/*
 * Maps request names to files and loads them. web_file and avatar_file turn untrusted names into
 * paths or refuse them, read_file loads the bytes, and content_type_of picks the type by
 * extension. The name checks touch no file; only web_file then consults the disk.
 */
#include "http/static_files.hpp"

#include <fstream>
#include <sstream>

namespace tessary::http {

std::optional<std::filesystem::path> web_file(const std::filesystem::path& root,
                                              const std::vector<std::string>& segments) {
  std::filesystem::path file = root;
  for (const auto& seg : segments) {
    if (seg.empty()) continue;
    // Segments are already percent-decoded, so one may contain a separator: "..%2Fx" arrives as
    // "../x". The explicit length 3 keeps the NUL in the set, which a plain C string would cut
    // off.
    if (seg == "." || seg == ".." ||
        seg.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    file /= seg;
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec)) {
    // A symbolic link inside the build must not lead outside it either.
    auto real = std::filesystem::canonical(file, ec);
    auto real_root = std::filesystem::canonical(root, ec);
    if (!ec) {
      // With root /srv/web, a link to /srv/other/x gives "../other/x" and is refused, while
      // /srv/web/a.js gives "a.js".
      auto rel = real.lexically_relative(real_root);
      if (!rel.empty() && *rel.begin() != "..") return real;
    }
    return std::nullopt;
  }
  return root / "index.html";
}

std::optional<std::filesystem::path> avatar_file(const std::filesystem::path& dir,
                                                 const std::string& name) {
  constexpr std::string_view kPrefix = "usr_";
  constexpr std::string_view kSuffix = ".png";
  // Account ids are "usr_" and lower-case letters and digits; nothing else can name a file.
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.size() > 64 ||
      name.compare(0, kPrefix.size(), kPrefix) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  // The length check above guarantees at least one character here: "usr_.png" has 8 and is already
  // refused.
  for (std::size_t i = kPrefix.size(); i < name.size() - kSuffix.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return dir / name;
}

std::string content_type_of(const std::filesystem::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The match is case-sensitive, so ".PNG" falls to the generic type.
  auto ext = file.extension().string();
  for (auto [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // An empty file yields an empty string, not nullopt.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tessary::http
