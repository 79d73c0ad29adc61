#pragma once
// Maps a fresh buffer's pages ahead of the code that fills it.
#include <atomic>
#include <cstddef>
#include <thread>

namespace quorvel::home {

// The first touch of fresh pages (the kernel's zeroing and, on a virtual
// machine, the host's own fault) costs more than the bytes that fill them.
// This takes it on a thread of its own, front to back, while the owner
// reads into the buffer; it stops when dropped. Only a hint to the kernel:
// no byte is changed, and pages the owner reached first are left alone.
class Prefault {
 public:
  Prefault(char* data, std::size_t size);
  ~Prefault();
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvel::home
