/*
 * Walks a buffer front to back on a background thread, asking the kernel to fault its pages in for
 * writing, until the end is reached or the destructor raises the stop flag and joins.
 */
#include "creature/home/prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace quorvel::home {
namespace {

void populate(char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds inward to whole pages: with 4096-byte pages, address 5000 and size 10000 give 8192 to
  // 12288.
  auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

Prefault::Prefault(char* data, std::size_t size)
    : thread_([this, data, size] {
        constexpr std::size_t kChunk = 2 << 20;
        for (std::size_t at = 0; at < size && !stop_.load(std::memory_order_relaxed); at += kChunk)
          populate(data + at, std::min(kChunk, size - at));
      }) {}

Prefault::~Prefault() {
  stop_ = true;
  thread_.join();
}

}  // namespace quorvel::home
