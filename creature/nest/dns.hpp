#pragma once
// The DNS message format (RFC 1035) with name compression: what multicast DNS
// service discovery needs, nothing more. Names are texts with their final dot;
// a "." or "\" inside a label is written "\." or "\\", so no two wire names
// share a text and matching stays byte for byte.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"

namespace quorvel::nest::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kCacheFlush = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // with the cache-flush bit when set
  std::uint32_t ttl = 0;
  std::string target;                 // PTR, SRV
  std::uint16_t priority = 0, weight = 0, port = 0;  // SRV
  std::vector<std::string> texts;     // TXT
  std::array<std::uint8_t, 4> address{};  // A
  Bytes data;                         // any other type, as received
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  bool response() const { return (flags & kFlagResponse) != 0; }
};

// A whole message; "DNS_MALFORMED: ..." for anything that does not parse
// (truncation, pointer loops, labels over 63, names over 255, counts past the end).
Result<Message> decode(ByteView wire);
// Only the header and the questions (records after them are not read).
Result<Message> decode_query(ByteView wire);
// "DNS_UNWRITABLE: ..." for a name, text or message that does not fit the format.
Result<Bytes> encode(const Message& message);

}  // namespace quorvel::nest::dns
