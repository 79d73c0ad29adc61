// The stream session against the Node stream double over HTTPS on loopback:
// the connect steps with the health answer, restore, refresh and logout.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/stream/exchange.hpp"
#include "runtime/stream/realtime.hpp"
#include "runtime/stream/testing/stream_testing.hpp"
#include "runtime/transport/testing/run.hpp"
#include "runtime/transport/testing/stream_double.hpp"
#include "common/testing/test_net.hpp"

namespace quorvel::stream {
namespace {

using vospex::testing::run;
using vospex::testing::StreamDouble;

const std::string kAddress = quorvel::testing::test_address("127.0.0.71");

StreamDouble& the_double() {
  static StreamDouble d(kAddress);
  return d;
}

// Over the double's control side, compiled once in its test library.
void health_mode(const std::string& mode) { the_double().health(mode); }

std::shared_ptr<vospex::TransportClient> new_client() {
  vospex::ClientOptions options;
  options.http.request_timeout = std::chrono::milliseconds(1500);
  return *vospex::TransportClient::create(vospex::builtin_stream_endpoint(), options);
}

struct E2E : ::testing::Test {
  void SetUp() override { the_double().reset(); }
  std::vector<std::string> posted_intents() {
    std::vector<std::string> out;
    for (const auto& entry : the_double().log()) {
      if (entry["method"] != "POST") continue;
      auto body = parse_json_plain(entry["body"].get<std::string>());
      out.push_back(body ? (*body)["intent"].get<std::string>() : "?");
    }
    return out;
  }
};

TEST_F(E2E, ConnectStepsTakeTheServiceKeyThenFallBackToHttp) {
  struct Case {
    const char* mode;
    const char* result;
    bool keys;
  } cases[] = {{"ok", "STREAM_TRANSPORT_UNAVAILABLE", true},
               {"padded", "STREAM_TRANSPORT_UNAVAILABLE", true},
               {"absent", "STREAM_TRANSPORT_UNAVAILABLE", false},
               {"500", "STREAM_TRANSPORT_UNAVAILABLE", false},
               {"short", "STREAM_FRAME_INVALID", false},
               {"coefficient", "STREAM_FRAME_INVALID", false}};
  boost::asio::io_context io;
  for (const auto& c : cases) {
    health_mode(c.mode);
    auto client = new_client();
    auto r = run(io, connect_realtime_transport(*client));
    EXPECT_EQ(r.ok() ? "ok" : r.error().text, c.result) << c.mode;
    EXPECT_EQ(client->kes_keys() != nullptr, c.keys) << c.mode;
    EXPECT_FALSE(active_transport_name(*client)) << c.mode;
  }
  auto log = the_double().log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["path"], "/health");
  EXPECT_EQ(log[0]["headers"]["accept"], "application/json");
}

// The health request goes through the transport client's own HTTP client:
// its user agent, no header of its own but Accept, and its pooled
// connection, which the next request reuses.
TEST_F(E2E, ConformanceHealthRequestGoesThroughThePooledClient) {
  health_mode("ok");
  boost::asio::io_context io;
  auto client = new_client();
  auto body = run(io, fetch_health(client->http(), health_address(client->base_url())));
  ASSERT_TRUE(body.ok()) << body.error().text;
  ASSERT_TRUE(service_key_from_health(*body).value());
  auto posted = run(io, client->http().post(client->base_url(), "r-1", "{}"));
  ASSERT_TRUE(posted.ok()) << posted.error().text;
  EXPECT_EQ(client->http().pool_stats().connections_opened, 1u);
  EXPECT_EQ(client->http().pool_stats().requests_on_reused, 1u);
  EXPECT_EQ(the_double().tls_handshakes(), 1);

  // The connect steps send the same request.
  auto connected = run(io, connect_realtime_transport(*client));
  EXPECT_FALSE(connected.ok());
  std::vector<nlohmann::json> gets;
  for (const auto& entry : the_double().log())
    if (entry["method"] == "GET") gets.push_back(entry);
  ASSERT_EQ(gets.size(), 2u);
  for (const auto& g : gets) {
    EXPECT_EQ(g["path"], "/health");
    EXPECT_EQ(g["headers"]["user-agent"], std::string(vospex::kRuntimeUserAgent)) << g.dump();
    EXPECT_EQ(g["headers"]["accept"], "application/json");
    EXPECT_FALSE(g["headers"].contains("connection")) << g.dump();
  }
}

struct Core : testing::CoreFixture {
  boost::asio::io_context io;
  Core() : testing::CoreFixture(new_client()) {}
  void load_session() {
    ASSERT_TRUE(store::store_local_state(*store, kSessionKey,
                                         *parse_json(R"({"session_id":"s1","device_id":"d1","restore_token":"v1.4102444800.x","crypto_session":"c1"})"))
                    .ok());
    ASSERT_TRUE(load_persisted_session(*core).ok());
  }
  Result<RemoteOutcome> exchange(const std::string& command) {
    return run(io, exchange_remote_command(*core, command, std::nullopt, core->epoch()));
  }
};

TEST_F(E2E, RestoreGoesOutBeforeTheFirstCommand) {
  Core c;
  c.load_session();
  the_double().script(nlohmann::json::array({{{"restore", true}}, nlohmann::json::object()}));
  auto r = c.exchange("get:device/sync");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(posted_intents(), (std::vector<std::string>{"session.restore", "get:device/sync"}));
  EXPECT_TRUE(c.core->client().session_confirmed);
}

TEST_F(E2E, UnauthorizedTwiceGivesOneRestoreOneRefreshAndOneResend) {
  Core c;
  c.load_session();
  nlohmann::json unauthorized = {{"ok", false}, {"error", {{"code", "UNAUTHORIZED"}, {"message", "expired"}}}};
  the_double().script(nlohmann::json::array(
      {{{"restore", true}}, unauthorized, {{"restore", true}}, unauthorized, {{"issue", true}}, nlohmann::json::object()}));
  auto r = c.exchange("get:device/sync");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_FALSE(r->error);
  EXPECT_EQ(posted_intents(), (std::vector<std::string>{"session.restore", "get:device/sync", "session.restore",
                                                        "get:device/sync", "auth.refresh", "get:device/sync"}));
  auto stored = store::read_local_state(*c.store, kSessionKey);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((**stored)["session_id"], "sess-1");
}

TEST_F(E2E, LogoutAnswers) {
  struct Case {
    const char* name;
    nlohmann::json script;
    const char* source;
    std::optional<std::string> reason;  // set for the local finish
    bool logged_out;
  } cases[] = {
      {"confirmed", nlohmann::json::object(), "stream_vospex", std::nullopt, true},
      {"refused", {{"ok", false}, {"error", {{"code", "LOGOUT_DENIED"}, {"message", "x"}}}}, "stream_vospex", std::nullopt, false},
      {"not authoritative", {{"authoritative", false}}, "runtime_logout", "LOGOUT_RESPONSE_NOT_AUTHORITATIVE", true},
      {"timed out", {{"hang", true}}, "runtime_logout", "LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE", true},
  };
  for (const auto& cs : cases) {
    the_double().reset();
    Core c;
    c.load_session();
    c.core->client().session_confirmed = true;
    the_double().script(cs.script);
    auto r = c.exchange("auth.logout");
    ASSERT_TRUE(r.ok()) << cs.name << ": " << r.error().text;
    EXPECT_EQ(r->source, cs.source) << cs.name;
    if (cs.reason) {
      EXPECT_EQ(r->data["reason"], *cs.reason) << cs.name;
    }
    EXPECT_EQ(c.core->session_blocked(), cs.logged_out) << cs.name;
    EXPECT_EQ(c.count_prefix(std::string(kLogoutBarrierKey)), 0u) << cs.name;
    EXPECT_EQ(c.count_prefix(std::string(kSessionKey)), cs.logged_out ? 0u : 1u) << cs.name;
    if (!cs.logged_out) {
      EXPECT_EQ(r->error, "LOGOUT_DENIED");
    }
  }
}

}  // namespace
}  // namespace quorvel::stream
