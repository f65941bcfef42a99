/*
 * Hands the process arguments to tessary::run() and returns its result as the exit status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return tessary::run(argc, argv); }
