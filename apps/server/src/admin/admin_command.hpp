#pragma once
// `tessary-server admin …`: an operator's actions on accounts and rooms, against the same data
// directory or PostgreSQL database as the server, each audited in the log.
#include "settings.hpp"

namespace tessary::admin {

// Prints results on stdout, the audit lines and errors on stderr; returns the exit status.
int run_admin(int argc, const char* const* argv, EnvLookup env);

}  // namespace tessary::admin
