/*
 * Stores one picture per account in one of two places, chosen on each call by the database engine:
 * a file under the data directory or a base64 row. put() replaces the old picture, and get()
 * returns the raw bytes from either place.
 */
#include "store/avatar_store.hpp"

#include <fstream>
#include <sstream>

#include "log.hpp"
#include "util/text.hpp"

namespace tessary::store {

void AvatarStore::put(const std::string& user_id, const std::string& png) {
  if (!in_files()) {
    // Text columns carry the bytes as base64: statements bind text only.
    db_.write([&](Database& db) {
      db.prepare(
            "INSERT INTO avatars(user_id, png_b64) VALUES(?,?) "
            "ON CONFLICT(user_id) DO UPDATE SET png_b64=excluded.png_b64")
          .bind_all(user_id, text::base64_encode(png))
          .run();
    });
    return;
  }
  auto path = file_of(user_id);
  auto tmp = path;
  // The bytes go to a neighbouring file first, so a failed write throws before the rename and
  // leaves the old picture in place.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    // Flushing brings buffered write errors into the stream state before the check; the closing
    // brace then closes the file ahead of the rename.
    out.flush();
    if (!out) throw DbError("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

std::optional<std::string> AvatarStore::get(const std::string& user_id) {
  if (!in_files()) {
    auto b64 = db_.read([&](Database& db) -> std::optional<std::string> {
      auto s = db.prepare("SELECT png_b64 FROM avatars WHERE user_id=?");
      s.bind(1, user_id);
      if (!s.step()) return std::nullopt;
      return s.text(0);
    });
    if (!b64) return std::nullopt;
    return text::base64_decode(*b64);
  }
  std::ifstream in(file_of(user_id), std::ios::binary);
  // A file that cannot be opened counts as having no picture.
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void AvatarStore::remove(const std::string& user_id) {
  if (!in_files()) {
    db_.write([&](Database& db) {
      db.prepare("DELETE FROM avatars WHERE user_id=?").bind(1, user_id).run();
    });
    return;
  }
  std::error_code ec;
  // With an error_code nothing is thrown, and a missing file is not an error, so only real
  // failures are logged.
  std::filesystem::remove(file_of(user_id), ec);
  if (ec) log::warn("cannot remove avatar of " + user_id + ": " + ec.message());
}

}  // namespace tessary::store
