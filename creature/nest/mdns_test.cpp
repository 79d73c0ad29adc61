/*
 * Checks the parts of mDNS discovery that need no socket: names, address ranges, the records
 * built, the choice of answer and the joining of responses. Most cases take the output of
 * record_set, change one thing and feed it to answer_query or found_in, so the building and
 * reading sides are tested against each other. They rely on the record order PTR, SRV, TXT, then
 * A.
 */
#include "creature/nest/mdns.hpp"

#include <gtest/gtest.h>

namespace quorvel::nest::mdns {
namespace {

// Sixteen characters, the one length that found_in accepts after "fp=".
const std::string kFp = "ae088b8c56ac9533";

Service service() { return {names_of(kFp), 4242, kFp}; }

// The first question matches nothing, so an answer shows that answer_query looks past it to the
// second.
Bytes query_for(const std::string& name, std::uint16_t id = 0x4d2) {
  dns::Message q;
  q.id = id;
  q.questions = {{"other.local.", dns::kTypeA, dns::kClassIn}, {name, dns::kTypeA, dns::kClassIn}};
  return dns::encode(q).value();
}

TEST(NestMdns, NamesAndRecordSet) {
  auto n = names_of(kFp);
  EXPECT_EQ(n.service, "_quorvel-brindlow._tcp.local.");
  EXPECT_EQ(n.instance, "brindlow-ae088b8c._quorvel-brindlow._tcp.local.");
  EXPECT_EQ(n.host, "brindlow-ae088b8c.local.");

  auto m = record_set(service(), {{8, 8, 8, 8}, {192, 168, 1, 9}, {169, 254, 77, 1}}, 120);
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.flags, dns::kFlagResponse | dns::kFlagAuthoritative);
  EXPECT_TRUE(m.questions.empty());
  ASSERT_EQ(m.answers.size(), 5u);
  EXPECT_EQ(m.answers[0].klass, dns::kClassIn);  // PTR: shared record, no cache flush
  // 0x8001 is class IN (1) with the cache-flush bit (0x8000) set.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(m.answers[i].klass, 0x8001) << i;
  EXPECT_EQ(m.answers[2].texts, (std::vector<std::string>{"v=1", "fp=" + kFp}));
  EXPECT_EQ(m.answers[3].address, (Ipv4{192, 168, 1, 9}));

  // Only public addresses: no A record, and a browse finds no address.
  auto pub = record_set(service(), {{8, 8, 8, 8}}, 120);
  // The SRV target has no entry in found_in's map here, so the instance is dropped although its
  // port and fingerprint are fine.
  EXPECT_EQ(pub.answers.size(), 3u);
  EXPECT_TRUE(found_in({pub}).empty());
}

TEST(NestMdns, HomeAddresses) {
  // The pairs 172.31 and 172.32, and 192.168 and 192.169, sit on either side of a range's end;
  // loopback does not count as a home address.
  struct {
    Ipv4 a;
    bool home;
  } cases[] = {{{10, 1, 2, 3}, true},     {{172, 16, 0, 1}, true},  {{172, 31, 9, 9}, true},
               {{172, 32, 0, 1}, false},  {{192, 168, 0, 1}, true}, {{192, 169, 0, 1}, false},
               {{169, 254, 77, 2}, true}, {{127, 0, 0, 1}, false},  {{8, 8, 8, 8}, false}};
  for (const auto& c : cases) EXPECT_EQ(is_home_address(c.a), c.home) << int(c.a[0]);
}

TEST(NestMdns, AnswersByPortOfTheQuery) {
  const std::vector<Ipv4> addrs{{169, 254, 77, 1}};
  auto from_mdns = answer_query(query_for(names_of(kFp).host), service(), addrs, 5353);
  ASSERT_TRUE(from_mdns);
  EXPECT_TRUE(from_mdns->multicast);
  // The query had ID 0x4d2, so 0 shows that it is not copied into a multicast answer.
  EXPECT_EQ(from_mdns->message.id, 0);
  EXPECT_TRUE(from_mdns->message.questions.empty());
  for (const auto& r : from_mdns->message.answers) EXPECT_EQ(r.ttl, 120u);

  auto legacy = answer_query(query_for(names_of(kFp).host, 0x4d2), service(), addrs, 50000);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->multicast);
  EXPECT_EQ(legacy->message.id, 0x4d2);
  // All questions are echoed, the one that did not match included.
  ASSERT_EQ(legacy->message.questions.size(), 2u);
  EXPECT_EQ(legacy->message.questions[1].name, names_of(kFp).host);
  for (const auto& r : legacy->message.answers) {
    EXPECT_EQ(r.ttl, 10u);
    // Equality with plain IN proves the flush bit gone from each record, not just from the PTR.
    EXPECT_EQ(r.klass, dns::kClassIn);
  }

  // Byte-for-byte names: upper case, other names and responses get nothing.
  EXPECT_FALSE(answer_query(query_for("_QUORVEL-brindlow._tcp.local."), service(), addrs, 5353));
  EXPECT_FALSE(answer_query(query_for("brindlow-00000000.local."), service(), addrs, 5353));
  auto response = dns::encode(record_set(service(), addrs, 120)).value();
  EXPECT_FALSE(answer_query(response, service(), addrs, 5353));
  // Three bytes are shorter than the 12-byte DNS header, so decoding fails and no answer is made.
  EXPECT_FALSE(answer_query(Bytes{1, 2, 3}, service(), addrs, 5353));
  EXPECT_TRUE(answer_query(query_for(names_of(kFp).service), service(), addrs, 5353));
  EXPECT_TRUE(answer_query(query_for(names_of(kFp).instance), service(), addrs, 5353));
}

TEST(NestMdns, FoundFromResponses) {
  const std::vector<Ipv4> addrs{{169, 254, 77, 1}, {10, 0, 0, 5}};
  auto good = record_set(service(), addrs, 10);
  auto found = found_in({good});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (FoundNest{{169, 254, 77, 1}, 4242, kFp}));

  auto short_fp = good;
  // 3 + 15 makes 18 characters, one short of the 19 required, so the instance has no fingerprint.
  short_fp.answers[2].texts = {"v=1", "fp=" + kFp.substr(0, 15)};
  EXPECT_TRUE(found_in({short_fp}).empty());

  auto port0 = good;
  // Index 1 is the SRV record; port 0 makes the instance unusable.
  port0.answers[1].port = 0;
  EXPECT_TRUE(found_in({port0}).empty());

  // "v=1" is not required; a later SRV replaces an earlier one; A records may
  // come in another message, among the additional records.
  auto split = record_set(service(), {}, 10);
  split.answers[2].texts = {"fp=" + kFp};
  auto later = split;
  // Only the SRV is repeated, so the fingerprint has to come from the first message and the
  // address from the third.
  later.answers = {split.answers[1]};
  later.answers[0].port = 5000;
  dns::Message extra;
  extra.flags = dns::kFlagResponse;
  extra.additionals = {dns::Record{.name = names_of(kFp).host, .type = dns::kTypeA,
                                   .klass = dns::kClassIn, .ttl = 10, .address = {192, 168, 7, 7}}};
  auto merged = found_in({split, later, extra});
  ASSERT_EQ(merged.size(), 1u);
  // Port 5000 instead of 4242 shows that the later SRV won.
  EXPECT_EQ(merged[0], (FoundNest{{192, 168, 7, 7}, 5000, kFp}));

  // Queries (no response bit) are not read as answers.
  auto not_response = good;
  not_response.flags = 0;
  EXPECT_TRUE(found_in({not_response}).empty());
}

}  // namespace
}  // namespace quorvel::nest::mdns
