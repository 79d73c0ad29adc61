/*
 * Runs a real nest on a loopback port and drives it from both of its sides. TestMember plays the
 * device: it opens the websocket, agrees on keys, then exchanges sealed envelopes, so agree() has
 * to succeed before next() or send() can work. Fixture plays the home and the page: it hands over
 * the key and the device list, logs what the nest tells the page, and the tests answer through
 * decide() and hear(). Because the nest works on its own threads, tests wait for a message on the
 * link or in the page log before they take the next step.
 */
#include "creature/nest/nest.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "creature/nest/page_log_testing.hpp"
#include <boost/beast/core/buffers_to_string.hpp>

namespace quorvel::nest {
namespace {

namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A member written from the protocol, blocking, with a receive time-out so a
// silent nest fails the test instead of hanging it.
class TestMember {
 public:
  // The socket is bound to `local` before it connects, so the nest sees that address as the peer.
  // Tests use other 127.0.0.x addresses to pass for separate hosts under the per-host rules. A
  // failed connect or upgrade does not throw; it shows as upgraded() being false.
  TestMember(std::uint16_t port, const SecretBytes& key, std::string name = "sala",
             std::string local = "127.0.0.1")
      : ws_(io_), key_(key.clone()), name_(std::move(name)) {
    auto& s = beast::get_lowest_layer(ws_).socket();
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address_v4(local), 0));
    timeval tv{30, 0};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) ws_.handshake("127.0.0.1:" + std::to_string(port), "/nest", ec);
    upgraded_ = !ec;
    // Sealed bytes are seldom valid UTF-8, which a websocket text message requires, so everything
    // goes out as binary.
    ws_.binary(true);
  }
  bool upgraded() const { return upgraded_; }

  // The member's side of the key agreement; false when the nest ends it.
  bool agree() {
    // The hello carries only a commitment; the device's ephemeral key follows in hello_reveal,
    // once the nest's own values have arrived. True means the reveal was written, not that the
    // nest accepted it: a refusal turns up in the following next().
    auto hs = begin_device(kLabel, key_.view()).value();
    device_static_ = hex_encode(hs.static_public);
    Json hello = {{"device_static", device_static_}, {"commit", hex_encode(hs.commit)},
                  {"kem_key", hex_encode(hs.kem_key())}, {"name", name_}};
    if (!write(encode("hello", "", hello).value())) return false;
    auto text = read_raw();
    if (!text) return false;
    auto env = decode(*text);
    if (!env || env->kind != "hello_nest") return false;
    auto ns = hex_decode(env->body["nest_static"].get<std::string>()).value();
    auto ne = hex_decode(env->body["nest_ephemeral"].get<std::string>()).value();
    auto ct = hex_decode(env->body["kem_ciphertext"].get<std::string>()).value();
    // Computed here from the static key received, so a test can compare it with the fingerprint
    // the nest later states in pair_welcome.
    nest_fingerprint_ = nest_fingerprint(ns);
    auto rev = reveal(hs, ns, ne, ct).value();
    code = rev.keys.code;
    // Each direction has its own key: the member seals with k1 and opens with k2, and the nest
    // does the reverse. Swapped, the first sealed message would not open.
    send_ = SealedStream(rev.keys.k1);
    recv_ = SealedStream(rev.keys.k2);
    return write(encode("hello_reveal", "", {{"device_ephemeral", hex_encode(rev.device_ephemeral)}})
                     .value());
  }

  // The next sealed message other than a ping (pings are answered); none when the link ends.
  std::optional<Envelope> next() {
    // Loops because an answered ping is not handed to the caller. The reason for a failed read or
    // open is left in last_error, since the caller sees just an empty result.
    for (;;) {
      auto text = read_raw();
      if (!text) {
        last_error = "read: " + read_error_;
        return std::nullopt;
      }
      auto opened = recv_.open(as_bytes(*text));
      if (!opened) {
        last_error = "open at " + std::to_string(recv_.counter() - 1);
        return std::nullopt;
      }
      auto env = decode(as_text(*opened));
      if (!env) return std::nullopt;
      last_text = std::string(as_text(*opened));
      // With answer_pings off, a ping is returned like any other message, so tests that turn it
      // off must expect pings among the results.
      if (env->kind == "ping" && answer_pings) {
        send("pong", {{"seq", env->body["seq"]}});
        continue;
      }
      return std::move(*env);
    }
  }
  bool send(std::string_view kind, const Json& body) {
    auto sealed = send_.seal(as_bytes(encode(kind, "", body).value())).value();
    return write(std::string(as_text(sealed)));
  }
  // True when the nest closes the link with nothing more to say.
  bool ends() { return !next().has_value(); }
  // Derived from the static public key, so two members built from one key have the same id, also
  // across a restart of the nest. It is meaningful only after agree() has filled in
  // device_static_.
  std::string device_id() const { return device_id_of(kLabel, hex_decode(device_static_).value()); }

  std::string code, last_text, nest_fingerprint_, last_error;
  bool answer_pings = true;

 private:
  bool write(const std::string& bytes) {
    boost::system::error_code ec;
    ws_.write(asio::buffer(bytes), ec);
    return !ec;
  }
  std::optional<std::string> read_raw() {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      read_error_ = ec.message();
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  // Declared before ws_, which uses it: members are destroyed in reverse order, so the stream goes
  // first. It is never run, as each operation here is synchronous.
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  SecretBytes key_;
  std::string name_, device_static_;
  SealedStream send_, recv_;
  bool upgraded_ = false;
  std::string read_error_;
};

// One HTTP exchange on a plain socket: the status line's code.
int http_status(std::uint16_t port, const std::string& request, std::string local = "127.0.0.1") {
  asio::io_context io;
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address_v4(local), 0));
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, buf, res, ec);
  // An exchange that fails gives -1, so a dropped connection cannot pass for a refusal such as
  // 503.
  return ec ? -1 : static_cast<int>(res.result_int());
}

// `extra` lands just before the blank line that ends the headers, so each header in it must bring
// its own "\r\n".
std::string upgrade_request(std::uint16_t port, const std::string& extra = "") {
  return "GET /nest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
}

// The nest's callbacks point into this object, so `nest` stays the last member: it is then
// destroyed first, while the key, file, flag and page log still exist.
struct Fixture : ::testing::Test {
  SecretBytes nest_key = random_secret(32);
  MemoryFile devices_file{"[]"};
  std::atomic<bool> residing{true};
  PageLog page;
  NestTimes times;
  std::unique_ptr<Nest> nest;

  // Port 0 lets the system pick a free port, which port() reports afterwards; ask again after a
  // restart, as the number may differ. A failed ASSERT_TRUE leaves only this helper, not the test
  // that called it.
  void start(NestTimes t = {}) {
    times = t;
    NestStore store{[this]() -> Result<SecretBytes> { return nest_key.clone(); },
                    devices_file.reader(), devices_file.writer()};
    nest = std::make_unique<Nest>(store, [this](const Json& j) { page.add(j); }, [] {},
                                  [this] { return residing.load(); }, times);
    nest->set_quiet(true);
    nest->set_listen("127.0.0.1:0");
    ASSERT_TRUE(nest->start().ok());
  }
  std::uint16_t port() { return nest->port(); }
  std::string file() { return devices_file.get(); }

  // A member paired as owner and welcomed; returns its "pair_welcome".
  Envelope pair(TestMember& m) {
    // EXPECT is used in this helper because ASSERT needs a function that returns void. If no
    // welcome comes, the test is marked failed and gets an empty Envelope.
    EXPECT_TRUE(m.upgraded());
    EXPECT_TRUE(m.agree());
    auto pending = m.next();
    EXPECT_TRUE(pending && pending->kind == "pair_pending");
    // decide() acts on the pairing that is pending, so wait until the page has been told of one.
    page.wait("nest_state", [](const Json& j) { return !j["pending"].empty(); });
    nest->decide(m.device_id(), true, "owner");
    auto welcome = m.next();
    EXPECT_TRUE(welcome && welcome->kind == "pair_welcome");
    return welcome ? *welcome : Envelope{};
  }
};

TEST_F(Fixture, PairingShowsTheCodeAndKeepsTheDevice) {
  start();
  auto state = page.wait("nest_state");
  EXPECT_EQ(state["enabled"], true);
  EXPECT_TRUE(state["devices"].empty() && state["pending"].empty());

  auto member_key = random_secret(32);
  TestMember m(port(), member_key, "Computador da Ana");
  ASSERT_TRUE(m.upgraded());
  ASSERT_TRUE(m.agree());
  auto pending = m.next();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->kind, "pair_pending");
  auto shown = page.wait("nest_state", [](const Json& j) { return !j["pending"].empty(); });
  // The member worked out its code from its own side of the key agreement; equal codes are what
  // lets the user match the request to the device.
  EXPECT_EQ(shown["pending"][0]["sas"], m.code);
  EXPECT_EQ(shown["pending"][0]["name"], "Computador da Ana");
  auto p = nest->pending();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, m.code);

  // Another device id or a class that does not exist changes nothing.
  nest->decide("0000000000000000", true, "owner");
  nest->decide(m.device_id(), true, "admin");
  nest->decide(m.device_id(), true, "family");
  auto welcome = m.next();
  ASSERT_TRUE(welcome);
  EXPECT_EQ(welcome->kind, "pair_welcome");
  EXPECT_EQ(welcome->body["device_id"], m.device_id());
  EXPECT_EQ(welcome->body["nest"], m.nest_fingerprint_);
  // Empty because no member core is held for this device yet; a device that returns while its core
  // is kept gets that core's fingerprint here.
  EXPECT_EQ(welcome->body["member"], "");
  auto bear = page.wait("nest_bear");
  EXPECT_EQ(bear["device_id"], m.device_id());
  EXPECT_EQ(bear["class"], "family");
  auto kept = parse_devices(file());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "Computador da Ana");
  EXPECT_EQ(kept[0].klass, "family");
  EXPECT_FALSE(nest->pending());

  // The same device again: welcomed at once, and the first link is replaced.
  TestMember again(port(), member_key);
  // No decide() follows: the id and static key match the stored device, so the user is not asked
  // again.
  ASSERT_TRUE(again.agree());
  auto second = again.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, "pair_welcome");
  auto bye = m.next();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->kind, "bye");
  EXPECT_EQ(bye->body["reason"], "replaced");
  EXPECT_EQ(nest->devices().size(), 1u);
}

TEST_F(Fixture, MemberCoreCordAndParts) {
  start();
  auto key = random_secret(32);
  TestMember m(port(), key);
  pair(m);
  auto bear = page.wait("nest_bear");
  const std::string fp(128, 'f'), units(128, 'e');
  // The numbers 1.50 and 0.10 reveal a rewrite: parsed and printed again they would come out as
  // 1.5 and 0.1.
  const std::string pair_text = R"({"fingerprint":")" + fp + R"(", "units_sha512":")" + units +
                                R"(","wu":{"source":"x","n":1.50},"ji":[0.10]})";
  // Taken before the page answers, so that the wait below considers only messages logged from here
  // on.
  std::size_t mark = page.size();
  EXPECT_TRUE(nest->hear(R"({"op":"nest_wu","request":")" + bear["request"].get<std::string>() +
                         R"(","pair":)" + pair_text + "}"));
  auto wu = m.next();
  ASSERT_TRUE(wu);
  EXPECT_EQ(wu->kind, "wu");
  // Forwarded as the page wrote it, white space aside.
  EXPECT_NE(m.last_text.find(R"("n":1.50},"ji":[0.10])"), std::string::npos) << m.last_text;
  auto cord = page.wait("nest_cord", {}, &mark);
  EXPECT_EQ(cord["member"]["fingerprint"], fp);
  const std::string c = cord["cord"];

  ASSERT_TRUE(m.send("part", {{"data", "AAAA"}}));
  auto part = page.wait("nest_part");
  EXPECT_EQ(part["cord"], c);
  EXPECT_EQ(part["data"], "AAAA");
  EXPECT_TRUE(nest->hear(R"({"op":"nest_part","cord":")" + c + R"(","data":")" +
                         std::string(98308, 'A') + R"("})"));  // too long: ignored
  // hear() returned true for the oversized part as well: true means the text was a nest operation,
  // not that it was carried out. That the member's next message is this "QkJC" part shows the long
  // one was not forwarded.
  EXPECT_TRUE(nest->hear(R"({"op":"nest_part","cord":")" + c + R"(","data":"QkJC"})"));
  auto back = m.next();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, "part");
  EXPECT_EQ(back->body["data"], "QkJC");

  // A new core asked for: revoke, gone, bear, in that order.
  mark = page.size();
  ASSERT_TRUE(m.send("wu_request", Json::object()));
  auto bear2 = page.wait("nest_bear", {}, &mark);
  std::vector<std::string> ops;
  // The wait moved mark just past the nest_bear it found, so mark - 3 reaches back over that
  // message and the two before it.
  for (auto& op : page.ops_since(mark - 3)) ops.push_back(op);
  EXPECT_EQ(ops, (std::vector<std::string>{"nest_revoke", "nest_gone", "nest_bear"}));

  // A pair whose fingerprint is upper-case hex: "unavailable".
  EXPECT_TRUE(nest->hear(R"({"op":"nest_wu","request":")" + bear2["request"].get<std::string>() +
                         R"(","pair":{"fingerprint":")" + std::string(128, 'F') +
                         R"(","units_sha512":")" + units + R"(","wu":{"a":1},"ji":1}})"));
  auto bye = m.next();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->body["reason"], "unavailable");
  EXPECT_TRUE(m.ends());
  EXPECT_FALSE(nest->hear("{\"op\":\"other\"}"));
  // This text is broken JSON, yet it still counts as a nest operation and is not left for another
  // handler.
  EXPECT_TRUE(nest->hear("{\"op\":\"nest_ broken"));
}

TEST_F(Fixture, RefusalsAndBusy) {
  NestTimes t;
  t.pairing = 300ms;
  start(t);
  TestMember first(port(), random_secret(32));
  ASSERT_TRUE(first.agree());
  ASSERT_EQ(first.next()->kind, "pair_pending");
  // A second new device while a pairing is pending: "busy" after its key agreement.
  TestMember second(port(), random_secret(32), "outro", "127.0.0.2");
  // The denial arrives sealed, so even a device that will be turned away must first complete the
  // key agreement.
  ASSERT_TRUE(second.agree());
  auto denied = second.next();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->kind, "pair_denied");
  EXPECT_EQ(denied->body["reason"], "busy");
  // No decision in time: refused, and the pending line goes.
  auto refused = first.next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, "pair_denied");
  EXPECT_EQ(refused->body["reason"], "refused");
  page.wait("nest_state", [](const Json& j) { return j["pending"].empty() && j["enabled"] == true; });
  EXPECT_EQ(parse_devices(file()).size(), 0u);
  // That host now waits before it may try again.
  EXPECT_EQ(http_status(port(), upgrade_request(port())), 503);

  // Bad names end the link without a message.
  for (std::string name : {std::string(65, 'a'), std::string("tab\there")}) {
    TestMember bad(port(), random_secret(32), name, "127.0.0.3");
    ASSERT_TRUE(bad.upgraded());
    // The link may end during agree() or just after its last write, so either outcome counts as
    // dropped.
    EXPECT_FALSE(bad.agree() && bad.next().has_value()) << name;
  }
}

TEST_F(Fixture, AdmissionRouteAndOrigin) {
  start();
  EXPECT_EQ(http_status(port(), "GET /other HTTP/1.1\r\nHost: x\r\n\r\n"), 404);
  EXPECT_EQ(http_status(port(), upgrade_request(port(), "Origin: http://evil.example\r\n")), 403);
  EXPECT_EQ(http_status(port(), upgrade_request(port(), "Origin: null\r\n")), 403);
  std::vector<std::unique_ptr<TestMember>> held;
  // These sockets never start a key agreement, yet they count towards the limits. The three
  // requests above must have given their places back: with three still taken, the second socket
  // here would be refused.
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<TestMember>(port(), random_secret(32)));
  for (auto& h : held) ASSERT_TRUE(h->upgraded());
  // The fifth socket from one host.
  EXPECT_EQ(http_status(port(), upgrade_request(port())), 503);
  // Four sockets are held already; hosts 2 to 5 add four each, 4 + 4 * 4 = 20, which fills the
  // total without any host passing its own limit.
  for (int host = 2; held.size() < 20; ++host)
    for (int i = 0; i < 4; ++i)
      held.push_back(std::make_unique<TestMember>(port(), random_secret(32), "m",
                                                  "127.0.0." + std::to_string(host)));
  for (auto& h : held) ASSERT_TRUE(h->upgraded());
  // The 21st socket.
  EXPECT_EQ(http_status(port(), upgrade_request(port()), "127.0.0.9"), 503);
}

TEST_F(Fixture, UnansweredBearAndAbsence) {
  NestTimes t;
  // `bear` is short so that the unanswered request runs out quickly; `away` leaves time to
  // reconnect with the core still kept, yet is short enough to wait out at the end.
  t.bear = 400ms;
  t.away = 3s;
  start(t);
  auto key = random_secret(32);
  TestMember m(port(), key);
  pair(m);
  page.wait("nest_bear");
  // The page never answers: "unavailable".
  auto bye = m.next();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->body["reason"], "unavailable");

  // Skips the first nest_bear, whose request has already lapsed; the answer below must carry the
  // id of the new one.
  std::size_t mark = page.size();
  TestMember m2(port(), key);
  ASSERT_TRUE(m2.agree());
  ASSERT_EQ(m2.next()->kind, "pair_welcome");
  auto bear = page.wait("nest_bear", {}, &mark);
  ASSERT_TRUE(bear.is_object());
  const std::string fp(128, '1');
  nest->hear(R"({"op":"nest_wu","request":")" + bear["request"].get<std::string>() +
             R"(","pair":{"fingerprint":")" + fp + R"(","units_sha512":")" + fp +
             R"(","wu":{"a":1},"ji":1}})");
  ASSERT_EQ(m2.next()->kind, "wu");
  auto cord = page.wait("nest_cord", {}, &mark);
  // The page cuts the cord; the member comes back at once: a cord straight away, no bear.
  nest->hear(R"({"op":"nest_close","cord":")" + cord["cord"].get<std::string>() + R"("})");
  auto cut = m2.next();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body["reason"], "cut");
  page.wait("nest_gone", {}, &mark);
  TestMember m3(port(), key);
  ASSERT_TRUE(m3.agree());
  auto welcome = m3.next();
  ASSERT_TRUE(welcome);
  // The core outlived its link: the welcome names its fingerprint, and a cord opens without the
  // page sending the core again.
  EXPECT_EQ(welcome->body["member"], fp);
  auto again = page.wait("nest_cord", {}, &mark);
  EXPECT_EQ(again["member"]["fingerprint"], fp);
  for (auto& op : page.ops_since(mark)) EXPECT_NE(op, "nest_bear");
  // Away for longer than the absence time: the core is revoked.
  nest->hear(R"({"op":"nest_close","cord":")" + again["cord"].get<std::string>() + R"("})");
  // Nobody reconnects this time, so the absence time of 3 s runs out and the page is told which
  // core to revoke.
  auto revoke = page.wait("nest_revoke", {}, &mark);
  EXPECT_EQ(revoke["fingerprint"], fp);
}

TEST_F(Fixture, SilentLinkIsClosed) {
  NestTimes t;
  t.beat = 100ms;
  t.silent = 300ms;
  // The page does not answer nest_bear in this test. A minute's allowance keeps "unavailable" from
  // ending the link before the 300 ms of silence do.
  t.bear = 60s;
  start(t);
  TestMember m(port(), random_secret(32));
  pair(m);
  m.answer_pings = false;
  for (;;) {
    // Pings now come back as messages, so the loop passes over them until the bye arrives.
    auto e = m.next();
    ASSERT_TRUE(e);
    if (e->kind == "bye") {
      EXPECT_EQ(e->body["reason"], "silent");
      break;
    }
  }
}

TEST_F(Fixture, StopForgetAndProbe) {
  start();
  // Stop during a pending pairing: "bye" "closed", nothing written.
  TestMember m(port(), random_secret(32));
  ASSERT_TRUE(m.agree());
  ASSERT_EQ(m.next()->kind, "pair_pending");
  page.wait("nest_state", [](const Json& j) { return !j["pending"].empty(); });
  nest->stop();
  auto bye = m.next();
  ASSERT_TRUE(bye) << m.last_error;
  EXPECT_EQ(bye->kind, "bye");
  EXPECT_EQ(bye->body["reason"], "closed");
  // A pairing cut short by stop() is no decision: the device list was not written even once.
  EXPECT_EQ(devices_file.writes(), 0);
  std::size_t mark = page.size();
  // A stopped nest still answers the page: the probe brings a nest_state with enabled false, and a
  // part for an unknown cord is recognised and dropped.
  EXPECT_TRUE(nest->hear(R"({"op":"nest_probe"})"));
  EXPECT_EQ(page.wait("nest_state", {}, &mark)["enabled"], false);
  EXPECT_TRUE(nest->hear(R"({"op":"nest_part","cord":"x","data":"AAAA"})"));

  ASSERT_TRUE(nest->start().ok());
  TestMember known(port(), random_secret(32));
  pair(known);
  nest->forget(known.device_id());
  for (;;) {
    auto e = known.next();
    ASSERT_TRUE(e);
    if (e->kind == "bye") {
      EXPECT_EQ(e->body["reason"], "forgotten");
      break;
    }
  }
  // Looked at after the bye, when the forgotten device must be gone from the file too.
  EXPECT_TRUE(parse_devices(file()).empty());

  // The residence ends: Tick stops the nest.
  residing = false;
  nest->tick();
  EXPECT_FALSE(nest->enabled());
  // Starting is refused for as long as the residing callback returns false, so tick() and start()
  // apply the same condition.
  EXPECT_EQ(nest->start().error().text, "nest: residence inactive");
}

TEST_F(Fixture, KnownIdWithAnotherKeyIsNewAndUnprovenPeerIsDropped) {
  start();
  auto key = random_secret(32);
  TestMember m(port(), key);
  pair(m);
  // The same id on file with another static key: must pair again.
  auto list = parse_devices(file());
  // The id stays the same but the stored key no longer matches the member's. The restart makes the
  // nest read the changed list, and a matching id alone must not earn a welcome.
  list[0].static_hex = std::string(64, '0');
  devices_file.set(write_devices(list));
  nest->stop();
  ASSERT_TRUE(nest->start().ok());
  TestMember again(port(), key);
  ASSERT_TRUE(again.agree());
  EXPECT_EQ(again.next()->kind, "pair_pending");
  // A refusal needs no class, so an empty one is accepted here.
  nest->decide(again.device_id(), false, "");
  EXPECT_EQ(again.next()->body["reason"], "refused");

  // A peer that cannot seal with K1 never gets past the first beat.
  nest->stop();
  ASSERT_TRUE(nest->start().ok());
  TestMember mute(port(), random_secret(32), "m", "127.0.0.4");
  mute.answer_pings = false;
  ASSERT_TRUE(mute.agree());
  auto first = mute.next();
  ASSERT_TRUE(first);
  // The first sealed message to a new device is a ping, ahead of pair_pending. Elsewhere next()
  // answers it unseen; here it surfaces because answer_pings is off.
  EXPECT_EQ(first->kind, "ping");
  // Sends a fixed seq of 2 where next() would have echoed the ping's own. The nest ends the link,
  // and no pairing was ever put before the user.
  ASSERT_TRUE(mute.send("pong", {{"seq", 2}}));
  EXPECT_TRUE(mute.ends());
  EXPECT_FALSE(nest->pending());
}

}  // namespace
}  // namespace quorvel::nest
