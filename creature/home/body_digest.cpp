/*
 * Hashes the long quoted strings of a buffer while it is still being filled, using two threads.
 * The scanner walks the arrived bytes, hashes strings in pieces of 32768 bytes and hands the same
 * ranges through a bounded queue to the summer, which runs one hash over the whole string.
 * Progress, queue and results sit under one mutex, and one condition variable serves several kinds
 * of waiter, hence notify_all. find waits until both threads have caught up with the reported
 * bytes.
 */
#include "creature/home/body_digest.hpp"

#include <cstring>

#include "common/crypto/crypto.hpp"
#include "creature/home/digest.hpp"
#include "creature/home/fsio.hpp"

namespace quorvel::home {
namespace {

constexpr std::size_t kPiece = 32768;
// Pieces the whole-value thread may fall behind by.
constexpr std::size_t kQueueBound = 64;

// The first '"' or '\\' in [from, to), or `to`.
std::size_t next_special(const char* p, std::size_t from, std::size_t to) {
  const void* q = std::memchr(p + from, '"', to - from);
  const std::size_t quote = q ? static_cast<std::size_t>(static_cast<const char*>(q) - p) : to;
  const void* b = std::memchr(p + from, '\\', quote - from);
  return b ? static_cast<std::size_t>(static_cast<const char*>(b) - p) : quote;
}

}  // namespace

struct BodyDigest::Piece {
  std::size_t string_at;  // the string's first byte: which whole hash it feeds
  std::size_t from, to;
  bool last;  // the string's end: its whole hash is done
  bool drop;  // the string has an escape: its whole hash is not wanted
};

// The threads are declared last, so the other members are built before either starts. A smallest
// of 0 becomes 1, so an empty string never gets an entry.
BodyDigest::BodyDigest(const char* data, std::size_t size, std::size_t smallest)
    : data_(data), size_(size), smallest_(smallest ? smallest : 1), scanner_([this] { scan(); }), summer_([this] { sum(); }) {}

BodyDigest::~BodyDigest() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  scanner_.join();
  summer_.join();
}

void BodyDigest::arrived(std::size_t have) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (have > size_) have = size_;
    if (have <= arrived_) return;
    arrived_ = have;
  }
  cv_.notify_all();
}

const BodyDigest::Hashes* BodyDigest::find(const char* at, std::size_t bytes) const {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return stop_ || (scanned_ == arrived_ && queue_.empty() && !summing_); });
  if (at < data_ || at > data_ + size_ || bytes > static_cast<std::size_t>(data_ + size_ - at)) return nullptr;
  auto it = done_.find(static_cast<std::size_t>(at - data_));
  // An entry gets its parts before its whole hash, and a stop can end the wait in between, so an
  // empty whole counts as not found. The returned pointer survives later insertions, since
  // std::map does not move its nodes.
  if (it == done_.end() || it->second.bytes != bytes || it->second.whole.empty()) return nullptr;
  return &it->second;
}

void BodyDigest::scan() {
  std::size_t pos = 0;
  bool in_string = false, escaped = false, skip_next = false;
  std::size_t start = 0, piece_from = 0;
  std::vector<std::string> parts;
  // Hands a piece to the whole-value thread; false once stopping.
  auto hand = [&](Piece p) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return stop_ || queue_.size() < kQueueBound; });
    if (stop_) return false;
    queue_.push_back(p);
    cv_.notify_all();
    return true;
  };
  for (;;) {
    std::size_t have;
    {
      std::unique_lock<std::mutex> g(mu_);
      scanned_ = pos;
      cv_.notify_all();
      cv_.wait(g, [&] { return stop_ || arrived_ > pos; });
      if (stop_) return;
      have = arrived_;
    }
    while (pos < have) {
      // Kept across rounds: if a backslash is the last byte that arrived, the byte after it,
      // perhaps a quote, must still be skipped later.
      if (skip_next) {
        skip_next = false;
        ++pos;
        continue;
      }
      if (!in_string) {
        const void* q = std::memchr(data_ + pos, '"', have - pos);
        if (!q) {
          pos = have;
          break;
        }
        pos = static_cast<std::size_t>(static_cast<const char*>(q) - data_) + 1;
        in_string = true;
        escaped = false;
        start = piece_from = pos;
        parts.clear();
        continue;
      }
      const std::size_t s = next_special(data_, pos, have);
      // For a string starting at 100 with 70100 bytes arrived and no quote yet, this hashes [100,
      // 32868) and [32868, 65636) and leaves 4464 bytes for later.
      if (!escaped)
        for (; piece_from + kPiece <= s; piece_from += kPiece) {
          parts.push_back(sha256_hex(std::string_view(data_ + piece_from, kPiece)));
          if (!hand(Piece{start, piece_from, piece_from + kPiece, false, false})) return;
        }
      pos = s;
      if (s == have) break;
      if (data_[s] == '\\') {
        // Only the first escape sends a drop, and only if pieces were handed over before;
        // otherwise the summer knows nothing of this string.
        if (!escaped && !parts.empty() && !hand(Piece{start, s, s, false, true})) return;
        escaped = true;
        skip_next = true;
        ++pos;
        continue;
      }
      // The closing quote.
      in_string = false;
      ++pos;
      if (escaped) continue;
      if (s - start < smallest_) {
        // A short string that had whole pieces: its whole hash is not wanted.
        if (!parts.empty() && !hand(Piece{start, s, s, false, true})) return;
        continue;
      }
      if (piece_from < s) parts.push_back(sha256_hex(std::string_view(data_ + piece_from, s - piece_from)));
      {
        std::lock_guard<std::mutex> g(mu_);
        Hashes& h = done_[start];
        h.bytes = s - start;
        h.parts = std::move(parts);
      }
      parts.clear();
      // Sent even with no bytes left: a string of exactly 32768 bytes already has its one part,
      // and this empty last piece makes the summer finish the whole hash.
      if (!hand(Piece{start, piece_from, s, true, false})) return;
    }
  }
}

void BodyDigest::sum() {
  crypto::Sha256 whole;
  std::size_t current = static_cast<std::size_t>(-1);
  for (;;) {
    Piece p;
    {
      std::unique_lock<std::mutex> g(mu_);
      summing_ = false;
      cv_.notify_all();
      cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      p = queue_.front();
      queue_.erase(queue_.begin());
      // Set under the same lock as the removal, so find cannot take an empty queue for finished
      // work.
      summing_ = true;
      cv_.notify_all();
    }
    if (p.string_at != current) {
      (void)whole.finish();  // a dropped string's start
      current = p.string_at;
    }
    if (p.drop) {
      // No string starts at this offset, so the next piece, whatever its string, first clears the
      // bytes left in whole.
      current = static_cast<std::size_t>(-1);
      continue;
    }
    whole.update(as_bytes(std::string_view(data_ + p.from, p.to - p.from)));
    if (!p.last) continue;
    const auto d = whole.finish();
    current = static_cast<std::size_t>(-1);
    std::lock_guard<std::mutex> g(mu_);
    done_[p.string_at].whole = lower_hex(d.data(), d.size());
  }
}

}  // namespace quorvel::home
