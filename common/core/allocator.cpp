/*
 * Tunes glibc's malloc thresholds and advises the kernel on huge pages; each part is left out
 * where the platform lacks it.
 */
#include "common/core/allocator.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace quorvel {

void tune_allocator_for_large_buffers() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
#endif
}

void prefer_huge_pages(void* data, std::size_t size) {
#if defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  // From 4 MiB up, at least one whole aligned 2 MiB page lies inside, wherever data starts.
  if (size < 2 * kHuge) return;
  // Rounds the start up and the end down, so the advice never covers neighbouring memory.
  auto from = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace quorvel
