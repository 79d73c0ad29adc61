/*
 * Passes the process arguments to run and returns its result as the exit status.
 */
#include "runtime/shell/run.hpp"

int main(int argc, char** argv) { return quorvel::runtime::run(argc, argv); }
