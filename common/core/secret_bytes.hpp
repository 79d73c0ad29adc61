#pragma once
// Buffers for key material: move-only, and every block they ever own is
// overwritten with zeros (over its whole capacity) before it is freed, including
// the old block left behind when the buffer grows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/core/bytes.hpp"

namespace quorvel {

// Zeroes n bytes with writes the compiler may not remove.
void secure_zero(void* p, std::size_t n);

// Test seam: called after a block has been zeroed and before it is freed.
using SecretReleaseHook = void (*)(const void* block, std::size_t size);
void set_secret_release_hook(SecretReleaseHook hook);

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

namespace detail {
void release_secret_block(void* p, std::size_t n) noexcept;
}

template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  detail::release_secret_block(p, n * sizeof(T));
}

class SecretBytes {
 public:
  using Storage = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : v_(n) {}
  explicit SecretBytes(ByteView b) : v_(b.begin(), b.end()) {}
  static SecretBytes from_text(std::string_view s) { return SecretBytes(as_bytes(s)); }

  SecretBytes(SecretBytes&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) { wipe(); v_ = std::move(o.v_); o.v_.clear(); }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() = default;  // the allocator wipes the block

  SecretBytes clone() const { return SecretBytes(view()); }

  std::uint8_t* data() { return v_.data(); }
  const std::uint8_t* data() const { return v_.data(); }
  std::size_t size() const { return v_.size(); }
  std::size_t capacity() const { return v_.capacity(); }
  bool empty() const { return v_.empty(); }
  ByteView view() const { return {v_.data(), v_.size()}; }
  MutableByteView mutable_view() { return {v_.data(), v_.size()}; }
  std::string_view text() const { return as_text(view()); }
  std::uint8_t& operator[](std::size_t i) { return v_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return v_[i]; }

  void resize(std::size_t n) { v_.resize(n); }
  void reserve(std::size_t n) { v_.reserve(n); }
  void append(ByteView b) { v_.insert(v_.end(), b.begin(), b.end()); }
  void push_back(std::uint8_t b) { v_.push_back(b); }

  // Zeroes and frees the whole block now; the buffer is empty afterwards.
  void wipe() noexcept { Storage().swap(v_); }

  bool operator==(const SecretBytes& o) const { return constant_time_equal(view(), o.view()); }

 private:
  Storage v_;
};

// The release step every holder of key material runs on every way out.
inline void wipe_secret_bytes(SecretBytes&& s) { SecretBytes gone(std::move(s)); gone.wipe(); }

// Passwords, phrases and tokens. Kept in a wiping vector rather than a string
// so that no short-string buffer inside the object escapes the wipe.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : b_(as_bytes(s)) {}
  explicit SecretString(SecretBytes b) : b_(std::move(b)) {}
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  SecretString clone() const { return SecretString(b_.clone()); }

  std::string_view view() const { return b_.text(); }
  ByteView bytes() const { return b_.view(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  void append(std::string_view s) { b_.append(as_bytes(s)); }
  void wipe() noexcept { b_.wipe(); }
  SecretBytes& buffer() { return b_; }
  const SecretBytes& buffer() const { return b_; }

 private:
  SecretBytes b_;
};

}  // namespace quorvel
