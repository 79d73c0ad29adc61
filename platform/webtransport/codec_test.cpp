// Byte formats of the HTTP/3 layer against published vectors: RFC 9000 A.1
// varints, RFC 9204 Appendix A and B.1, RFC 7541 C.4 Huffman strings.
#include <gtest/gtest.h>

#include "common/core/encoding.hpp"
#include "platform/webtransport/frames.hpp"
#include "platform/webtransport/qpack.hpp"
#include "platform/webtransport/varint.hpp"

namespace quorvel::webtransport {
namespace {

// Spaces are dropped so that literals can be grouped by field. The result is taken without a
// check, so a literal must be valid hex with two digits per byte.
Bytes hex(std::string_view h) {
  std::string s;
  for (char c : h)
    if (c != ' ') s.push_back(c);
  return *hex_decode(s, HexCase::either);
}

TEST(Varint, Rfc9000Vectors) {
  struct Case {
    const char* bytes;
    std::uint64_t value;
    bool shortest;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, true},
      {"9d7f3e7d", 494878333ull, true},
      {"7bbd", 15293ull, true},
      {"25", 37ull, true},
      {"4025", 37ull, false},  // two-byte form of the same value
  };
  // The top two bits of the first byte give the length: 0x7b starts with 01, so "7bbd" is two
  // bytes, and the other 14 bits are 0x3bbd = 15293.
  for (const auto& c : cases) {
    Bytes b = hex(c.bytes);
    auto v = read_varint(b);
    ASSERT_TRUE(v) << c.bytes;
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->size, b.size());
    // The reader accepts a longer form, but the writer picks the shortest: 37 is written as "25",
    // so "4025" cannot be compared this way round.
    if (c.shortest) {
      EXPECT_EQ(varint_bytes(c.value), b);
    }
    // Every shorter prefix is incomplete.
    for (std::size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(read_varint(ByteView(b).first(n))) << c.bytes << " " << n;
  }
  // The values sit on both sides of each length change: 63 fits one byte and 64 needs two, 16383
  // and 16384 part two from four, and 2^30 is the first to need eight.
  for (std::uint64_t v : std::vector<std::uint64_t>{0, 63, 64, 16383, 16384, (1ull << 30) - 1, 1ull << 30, kVarintMax}) {
    auto b = varint_bytes(v);
    EXPECT_EQ(read_varint(b)->value, v);
    EXPECT_EQ(b.size(), varint_size(v));
  }
  // A value too large for any form has size 0, not an error.
  EXPECT_EQ(varint_size(kVarintMax + 1), 0u);
}

TEST(Qpack, StaticTableMatchesAppendixA) {
  // Rows of RFC 9204 Appendix A spread over the table.
  struct Row {
    std::size_t index;
    const char* name;
    const char* value;
  } rows[] = {{0, ":authority", ""},
              {1, ":path", "/"},
              {15, ":method", "CONNECT"},
              {23, ":scheme", "https"},
              {25, ":status", "200"},
              {27, ":status", "404"},
              {31, "accept-encoding", "gzip, deflate, br"},
              {46, "content-type", "application/json"},
              {52, "content-type", "text/html; charset=utf-8"},
              {58, "strict-transport-security", "max-age=31536000; includesubdomains; preload"},
              {63, ":status", "100"},
              {71, ":status", "500"},
              {85, "content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
              {90, "origin", ""},
              {95, "user-agent", ""},
              {98, "x-frame-options", "sameorigin"}};
  // Indexes count from 0, and 98 is the last entry of the table; the malformed sections below
  // check that 99 is refused.
  for (const auto& r : rows) {
    auto e = qpack_static_entry(r.index);
    EXPECT_EQ(e.name, r.name) << r.index;
    EXPECT_EQ(e.value, r.value) << r.index;
  }
}

TEST(Qpack, AppendixB1LiteralWithNameReference) {
  // RFC 9204 B.1: ":path: /index.html" as a literal with a static name reference.
  const Bytes wire = hex("0000510b2f696e6465782e68746d6c");
  // The two zero bytes are the section prefix. 0x51 is 0101 0001: a literal whose name is static
  // entry 1, ":path". 0x0b is the length 11 with the Huffman bit clear, followed by the plain
  // text.
  auto fields = decode_field_section(wire);
  ASSERT_TRUE(fields) << fields.error().text;
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0], (Field{":path", "/index.html"}));
  // Byte equality also pins the encoder's choices: it refers to the static name and writes this
  // value without Huffman coding.
  EXPECT_EQ(encode_field_section(*fields), wire);
}

TEST(Qpack, HuffmanRfc7541Examples) {
  // RFC 7541 C.4.1 to C.4.3 and C.6.1 string literals.
  struct Case {
    const char* text;
    const char* huffman;
  } cases[] = {
      {"www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
      {"no-cache", "a8eb 1064 9cbf"},
      {"custom-key", "25a8 49e9 5ba9 7d7f"},
      {"custom-value", "25a8 49e9 5bb8 e8b4 bf"},
      {"302", "6402"},
      {"private", "aec3 771a 4b"},
      {"Mon, 21 Oct 2013 20:13:21 GMT", "d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
      {"https://www.example.com", "9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
  };
  // Both directions are checked against the same bytes, so the encoder's padding counts too. "302"
  // takes 6 + 5 + 5 = 16 bits and needs none.
  for (const auto& c : cases) {
    const Bytes h = hex(c.huffman);
    auto text = huffman_decode(h);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(huffman_encode(c.text), h) << c.text;
  }
}

TEST(Qpack, HuffmanPaddingRules) {
  // "0" is 00000 (5 bits): padding must be all ones and at most 7 bits.
  EXPECT_EQ(huffman_decode(hex("07")).value(), "0");  // 00000 111
  EXPECT_FALSE(huffman_decode(hex("06")));            // padding not all ones
  EXPECT_FALSE(huffman_decode(hex("07ff")));          // 8 or more padding bits
  EXPECT_FALSE(huffman_decode(hex("ffffffff")));      // EOS (30 ones) inside the data
  // No input means no symbols and no padding, which is a valid empty string.
  EXPECT_EQ(huffman_decode(Bytes{}).value(), "");
}

TEST(Qpack, HuffmanFieldsDecode) {
  // A literal with name reference whose value is Huffman-coded (H bit set):
  // ":authority: www.example.com", then a literal name in Huffman form.
  Bytes wire{0x00, 0x00, 0x50, 0x80 | 12};
  // These 12 bytes are the value announced by 0x80 | 12; 0x50 before it names static entry 0.
  auto v = hex("f1e3 c2e5 f23a 6ba0 ab90 f4ff");
  wire.insert(wire.end(), v.begin(), v.end());
  auto n = hex("25a8 49e9 5ba9 7d7f");  // custom-key
  wire.push_back(static_cast<std::uint8_t>(0x28 | 7));  // 001 N=0 H=1, length 8 = 7 + 1
  wire.push_back(1);
  wire.insert(wire.end(), n.begin(), n.end());
  // The length 1 with the Huffman bit clear marks a plain value, so coded and plain strings mix
  // within one section.
  wire.push_back(1);
  wire.push_back('x');
  auto fields = decode_field_section(wire);
  ASSERT_TRUE(fields) << fields.error().text;
  EXPECT_EQ(*fields, (Fields{{":authority", "www.example.com"}, {"custom-key", "x"}}));
}

TEST(Qpack, RoundTripOfTheSessionHeaders) {
  // The decoder judges no header rules: ":status" after "origin" comes back in its place. The
  // 300-byte value is there for its length, which does not fit a 7-bit prefix and runs into
  // continuation bytes.
  Fields f{{":method", "CONNECT"},         {":protocol", "webtransport"}, {":scheme", "https"},
           {":authority", "h.test:4433"}, {":path", "/vospex"},          {"origin", "https://o.test"},
           {":status", "200"},             {"x-long", std::string(300, 'a')}};
  auto back = decode_field_section(encode_field_section(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, f);
}

TEST(Qpack, MalformedSectionsFail) {
  // Most cases open with a valid 0000 prefix, so the failure comes from what follows it.
  // References to the dynamic table fail even when well formed. "ff24" is 63 + 36 = 99, one past
  // the static table, and the Huffman byte 00 is a "0" followed by zero padding.
  struct Case {
    const char* what;
    const char* bytes;
  } cases[] = {
      {"empty", ""},
      {"required insert count", "0100"},
      {"truncated base", "00"},
      {"dynamic indexed", "000080"},
      {"post-base indexed", "000010"},
      {"dynamic name reference", "000040 01 61"},
      {"post-base name reference", "000000 01 61"},
      {"static index 99", "0000ff24"},
      {"string past the end", "0000 51 05 2f"},
      {"huffman garbage", "0000 51 81 00"},
      {"literal name cut", "0000 23 61"},
      {"integer overflow", "0000 ff ffffffffffffffffffff7f"},
  };
  // Every kind of damage must give the same code, whichever step of the decoder finds it.
  for (const auto& c : cases) {
    auto r = decode_field_section(hex(c.bytes));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), "QPACK_DECOMPRESSION_FAILED") << c.what;
  }
  // The decoded size limit counts 32 bytes per field.
  Fields many(10, Field{"a", "b"});
  // Each field counts 1 + 1 + 32 = 34 bytes, so ten make 340. A limit of 339 fails and 340 passes:
  // the limit itself is allowed.
  EXPECT_FALSE(decode_field_section(encode_field_section(many), 10 * 34 - 1));
  EXPECT_TRUE(decode_field_section(encode_field_section(many), 10 * 34));
}

TEST(Qpack, PrefixedIntegersRfc7541C1) {
  // C.1.1: 10 in a 5-bit prefix; C.1.2: 1337 in a 5-bit prefix; C.1.3: 42 at an octet boundary.
  struct Case {
    std::uint64_t value;
    int bits;
    const char* bytes;
  } cases[] = {{10, 5, "0a"}, {1337, 5, "1f9a0a"}, {42, 8, "2a"}};
  // A value that fills the prefix goes on in groups of 7 bits, lowest first: 1337 - 31 = 1306 = 10
  // * 128 + 26, giving 1f, then 26 with the top bit set (9a), then 0a.
  for (const auto& c : cases) {
    Bytes out;
    append_prefixed_int(out, 0, c.bits, c.value);
    EXPECT_EQ(out, hex(c.bytes));
    auto back = read_prefixed_int(out, c.bits);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->size, out.size());
  }
  // The top bit of 9a promises another byte, so the reader must fail here and not return a partial
  // value.
  EXPECT_FALSE(read_prefixed_int(hex("1f9a"), 5));  // continuation cut
}

TEST(Frames, SettingsRules) {
  auto ok = decode_settings(hex("0801 3301 c000 00002b603742 01"));
  ASSERT_TRUE(ok) << ok.error().text;
  ASSERT_EQ(ok->size(), 3u);
  // Pairs keep their order on the wire. The third id is an eight-byte varint (c0 at the front), so
  // wide ids are covered as well.
  EXPECT_EQ((*ok)[2].id, setting::enable_webtransport);
  struct Case {
    const char* what;
    const char* payload;
    const char* code;
  } cases[] = {
      {"truncated value", "08", "H3_FRAME_ERROR"},
      {"truncated id", "40", "H3_FRAME_ERROR"},
      {"repeated id", "0801 0801", "H3_SETTINGS_ERROR"},
      {"HTTP/2 id", "0300", "H3_SETTINGS_ERROR"},
      {"boolean above 1", "0802", "H3_SETTINGS_ERROR"},
      {"datagram above 1", "3302", "H3_SETTINGS_ERROR"},
  };
  // The code depends on the kind of fault: a payload that ends inside a pair is a frame error,
  // while complete pairs with a forbidden id, value or repeat are a settings error. A repeat fails
  // even with the same value.
  for (const auto& c : cases) {
    auto r = decode_settings(hex(c.payload));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), c.code) << c.what;
  }
  // The encoded frame: type 4, length, then the pairs.
  EXPECT_EQ(encode_settings({{0x08, 1}, {0x33, 1}}), hex("04 04 0801 3301"));
}

TEST(Frames, CloseCapsule) {
  // type 0x2843 (two-byte varint 0x6843), length, code, reason.
  EXPECT_EQ(encode_close_capsule(0x01020304, "bye"), hex("6843 07 01020304 627965"));
  // The decoder is given the capsule's value only, without the type and length that the encoder
  // puts in front.
  auto c = decode_close_capsule(hex("01020304627965"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->code, 0x01020304u);
  EXPECT_EQ(c->reason, "bye");
  // Three bytes cannot hold the four-byte code; an empty reason would be a different matter.
  EXPECT_EQ(decode_close_capsule(hex("010203")).error().code(), "H3_MESSAGE_ERROR");
  // One reason byte over the limit of 1024: the decoder refuses it, whereas the encoder shortens.
  // The size expected below has two length bytes because 4 + 1024 = 1028 is above 63.
  Bytes long_value(4 + 1025, 'a');
  EXPECT_EQ(decode_close_capsule(long_value).error().code(), "H3_MESSAGE_ERROR");
  // A longer reason is cut to 1024 bytes when sent.
  EXPECT_EQ(encode_close_capsule(0, std::string(2000, 'r')).size(), 2u + 2u + 4u + 1024u);
}

TEST(Frames, WebTransportErrorCodeMapping) {
  // The draft's mapping: first = 0x52e4a40fa8db, skipping every 0x1f-th value.
  EXPECT_EQ(wt_code_to_h3(0), 0x52e4a40fa8dbull);
  EXPECT_EQ(wt_code_to_h3(0x1d), 0x52e4a40fa8dbull + 0x1d);
  EXPECT_EQ(wt_code_to_h3(0x1e), 0x52e4a40fa8dbull + 0x1f);  // one reserved value skipped
  // One value is skipped for every 0x1e codes, so the offset is n + n / 0x1e: 0xffffffff +
  // 0x8888888 above the first value.
  EXPECT_EQ(wt_code_to_h3(0xffffffff), 0x52e5ac983162ull);
  // The codes lie around the first skipped value and at the top of the 32-bit range, where an
  // error in the division would show.
  for (std::uint32_t c : {0u, 1u, 0x1du, 0x1eu, 0x1fu, 12345u, 0xfffffffeu, 0xffffffffu})
    EXPECT_EQ(h3_to_wt_code(wt_code_to_h3(c)), c) << c;
  // A reserved value and one outside the range both give 0, so a caller cannot tell them from a
  // real code 0.
  EXPECT_EQ(h3_to_wt_code(0x52e4a40fa8dbull + 0x1e), 0u);  // reserved
  EXPECT_EQ(h3_to_wt_code(0x100), 0u);
}

TEST(Frames, TlvReaderTakesAnySplit) {
  // Two frames, one unknown (streamed), one collected, fed byte by byte and whole.
  Bytes wire;
  append_frame(wire, 0x21, Bytes(300, 7));
  append_frame(wire, 0x04, hex("0801"));
  // Single-byte steps cut inside the frame headers too: a length of 300 needs more than one byte,
  // so the reader must keep a partial header between feeds.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, wire.size()}) {
    TlvReader r;
    std::size_t streamed = 0;
    std::vector<Bytes> collected;
    r.on_header = [](std::uint64_t type, std::uint64_t) -> Result<TlvReader::Mode> {
      return type == 0x04 ? TlvReader::Mode::collect : TlvReader::Mode::stream;
    };
    r.on_chunk = [&](std::uint64_t, ByteView c, bool) -> Result<void> {
      // Only the sum is checked, since how the 300 bytes are divided into chunks may vary with the
      // step.
      streamed += c.size();
      return {};
    };
    r.on_element = [&](std::uint64_t, ByteView v) -> Result<void> {
      collected.emplace_back(v.begin(), v.end());
      return {};
    };
    // The last piece may be shorter than the step; std::min keeps subspan within the wire.
    for (std::size_t at = 0; at < wire.size(); at += step)
      ASSERT_TRUE(r.feed(ByteView(wire).subspan(at, std::min(step, wire.size() - at))));
    EXPECT_EQ(streamed, 300u);
    ASSERT_EQ(collected.size(), 1u);
    EXPECT_EQ(collected[0], hex("0801"));
    EXPECT_TRUE(r.finish());
  }
  // Cut short, or longer than the limit.
  TlvReader cut;
  cut.on_header = [](std::uint64_t, std::uint64_t) -> Result<TlvReader::Mode> { return TlvReader::Mode::collect; };
  cut.on_element = [](std::uint64_t, ByteView) -> Result<void> { return {}; };
  // The header announces five bytes and one arrives. That is no error while more could follow, so
  // feed succeeds and only finish reports the cut.
  ASSERT_TRUE(cut.feed(hex("0405 08")));
  EXPECT_EQ(cut.finish().error().code(), "H3_FRAME_ERROR");
  TlvReader big;
  big.collect_limit = 4;
  big.on_header = cut.on_header;
  big.on_element = cut.on_element;
  // The header alone is enough to fail: the announced length 5 is over the limit of 4, and no byte
  // of the value has arrived yet.
  EXPECT_EQ(big.feed(hex("0405")).error().code(), "H3_EXCESSIVE_LOAD");
}

}  // namespace
}  // namespace quorvel::webtransport
