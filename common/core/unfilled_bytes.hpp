#pragma once
// Byte buffers that grow without zeroing: resize leaves the new bytes
// unwritten. For buffers written whole right after they grow, such as
// ciphertext sealed or plaintext opened into place, where zeroing first would
// be one more pass over every byte of a large buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/core/bytes.hpp"

namespace quorvel {

template <class T>
struct GrowUnfilled {
  using value_type = T;
  GrowUnfilled() noexcept = default;
  template <class U>
  GrowUnfilled(const GrowUnfilled<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
  // Default-initialises: nothing is written for bytes.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const GrowUnfilled<U>&) const noexcept { return true; }
};

using UnfilledBytes = std::vector<std::uint8_t, GrowUnfilled<std::uint8_t>>;

inline bool operator==(const UnfilledBytes& a, const Bytes& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Appends without the per-byte construction that a range insert does here.
inline void append_bytes(UnfilledBytes& out, ByteView b) {
  const std::size_t at = out.size();
  out.resize(at + b.size());
  if (!b.empty()) std::copy_n(b.data(), b.size(), out.data() + at);
}

}  // namespace quorvel
