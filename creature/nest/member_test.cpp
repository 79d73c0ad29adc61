/*
 * Runs a real Nest and real Members in one process over loopback, with the test playing the nest's
 * page. The nest's messages collect in PageLog and the member's in Seen; the test answers the nest
 * through hear and decide, and drives the member through part, need_wu and cut. Both logs keep
 * growing, so a test notes a size or index before it acts and searches from there, or an earlier
 * event of the same kind would satisfy the wait.
 */
#include "creature/nest/member.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "common/core/random.hpp"
#include "creature/nest/nest.hpp"
#include "creature/nest/member_testing.hpp"
#include "creature/nest/page_log_testing.hpp"

namespace quorvel::nest {
namespace {

using namespace std::chrono_literals;

struct MemberFixture : ::testing::Test {
  SecretBytes nest_key = random_secret(32);
  MemoryFile devices_file{"[]"};
  PageLog page;
  std::unique_ptr<Nest> nest;
  NestTimes times;

  // Listens on port 0 so the system picks a free port, which address() reads back after start.
  // Quiet mode keeps the nest from announcing itself on the network.
  void start_nest(NestTimes t) {
    times = t;
    NestStore store{[this]() -> Result<SecretBytes> { return nest_key.clone(); },
                    devices_file.reader(), devices_file.writer()};
    nest = std::make_unique<Nest>(store, [this](const Json& j) { page.add(j); }, [] {},
                                  [] { return true; }, t);
    nest->set_quiet(true);
    nest->set_listen("127.0.0.1:0");
    ASSERT_TRUE(nest->start().ok());
  }
  std::string address() { return "127.0.0.1:" + std::to_string(nest->port()); }
  std::string fingerprint() {
    // Derives the fingerprint from the same secret the nest is given, so the pin is checked
    // against a value computed outside the nest.
    return nest_fingerprint(crypto::x25519_from_secret(nest_key.view())->public_key);
  }
  void TearDown() override {
    // Runs after the test body, so a Computer local to the test has already stopped its member
    // while the nest was still up.
    if (nest) nest->stop();
  }
};

TEST_F(MemberFixture, PairsPinsCarriesCoreAndPartsAndIsForgotten) {
  NestTimes t;
  // Long enough for the core to survive the cut below; a short wait could revoke it before the
  // member returns.
  t.away = 60s;
  t.backoff_first = 20ms;
  start_nest(t);
  Computer c;
  c.make(address(), "Computador da Ana", t);
  EXPECT_EQ(c.member->part("AAAA").error().text, kNotConnected);
  c.start();

  int pairing = c.seen.wait("state", "pairing");
  ASSERT_GE(pairing, 0);
  auto pending = nest->pending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(c.seen.at(pairing).b, pending->code);  // both screens show one code
  EXPECT_EQ(pending->name, "Computador da Ana");
  EXPECT_EQ(c.pinned(), "");
  nest->decide(pending->device_id, true, "owner");
  ASSERT_GE(c.seen.wait("state", "welcome"), 0);
  EXPECT_EQ(c.pinned(), fingerprint());

  // The member core reaches the page as the nest's page wrote it.
  auto bear = page.wait("nest_bear");
  const std::string fp(128, 'a'), units(128, 'b');
  // The 1.50 and 0.10 are there on purpose: parsing and writing the numbers again could turn them
  // into 1.5 and 0.1, and the exact comparison below would fail.
  const std::string pair = R"({"fingerprint":")" + fp + R"(","units_sha512":")" + units +
                           R"(","wu":{"source":"x","n":1.50},"ji":[0.10]})";
  std::size_t mark = page.size();
  nest->hear(R"({"op":"nest_wu","request":")" + bear["request"].get<std::string>() +
             R"(","pair":)" + pair + "}");
  int wu = c.seen.wait("wu");
  ASSERT_GE(wu, 0);
  EXPECT_EQ(c.seen.at(wu).a, pair);
  auto cord = page.wait("nest_cord", {}, &mark);
  const std::string cord_id = cord["cord"];

  // Parts both ways; a part too long is refused before it is queued.
  EXPECT_TRUE(c.member->part("QUJD").ok());
  EXPECT_EQ(page.wait("nest_part")["data"], "QUJD");
  EXPECT_EQ(c.member->part(std::string(98305, 'A')).error().text, kPartRefused);
  nest->hear(R"({"op":"nest_part","cord":")" + cord_id + R"(","data":"WFla"})");
  EXPECT_GE(c.seen.wait("part", "WFla"), 0);

  // A new core asked for by the page: the nest revokes and bears again.
  mark = page.size();
  c.member->need_wu();
  auto bear2 = page.wait("nest_bear", {}, &mark);
  ASSERT_TRUE(bear2.is_object());
  EXPECT_NE(bear2["request"], bear["request"]);
  // Counts the events so far, so that the wait below cannot be met by the first wu.
  std::size_t before = c.seen.size();
  nest->hear(R"({"op":"nest_wu","request":")" + bear2["request"].get<std::string>() +
             R"(","pair":)" + pair + "}");
  ASSERT_GE(c.seen.wait("wu", "", before), 0);

  // Cut: the link goes, the member comes back on its own, named core and all.
  before = c.seen.size();
  c.member->cut();
  ASSERT_GE(c.seen.wait("gone", "", before), 0);
  int again = c.seen.wait("state", "welcome", before);
  ASSERT_GE(again, 0);
  EXPECT_GE(c.seen.wait("member", fp, static_cast<std::size_t>(again)), 0);
  EXPECT_EQ(c.pin.writes(), 1);  // pinned once, at the first welcome

  // Forgotten: the pin goes and the member stops for good.
  nest->forget(pending->device_id);
  EXPECT_GE(c.seen.wait("state", "forgotten"), 0);
  // Joins without calling stop, so it returns only if "forgotten" really ended run.
  c.thread.join();
  EXPECT_TRUE(c.ran);
  EXPECT_EQ(c.pinned(), "");
}

TEST_F(MemberFixture, RefusalIsFinalBusyIsNot) {
  NestTimes t;
  t.backoff_first = 20ms;
  t.backoff_most = 50ms;
  t.busy_after_refusal = 1ms;
  // Keeps a waiting in its pairing while b is turned away and tries again.
  t.welcome_read = 60s;
  start_nest(t);
  Computer a, b;
  // 70 characters exceed the 64 that valid_name allows, so the member falls back to its default
  // name.
  a.make(address(), std::string(70, 'x'), t);
  EXPECT_EQ(a.member->name(), "membro");
  a.start();
  ASSERT_GE(a.seen.wait("state", "pairing"), 0);
  EXPECT_EQ(nest->pending()->name, "membro");

  // While a pairing waits, another new computer gets "busy" and keeps trying.
  b.make(address(), "outro", t);
  b.start();
  int first = b.seen.wait("state", "connecting");
  ASSERT_GE(first, 0);
  ASSERT_GE(b.seen.wait("state", "connecting", static_cast<std::size_t>(first) + 1), 0);

  nest->decide(nest->pending()->device_id, false, "");
  EXPECT_GE(a.seen.wait("state", "refused"), 0);
  a.thread.join();
  EXPECT_EQ(a.pinned(), "");
  EXPECT_EQ(b.seen.count("state", "refused"), 0u);
  // The pairing slot is free again: the busy one gets its turn.
  EXPECT_GE(b.seen.wait("state", "pairing"), 0);
}

TEST_F(MemberFixture, SilenceBeforeTheWelcomeEndsTheSession) {
  NestTimes t;
  t.backoff_first = 20ms;
  // When the member gives up, the nest counts the lost pairing as a refusal and cools off its
  // host; 1 ms keeps that from blocking the retry.
  t.busy_after_refusal = 1ms;
  t.welcome_read = 300ms;
  start_nest(t);
  Computer c;
  c.make(address(), "sala", t);
  c.start();
  int pairing = c.seen.wait("state", "pairing");
  ASSERT_GE(pairing, 0);
  // Searches from the pairing onwards, so the match is a second session and not the first
  // "connecting".
  EXPECT_GE(c.seen.wait("state", "connecting", static_cast<std::size_t>(pairing)), 0);
  EXPECT_EQ(c.seen.count("state", "refused"), 0u);
}

TEST_F(MemberFixture, AnotherNestThanThePinnedOneStopsTheMember) {
  NestTimes t;
  start_nest(t);
  Computer c;
  c.pin.set("0123456789abcdef");
  c.make(address(), "sala", t);
  c.start();
  EXPECT_GE(c.seen.wait("state", "pinned"), 0);
  c.thread.join();
  EXPECT_EQ(c.pinned(), "0123456789abcdef");
  // A nest that does not match must leave the stored pin alone, so no write is expected.
  EXPECT_EQ(c.pin.writes(), 0);
  EXPECT_FALSE(nest->pending());
}

TEST(MemberBackoff, DoublesToFiveSecondsAndStopEndsTheWait) {
  NestTimes t;
  std::vector<long> waits;
  std::optional<Millis> w;
  // Each result is fed back as the previous wait: 250 doubles up to 4000, then 8000 is capped at
  // 5000 and stays there.
  for (int i = 0; i < 7; ++i) waits.push_back((w = next_backoff(w, t))->count());
  EXPECT_EQ(waits, (std::vector<long>{250, 500, 1000, 2000, 4000, 5000, 5000}));

  // Nothing listens there: Stop ends Run during its back-off.
  boost::asio::io_context io;
  // Binds to port 0 to learn a free port, then closes it so that dialling that port finds no
  // listener.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  // With a first wait of a minute, the join below would be slow unless stop cuts the back-off
  // short.
  t.backoff_first = 60s;
  Computer c;
  c.make("127.0.0.1:" + std::to_string(port), "sala", t);
  c.start();
  c.member->stop();
  c.thread.join();
  EXPECT_TRUE(c.ran);
  EXPECT_EQ(c.seen.size(), 0u);
}

}  // namespace
}  // namespace quorvel::nest
