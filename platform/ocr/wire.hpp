#pragma once
// Between the reader and its helper process, over one local stream socket,
// in this machine's byte order (both ends are this build).
//
//   helper, once started:  Ready
//   reader:                Request, then width x height grey bytes
//   helper:                Reply, then `bytes` of words, each:
//                          f64 x, f64 y, u32 length, that many UTF-8 bytes
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::platform::wire {

inline constexpr std::uint32_t kMagic = 0x51575231;  // "QWR1"

enum : std::uint32_t { kOk = 0, kNoEngine = 1, kNoResult = 2, kUnfinished = 3 };

struct Ready {
  std::uint32_t magic = kMagic;
  std::uint32_t status = kOk;
};

struct Request {
  std::uint32_t magic = kMagic;
  std::uint32_t width = 0, height = 0;
  std::uint32_t budget_ms = 0;  // the helper's own recognition deadline
};

struct Reply {
  std::uint32_t magic = kMagic;
  std::uint32_t status = kOk;
  std::uint32_t words = 0;
  std::uint32_t bytes = 0;
};

inline constexpr std::uint32_t kMaxSide = 1u << 14;
inline constexpr std::uint32_t kMaxWords = 100'000;
inline constexpr std::uint32_t kMaxWordBytes = 1024;
inline constexpr std::uint32_t kMaxReplyBytes = kMaxWords * 64;

struct WireWord {
  std::string text;
  double x = 0, y = 0;
};

inline void put_word(std::vector<std::uint8_t>& out, double x, double y, const char* text, std::uint32_t n) {
  std::uint8_t head[20];
  std::memcpy(head, &x, 8);
  std::memcpy(head + 8, &y, 8);
  std::memcpy(head + 16, &n, 4);
  out.insert(out.end(), head, head + 20);
  out.insert(out.end(), text, text + n);
}

// False when the bytes do not hold exactly `count` well-formed words.
inline bool parse_words(const std::vector<std::uint8_t>& in, std::uint32_t count, std::vector<WireWord>& out) {
  std::size_t at = 0;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (in.size() - at < 20) return false;
    WireWord w;
    std::uint32_t n = 0;
    std::memcpy(&w.x, in.data() + at, 8);
    std::memcpy(&w.y, in.data() + at + 8, 8);
    std::memcpy(&n, in.data() + at + 16, 4);
    at += 20;
    if (n > kMaxWordBytes || in.size() - at < n) return false;
    w.text.assign(reinterpret_cast<const char*>(in.data() + at), n);
    at += n;
    out.push_back(std::move(w));
  }
  return at == in.size();
}

}  // namespace quorvel::platform::wire
