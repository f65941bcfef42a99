#pragma once
// The client's web build under /app/ and the avatar images under /avatars/.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "http/types.hpp"

namespace tessary::http {

// The file a request path under /app/ names, with the start page for unknown
// paths; nullopt for paths that try to leave the web root.
std::optional<std::filesystem::path> web_file(const std::filesystem::path& root,
                                              const std::vector<std::string>& segments_after_app);
// The avatar file of an "usr_….png" name; nullopt for any other name.
std::optional<std::filesystem::path> avatar_file(const std::filesystem::path& dir,
                                                 const std::string& name);
std::string content_type_of(const std::filesystem::path& file);
// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace tessary::http
