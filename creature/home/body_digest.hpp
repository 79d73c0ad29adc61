#pragma once
// The hashes of a database body's large strings, worked out while the body
// still arrives, so its commit finds them done. It reads the body's bytes
// and nothing else: which strings are values, and whether the body is a
// database record at all, stay the commit's own reading. Each entry is the
// SHA-256 of its 32 KiB pieces and of the whole of one string's bytes (one
// without escapes, from its first byte after the quote to the closing one),
// so an entry can only ever stand for the bytes it was made from.
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::home {

class BodyDigest {
 public:
  struct Hashes {
    std::size_t bytes = 0;
    std::vector<std::string> parts;  // lower-case hex, one per 32 KiB piece
    std::string whole;               // lower-case hex
  };

  // Strings shorter than this are left to the commit: hashing them there
  // costs less than finding them here.
  static constexpr std::size_t kSmallest = 32768;

  // `data` is where the body's `size` bytes will lie; it must stay there
  // until the digest is gone. Tests lower `smallest` to reach short strings.
  BodyDigest(const char* data, std::size_t size, std::size_t smallest = kSmallest);
  ~BodyDigest();
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;

  // Bytes [0, have) are in place and will not change.
  void arrived(std::size_t have);

  // Waits until every byte that arrived is read, then answers the entry for
  // the string whose bytes are exactly [at, at + bytes), or nullptr. Only
  // once the whole body arrived does every large string have its entry.
  const Hashes* find(const char* at, std::size_t bytes) const;

 private:
  struct Piece;
  void scan();
  void sum();

  const char* data_;
  const std::size_t size_;
  const std::size_t smallest_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t arrived_ = 0;
  std::size_t scanned_ = 0;
  bool stop_ = false;
  bool summing_ = false;
  std::vector<Piece> queue_;  // pieces waiting for their whole hash
  std::map<std::size_t, Hashes> done_;
  std::thread scanner_, summer_;
};

}  // namespace quorvel::home
