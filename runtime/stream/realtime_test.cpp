// Realtime connection pieces: health address, the service key, trust roots,
// datagram framing and the receive task.
#include "runtime/stream/realtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

#include <boost/asio/io_context.hpp>

#include "common/core/encoding.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/transport/testing/fake_transport.hpp"
#include "runtime/transport/testing/run.hpp"

namespace quorvel::stream {
namespace {

using vospex::testing::run;

TEST(Realtime, HealthAddress) {
  struct Case {
    const char* endpoint;
    const char* health;
  } cases[] = {{"https://h", "https://h/health"},
               {"https://h/a/vospex", "https://h/a/health"},
               {"https://h/a/vospex/vospex", "https://h/a/health"},
               {"https://h/a/vospex/", "https://h/a/vospex/health"},
               {"/vospex/vospex", "/health"}};
  for (const auto& c : cases) EXPECT_EQ(health_address(c.endpoint), c.health) << c.endpoint;
}

TEST(Realtime, ServiceKeyFromHealth) {
  auto pair = crypto::mlkem_generate(crypto::MlKem::k1024);
  std::string hex = hex_encode(pair.encapsulation_key);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  Bytes bad = pair.encapsulation_key;
  bad[0] = 0xff;
  bad[1] |= 0x0f;  // first coefficient 0xfff >= 3329
  struct Case {
    std::string body;
    const char* result;  // "none", "key" or the code
  } cases[] = {
      {R"({"kes_kem_public_key":")" + hex + "\"}", "key"},
      {R"({"kes_kem_public_key":"  )" + upper + "  \"}", "key"},
      {R"({"status":"ok"})", "none"},
      {R"({"kes_kem_public_key":"   "})", "none"},
      {R"({"kes_kem_public_key":5})", "none"},
      {"not json", "none"},
      {"[]", "none"},
      {R"({"kes_kem_public_key":")" + hex.substr(1) + "\"}", "STREAM_FRAME_INVALID"},
      {R"({"kes_kem_public_key":")" + hex.substr(2) + "\"}", "STREAM_FRAME_INVALID"},
      {R"({"kes_kem_public_key":"zz)" + hex.substr(2) + "\"}", "STREAM_FRAME_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = service_key_from_health(c.body);
    std::string got = !r ? r.error().text : (*r ? "key" : "none");
    EXPECT_EQ(got, c.result) << c.body.substr(0, 40);
  }
  // The encapsulation key check refuses a coefficient past the modulus.
  auto bad_text = R"({"kes_kem_public_key":")" + hex_encode(bad) + "\"}";
  auto parsed = service_key_from_health(bad_text);
  ASSERT_TRUE(parsed.ok() && *parsed);
  EXPECT_FALSE(kestrum::make_kes_key_set(**parsed).ok());
}

TEST(Realtime, UnreadableTrustRootsRefuseTheConnection) {
  const char* old = std::getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  EXPECT_EQ(check_trust_roots().error().text, "STREAM_TRANSPORT_UNAVAILABLE");
  if (old) setenv("SSL_CERT_FILE", saved.c_str(), 1); else unsetenv("SSL_CERT_FILE");
  EXPECT_TRUE(check_trust_roots().ok());
}

TEST(Realtime, QuicVarint) {
  struct Case {
    Bytes in;
    std::optional<std::pair<std::uint64_t, std::size_t>> out;
  } cases[] = {{{0x25}, std::make_pair(37ull, 1ul)},
               {{0x7b, 0xbd}, std::make_pair(15293ull, 2ul)},
               {{0x9d, 0x7f, 0x3e, 0x7d}, std::make_pair(494878333ull, 4ul)},
               {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, std::make_pair(151288809941952652ull, 8ul)},
               {{}, std::nullopt},
               {{0x7b}, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(read_quic_varint(ByteView(c.in.data(), c.in.size())), c.out);
}

struct ScriptedSource final : DatagramSource {
  std::deque<Result<Bytes>> items;
  std::optional<std::uint64_t> id = 4;
  boost::asio::awaitable<Result<Bytes>> next() override {
    if (items.empty()) co_return fail("STREAM_TRANSPORT_FAILED");
    auto r = std::move(items.front());
    items.pop_front();
    co_return r;
  }
  std::optional<std::uint64_t> session_id() const override { return id; }
};

Bytes datagram(std::uint8_t id, std::string_view text) {
  Bytes b{id};
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

TEST(ReceiveTask, SettlesItsOwnLossOnly) {
  boost::asio::io_context io;
  struct Case {
    const char* what;
    std::vector<Result<Bytes>> items;
    bool replaced;
    bool settled;
  } cases[] = {
      {"other session id", {datagram(4, "{}"), datagram(5, "{}")}, false, true},
      {"empty datagram", {Bytes{}}, false, true},
      {"closed", {}, false, true},
      {"replaced transport", {}, true, false},
  };
  for (auto& c : cases) {
    auto client = *vospex::TransportClient::create(vospex::builtin_stream_endpoint());
    auto mine = std::make_shared<vospex::testing::FakeTransport>();
    client->attach_transport(mine);
    auto source = std::make_shared<ScriptedSource>();
    for (auto& i : c.items) source->items.push_back(std::move(i));
    auto other = std::make_shared<vospex::testing::FakeTransport>();
    if (c.replaced) client->attach_transport(other);
    auto task = [&]() -> boost::asio::awaitable<bool> {
      co_await stream_receive_task(client, mine, source);
      co_return true;
    };
    run(io, task());
    EXPECT_EQ(client->transport() == nullptr, c.settled) << c.what;
    EXPECT_EQ(client->connection_state(), c.settled ? 3 : 2) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::stream
