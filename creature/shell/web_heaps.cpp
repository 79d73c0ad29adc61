/*
 * Passes the heap cycle through the environment, keeping a value already set.
 */
#include "creature/shell/web_heaps.hpp"

#include <cstdlib>

namespace quorvel::shell {

void settle_web_heaps() { ::setenv(kHeapCycleVariable, kHeapCycleBytes, 0); }

}  // namespace quorvel::shell
