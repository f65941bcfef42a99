#pragma once

#include <string>

namespace tessary {

// The system's description of errno `code` followed by " (os error N)", the form every
// operating-system failure takes on the bridge.
std::string os_error_text(int code);

}  // namespace tessary
