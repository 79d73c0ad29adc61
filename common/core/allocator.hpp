#pragma once
// Process-wide allocator settings for programs that move large bodies.

#include <cstddef>

namespace quorvel {

// glibc hands blocks from 128 KiB up straight to the kernel and gives freed heap
// back at once, so every fresh body or sealed buffer of a megabyte pays a page
// fault per page, which costs more than the work on it. This keeps blocks up to
// 8 MiB on the heap and up to 32 MiB of freed heap for reuse. Call once, early in main.
void tune_allocator_for_large_buffers();

// Asks the kernel to back the 2 MiB-aligned middle of a large, not yet
// touched buffer with huge pages: one fault per 2 MiB instead of one per
// 4 KiB page, which on a virtual machine is most of the cost of filling a
// fresh body of tens of megabytes. Only advice: nothing changes where the
// kernel declines.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace quorvel
