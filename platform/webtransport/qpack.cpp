/*
 * Converts between header field lists and QPACK field sections, using only the static table and
 * literal strings. encode_field_section looks each field up in kStatic and writes the shortest
 * form it finds through append_prefixed_int and append_string. decode_field_section walks the
 * bytes the other way with read_prefixed_int, static_at and read_string, the last of which calls
 * huffman_decode when the string is marked as Huffman-coded. The read helpers report bad input as
 * an empty optional or a qpack_fail error, and the first error ends decoding without a partial
 * list. The Huffman tree is the only state shared between calls, and it is not changed once built.
 */
#include "platform/webtransport/qpack.hpp"

#include <array>

#include "platform/webtransport/frames.hpp"

namespace quorvel::webtransport {
namespace {

#include "platform/webtransport/huffman_table.inc"

// The position of an entry is its index on the wire, so the order must not change: index 17 is
// ":method" "GET" and 25 is ":status" "200". Entries with the same name are not all adjacent;
// ":status" appears at 24 to 28 and again at 63 to 71.
constexpr std::array<StaticEntry, kQpackStaticSize> kStatic{{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

// Binary decoding tree over the canonical code, built once.
struct HuffmanTree {
  // A child of -1 means that no code continues that way, and a symbol of -1 marks an inner node.
  // Indices fit 16 bits: 257 codes of at most 30 bits create no more than 7711 nodes, root
  // included.
  struct Node {
    std::int16_t child[2] = {-1, -1};
    std::int16_t symbol = -1;
  };
  std::vector<Node> nodes;
  HuffmanTree() {
    nodes.emplace_back();
    for (int sym = 0; sym < 257; ++sym) {
      std::size_t at = 0;
      for (int b = kHuffmanBits[sym] - 1; b >= 0; --b) {
        const int bit = static_cast<int>((kHuffmanCode[sym] >> b) & 1u);
        // The new node's index is stored before the node is added. Nodes are addressed by index
        // throughout because emplace_back may move the vector and would leave references dangling.
        if (nodes[at].child[bit] < 0) {
          nodes[at].child[bit] = static_cast<std::int16_t>(nodes.size());
          nodes.emplace_back();
        }
        at = static_cast<std::size_t>(nodes[at].child[bit]);
      }
      nodes[at].symbol = static_cast<std::int16_t>(sym);
    }
  }
};

const HuffmanTree& tree() {
  // Built on first use; the language makes this initialization happen once even when several
  // threads arrive together.
  static const HuffmanTree t;
  return t;
}

Error qpack_fail(std::string_view why) { return h3_fail(h3::qpack_decompression_failed, why); }

// A string literal: H bit at `h_bit`, length with an N-bit prefix.
Result<std::string> read_string(ByteView& in, int prefix_bits) {
  if (in.empty()) return qpack_fail("missing string");
  // The H bit sits just above the length prefix: 0x80 for a 7-bit prefix, 0x08 for a 3-bit one. It
  // has to be read before in moves past the length.
  const bool huffman = (in[0] >> prefix_bits) & 1u;
  auto len = read_prefixed_int(in, prefix_bits);
  if (!len) return qpack_fail("bad string length");
  in = in.subspan(len->size);
  // Compared as 64-bit values before the cast below, so a huge declared length can neither be
  // truncated nor reach past the input.
  if (len->value > in.size()) return qpack_fail("string past the end");
  ByteView raw = in.subspan(0, static_cast<std::size_t>(len->value));
  in = in.subspan(raw.size());
  if (!huffman) return std::string(as_text(raw));
  auto text = huffman_decode(raw);
  if (!text) return qpack_fail("bad Huffman string");
  return std::move(*text);
}

// For indices that come from the peer: a bad one becomes a decoding error, whereas
// qpack_static_entry throws std::out_of_range.
Result<StaticEntry> static_at(std::uint64_t index) {
  if (index >= kQpackStaticSize) return qpack_fail("static index out of range");
  return kStatic[static_cast<std::size_t>(index)];
}

// The H bit must be clear in first_bits, since the bytes are written as they are.
void append_string(Bytes& out, std::uint8_t first_bits, int prefix_bits, std::string_view s) {
  append_prefixed_int(out, first_bits, prefix_bits, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

StaticEntry qpack_static_entry(std::size_t index) { return kStatic.at(index); }

// The low prefix_bits of first_bits must be zero, as the value is OR-ed into them. A value equal
// to the largest prefix already needs the long form, with a zero byte after it. With 6 bits, 200
// becomes a full prefix of 63 and a rest of 137, written as 0x89 0x01, low seven bits first.
void append_prefixed_int(Bytes& out, std::uint8_t first_bits, int prefix_bits, std::uint64_t value) {
  const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
  if (value < max_prefix) {
    out.push_back(static_cast<std::uint8_t>(first_bits | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first_bits | max_prefix));
  value -= max_prefix;
  while (value >= 128) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Leaves the input view to the caller, who advances by size. An empty result covers both a number
// cut short and one that is too large.
std::optional<PrefixedInt> read_prefixed_int(ByteView in, int prefix_bits) {
  if (in.empty()) return std::nullopt;
  const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
  std::uint64_t value = in[0] & max_prefix;
  if (value < max_prefix) return PrefixedInt{value, 1};
  int shift = 0;
  for (std::size_t i = 1; i < in.size(); ++i) {
    const std::uint64_t part = in[i] & 0x7f;
    // Tested before the shift so that the 64-bit sum cannot wrap: at shift 56 a part of 0x40 would
    // alone be 2^62. This also stops the loop after nine continuation bytes.
    if (shift > 56 || (shift == 56 && part > 0x3f)) return std::nullopt;  // past 2^62
    value += part << shift;
    if (value > (std::uint64_t{1} << 62)) return std::nullopt;
    if ((in[i] & 0x80) == 0) return PrefixedInt{value, i + 1};
    shift += 7;
  }
  return std::nullopt;
}

std::optional<std::string> huffman_decode(ByteView in) {
  const auto& t = tree();
  std::string out;
  // The shortest code has 5 bits, so this is an upper bound on the output: 10 bytes hold at most
  // 16 symbols.
  out.reserve(in.size() * 8 / 5);
  std::size_t at = 0;
  int depth = 0;     // bits since the last symbol
  bool all_ones = true;
  for (std::uint8_t byte : in) {
    for (int b = 7; b >= 0; --b) {
      const int bit = (byte >> b) & 1;
      const auto next = t.nodes[at].child[bit];
      if (next < 0) return std::nullopt;
      at = static_cast<std::size_t>(next);
      ++depth;
      // Tracks only the bits since the last symbol, because those turn out to be the padding if
      // the input ends before another symbol completes. Empty input therefore decodes to an empty
      // string.
      all_ones = all_ones && bit == 1;
      const auto sym = t.nodes[at].symbol;
      if (sym >= 0) {
        if (sym == 256) return std::nullopt;  // EOS in the data
        out.push_back(static_cast<char>(sym));
        at = 0;
        depth = 0;
        all_ones = true;
      }
    }
  }
  // Left-over bits are padding: at most 7, all ones (a prefix of EOS).
  if (depth > 7 || !all_ones) return std::nullopt;
  return out;
}

Bytes huffman_encode(std::string_view text) {
  Bytes out;
  std::uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    acc = (acc << kHuffmanBits[c]) | kHuffmanCode[c];
    bits += kHuffmanBits[c];
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
    // Keeps just the pending bits, at most 7, so adding a code of up to 30 bits never needs more
    // than 37 bits of acc.
    acc &= (std::uint64_t{1} << bits) - 1;
  }
  // Fills the last byte with ones, the padding huffman_decode expects. A single 5-bit code 00011
  // goes out as 0x1f.
  if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (8 - bits)) | ((1u << (8 - bits)) - 1)));
  return out;
}

Bytes encode_field_section(const Fields& fields) {
  Bytes out{0x00, 0x00};  // Required Insert Count 0, Base 0
  for (const auto& f : fields) {
    std::optional<std::size_t> name_index;
    std::optional<std::size_t> full_index;
    // The first name match is remembered, but the search goes on for an exact pair, which may come
    // much later. ":status" "500" matches by name at 24 and fully at 71, and is written as 0xff
    // 0x08.
    for (std::size_t i = 0; i < kStatic.size(); ++i) {
      if (kStatic[i].name != f.name) continue;
      if (!name_index) name_index = i;
      if (kStatic[i].value == f.value) {
        full_index = i;
        break;
      }
    }
    if (full_index) {
      append_prefixed_int(out, 0xc0, 6, *full_index);  // indexed, static
    } else if (name_index) {
      // Example: ":status" "201" has only a name match at 24, so it becomes 0x5f 0x09 (15 + 9),
      // then the length 0x03 and the three digits.
      append_prefixed_int(out, 0x50, 4, *name_index);  // literal, static name reference
      append_string(out, 0x00, 7, f.value);
    } else {
      append_string(out, 0x20, 3, f.name);  // literal name
      append_string(out, 0x00, 7, f.value);
    }
  }
  return out;
}

Result<Fields> decode_field_section(ByteView in, std::size_t max_size) {
  auto ric = read_prefixed_int(in, 8);
  if (!ric) return qpack_fail("truncated prefix");
  // A non-zero count means the section depends on dynamic table entries, and none are kept here.
  if (ric->value != 0) return qpack_fail("dynamic table reference");
  in = in.subspan(ric->size);
  // Base matters only for dynamic references, so it is parsed just to step over it and its value
  // is not checked.
  auto base = read_prefixed_int(in, 7);
  if (!base) return qpack_fail("truncated prefix");
  in = in.subspan(base->size);
  Fields out;
  std::size_t total = 0;
  while (!in.empty()) {
    const std::uint8_t b = in[0];
    Field f;
    // The forms are told apart by their highest set bit, so these tests must run from 0x80
    // downwards.
    if (b & 0x80) {  // indexed field line
      if ((b & 0x40) == 0) return qpack_fail("dynamic table reference");
      auto idx = read_prefixed_int(in, 6);
      if (!idx) return qpack_fail("truncated index");
      in = in.subspan(idx->size);
      auto e = static_at(idx->value);
      if (!e) return std::move(e).error();
      f = {std::string(e->name), std::string(e->value)};
    } else if (b & 0x40) {  // literal with name reference
      if ((b & 0x10) == 0) return qpack_fail("dynamic table reference");
      auto idx = read_prefixed_int(in, 4);
      if (!idx) return qpack_fail("truncated index");
      in = in.subspan(idx->size);
      auto e = static_at(idx->value);
      if (!e) return std::move(e).error();
      auto value = read_string(in, 7);
      if (!value) return std::move(value).error();
      f = {std::string(e->name), std::move(*value)};
    } else if (b & 0x20) {  // literal with literal name
      // The name's length shares its first byte with the form bits, so in still points at b here.
      // The value then starts at a byte of its own.
      auto name = read_string(in, 3);
      if (!name) return std::move(name).error();
      auto value = read_string(in, 7);
      if (!value) return std::move(value).error();
      f = {std::move(*name), std::move(*value)};
    } else {  // post-base forms: dynamic table only
      return qpack_fail("dynamic table reference");
    }
    // ":method" "GET" counts as 7 + 3 + 32 = 42. The fixed 32 also bounds the number of fields,
    // since an indexed line can take a single input byte: the default limit allows at most 2048,
    // even if all were empty.
    total += f.name.size() + f.value.size() + 32;
    if (total > max_size) return qpack_fail("field section too large");
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace quorvel::webtransport
