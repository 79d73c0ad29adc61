#include "common/core/allocator.hpp"

#include <malloc.h>

namespace quorvel {

void tune_allocator_for_large_buffers() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
#endif
}

}  // namespace quorvel
