#pragma once
// Process-wide allocator settings for programs that move large bodies.

namespace quorvel {

// glibc hands blocks from 128 KiB up straight to the kernel and gives freed heap
// back at once, so every fresh body or sealed buffer of a megabyte pays a page
// fault per page, which costs more than the work on it. This keeps blocks up to
// 8 MiB on the heap and up to 32 MiB of freed heap for reuse. Call once, early in main.
void tune_allocator_for_large_buffers();

}  // namespace quorvel
