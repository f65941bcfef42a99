#pragma once

namespace tessary {

// Starts Tessary desktop and runs it until its window closes; answers the exit status.
int run(int argc, char** argv);

}  // namespace tessary
