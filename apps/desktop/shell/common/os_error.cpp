/*
 * Uses the generic category, so ENOENT on Linux gives "No such file or directory (os error 2)".
 */
#include "common/os_error.h"

#include <system_error>

namespace tessary {

std::string os_error_text(int code) {
  return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tessary
