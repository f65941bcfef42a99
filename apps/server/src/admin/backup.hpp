#pragma once
// `tessary-server backup` and `tessary-server restore`: a consistent copy of a data directory
// taken while the server runs, and that copy put back into an empty data directory.
#include "settings.hpp"

namespace tessary::admin {

// Both print what they did on stdout and errors on stderr, and return the exit status.
int run_backup(int argc, const char* const* argv, EnvLookup env);
int run_restore(int argc, const char* const* argv, EnvLookup env);

}  // namespace tessary::admin
