#pragma once
// QPACK field sections (RFC 9204) with the dynamic table at capacity 0: the
// static table and literals only. Decoding takes Huffman-coded strings
// (RFC 7541 section 5.2, Appendix B); encoding writes them literally.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"

namespace quorvel::webtransport {

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
inline constexpr std::size_t kQpackStaticSize = 99;
// Entry `index` of the static table (RFC 9204 Appendix A); index < kQpackStaticSize.
StaticEntry qpack_static_entry(std::size_t index);

// RFC 7541 section 5.1 integers with an N-bit prefix. Values above 2^62 are refused.
void append_prefixed_int(Bytes& out, std::uint8_t first_bits, int prefix_bits, std::uint64_t value);
struct PrefixedInt {
  std::uint64_t value = 0;
  std::size_t size = 0;
};
std::optional<PrefixedInt> read_prefixed_int(ByteView in, int prefix_bits);

// Huffman decoding; none for an invalid code, EOS inside the data, or padding
// longer than 7 bits or not all ones.
std::optional<std::string> huffman_decode(ByteView in);
// Huffman encoding (used by tests and left unused on the wire).
Bytes huffman_encode(std::string_view text);

// A field section with a zero Required Insert Count and Base.
Bytes encode_field_section(const Fields& fields);
// QPACK_DECOMPRESSION_FAILED for any dynamic-table reference, a malformed
// representation, or a section above `max_size` bytes of decoded fields
// (name + value + 32 per field, as SETTINGS_MAX_FIELD_SECTION_SIZE counts).
Result<Fields> decode_field_section(ByteView in, std::size_t max_size = 65536);

}  // namespace quorvel::webtransport
