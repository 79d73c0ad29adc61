/*
 * Tests the DNS codec through its public calls: a round trip of the record types it knows plus one
 * it does not, a table of broken messages built byte by byte, and names the writer must refuse.
 * The broken messages come from a fixed header joined to hand-written bytes, so their pointer
 * values depend on the header being 12 bytes long.
 */
#include "creature/nest/dns.hpp"

#include <gtest/gtest.h>

namespace quorvel::nest::dns {
namespace {

// The last four bytes keep the authority and additional counts at zero, so what a case appends is
// read as questions and answers. The first appended byte has offset 12.
Bytes header(std::uint16_t qd, std::uint16_t an = 0, std::uint16_t flags = 0) {
  return {0x12, 0x34, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags),
          static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd),
          static_cast<std::uint8_t>(an >> 8), static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NestDns, RoundTripWithCompression) {
  Message m;
  m.id = 7;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions = {{"_quorvel-brindlow._tcp.local.", kTypePtr, kClassIn}};
  m.answers = {
      {.name = "_quorvel-brindlow._tcp.local.", .type = kTypePtr, .klass = kClassIn, .ttl = 120,
       .target = "brindlow-ae088b8c._quorvel-brindlow._tcp.local."},
      {.name = "brindlow-ae088b8c._quorvel-brindlow._tcp.local.", .type = kTypeSrv,
       .klass = kClassIn | kCacheFlush, .ttl = 120, .target = "brindlow-ae088b8c.local.",
       .port = 4242},
      {.name = "brindlow-ae088b8c._quorvel-brindlow._tcp.local.", .type = kTypeTxt,
       .klass = kClassIn | kCacheFlush, .ttl = 120, .texts = {"v=1", "fp=ae088b8c56ac9533"}},
      {.name = "brindlow-ae088b8c.local.", .type = kTypeA, .klass = kClassIn | kCacheFlush,
       .ttl = 120, .address = {169, 254, 77, 1}},
      {.name = "a\\.b.local.", .type = 99, .klass = kClassIn, .ttl = 1, .data = {1, 2, 3}},
  };
  // Worked out by hand, this message takes 187 bytes with pointers and 368 with its names in full,
  // so the bound below fails if compression stops working.
  auto wire = encode(m);
  ASSERT_TRUE(wire.ok());
  // Every repeated name after the first is a two-byte pointer.
  EXPECT_LT(wire->size(), 220u);
  auto back = decode(*wire);
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->id, 7);
  EXPECT_TRUE(back->response());
  ASSERT_EQ(back->answers.size(), 5u);
  EXPECT_EQ(back->questions[0].name, m.questions[0].name);
  EXPECT_EQ(back->answers[0].target, m.answers[0].target);
  EXPECT_EQ(back->answers[1].port, 4242);
  EXPECT_EQ(back->answers[1].target, "brindlow-ae088b8c.local.");
  EXPECT_EQ(back->answers[2].texts, m.answers[2].texts);
  EXPECT_EQ(back->answers[3].address, (std::array<std::uint8_t, 4>{169, 254, 77, 1}));
  // The backslash keeps "a.b" one label of three bytes. Type 99 has no case of its own, so its
  // data comes back through the raw branch.
  EXPECT_EQ(back->answers[4].name, "a\\.b.local.");
  EXPECT_EQ(back->answers[4].data, (Bytes{1, 2, 3}));
  // The question section alone reads even when records follow.
  auto q = decode_query(*wire);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->questions.size(), 1u);
  EXPECT_TRUE(q->answers.empty());
}

TEST(NestDns, RefusesMalformedMessages) {
  // Type 12 and class 1, so that a case with this tail can fail on its name alone.
  const Bytes q_tail = {0, 12, 0, 1};
  Bytes long_name;
  // Five labels of 60 take 5 * 61 + 1 = 306 bytes. Each label is legal by itself; the sum passes
  // 255 at the fifth.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(60);
    long_name.insert(long_name.end(), 60, 'a');
  }
  long_name.push_back(0);
  // A length byte of 64 is 0x40, whose top bits are 01, so the reader refuses it as a reserved
  // label type.
  Bytes label64 = {64};
  label64.insert(label64.end(), 64, 'a');
  label64.push_back(0);
  // In the case of two pointers, offset 12 holds the label "a", 14 points to 16 and 16 back to 12.
  // A round costs two jumps and two name bytes, so the jump limit is reached long before 255
  // bytes.
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"short header", {0, 1, 2}},
      {"question count past the end", header(0xFFFF)},
      {"truncated name", cat(header(1), {5, 'l', 'o'})},
      {"pointer to itself", cat(header(1), cat({0xC0, 12}, q_tail))},
      {"pointers to each other", cat(header(1), cat({1, 'a', 0xC0, 16, 0xC0, 12}, q_tail))},
      {"pointer past the end", cat(header(1), cat({0xC0, 0xFF}, q_tail))},
      {"label over 63", cat(header(1), cat(label64, q_tail))},
      {"name over 255", cat(header(1), cat(long_name, q_tail))},
      {"missing type and class", cat(header(1), {0})},
      {"record count past the end", cat(header(0, 0xFFFF), {0})},
      {"record data past the end",
       cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2})},
      {"A record of 3 bytes", cat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3})},
      {"TXT string past its data",
       cat(header(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'})},
      {"bytes after the last record", cat(header(1), {0, 0, 12, 0, 1, 0xAA})},
  };
  for (const auto& c : cases) {
    auto r = decode(c.wire);
    EXPECT_FALSE(r.ok()) << c.what;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is("DNS_MALFORMED")) << c.what;
    }
  }
  // A forward pointer is fine when it ends.
  auto fwd = decode(cat(header(1), {0xC0, 18, 0, 12, 0, 1, 1, 'x', 0, 0, 0, 0}));
  EXPECT_FALSE(fwd.ok());  // trailing bytes after the question
  // The question fills offsets 12 to 17, so its pointer to 18 leads to the label just behind it.
  // decode_query stops after the questions and does not mind those bytes, whereas decode calls
  // them trailing.
  auto fwd_q = decode_query(cat(header(1), {0xC0, 18, 0, 12, 0, 1, 1, 'x', 0}));
  ASSERT_TRUE(fwd_q.ok());
  EXPECT_EQ(fwd_q->questions[0].name, "x.");
}

TEST(NestDns, RefusesUnwritableNames) {
  // Each name fails a different check: the text ends inside a label, a label is empty, a label has
  // 64 bytes.
  for (const std::string& name : {std::string("no-final-dot"), std::string("a..b."), std::string(64, 'a') + "."}) {
    Message m;
    m.questions = {{name, kTypeA, kClassIn}};
    EXPECT_FALSE(encode(m).ok()) << name;
  }
  Message root;
  root.questions = {{".", kTypeA, kClassIn}};
  auto wire = encode(root);
  ASSERT_TRUE(wire.ok());
  // The root name has no labels. It is written as one zero byte and read back as ".", not as an
  // empty text.
  EXPECT_EQ(decode(*wire)->questions[0].name, ".");
}

}  // namespace
}  // namespace quorvel::nest::dns
