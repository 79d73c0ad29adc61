#pragma once

namespace quorvel::runtime {

// The runtime's whole start-up. Returns the process exit status after a
// start-up failure; on success the event loop owns the process.
int run(int argc, char** argv);

}  // namespace quorvel::runtime
