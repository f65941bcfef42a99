#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tessary {

// Replaces `path` as a whole: the data goes to a temporary file in the same directory, is
// flushed to disk and renamed over the old file, so a failed write keeps the old content.
// The file gets `mode` before any byte is written. Failures are os_error_text texts.
Status write_file_atomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace tessary
