// The kes exchange against the stream double's kes side (Node, independent
// sealer and opener), carried by the in-process transport.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/transport/testing/fake_transport.hpp"
#include "runtime/transport/testing/node_pipe.hpp"
#include "runtime/transport/testing/run.hpp"
#include "common/core/encoding.hpp"
#include "common/core/text.hpp"
#include "runtime/transport/vospex/client.hpp"
#include "common/testing/test_net.hpp"

namespace quorvel::vospex {
namespace {

using nlohmann::json;

class KesDouble : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUORVEL_TEST_RESOLVE", ("stream.quorvel.test:443:" + quorvel::testing::test_address("127.0.0.253")).c_str(), 1);
    client_ = *TransportClient::create(builtin_stream_endpoint());
    json keys = json::parse(node_.request(json{{"op", "keygen"}, {"seed", std::string(128, '3')}}.dump()));
    secret_ = keys["secret_key"];
    service_key_ = *hex_decode(keys["public_key"].get<std::string>(), HexCase::either);
    client_->set_kes_keys(*kestrum::make_kes_key_set(service_key_));
    transport_ = std::make_shared<testing::FakeTransport>();
    client_->attach_transport(transport_);
  }

  Result<FrameList> exchange(const IntentRequestFrame& f, const json& script, json* seen = nullptr) {
    transport_->responder = [&](const std::vector<Bytes>& msgs) {
      json out = json::parse(node_.request(
          json{{"op", "answer"}, {"secret_key", secret_}, {"request", hex_encode(testing::prefixed(msgs))}, {"script", script}}
              .dump()));
      EXPECT_TRUE(out["ok"].get<bool>()) << out.dump().substr(0, 200);
      if (seen) *seen = out["request"];
      if (out.value("hang", false)) transport_->streams.back()->hang_at_end = true;
      return *hex_decode(out["stream"].get<std::string>(), HexCase::either);
    };
    return testing::run(io_, client_->submit_request(f));
  }

  testing::NodeProcess node_{"kes_tool.mjs"};
  std::string secret_;
  Bytes service_key_;
  asio::io_context io_;
  std::shared_ptr<TransportClient> client_;
  std::shared_ptr<testing::FakeTransport> transport_;
};

IntentRequestFrame request(const std::string& intent, std::size_t payload_bytes = 10) {
  IntentRequestFrame f;
  f.id = new_prefixed_id("intent");
  f.ts = 1'700'000'000'000;
  f.intent = intent;
  f.command = intent;
  f.payload = Json{{"blob", std::string(payload_bytes, 'q')}};
  return f;
}

TEST_F(KesDouble, SealedBothWays) {
  for (std::size_t size : {10u, 40000u, 200000u}) {
    auto f = request("get:vault/keyring", size);
    json seen;
    auto r = exchange(f, json::object(), &seen);
    ASSERT_TRUE(r.ok()) << r.error().text;
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].response()->data->at("echo").at("blob").get<std::string>().size(), size);
    EXPECT_EQ(seen["id"], f.id);
    EXPECT_EQ(seen["meta"]["kem_public_key"], client_->kes_keys()->client_public_key_hex);
  }
}

TEST_F(KesDouble, AnswerShapesAndCorruption) {
  auto f0 = request("get:x");
  auto notice = [](const IntentRequestFrame& f) {
    return json{{"type", "pending.action"}, {"id", f.id}, {"ts", 1}, {"reason", std::string(3000, 'r')}};
  };
  auto answer = [](const IntentRequestFrame& f) {
    return json{{"type", "intent.response"}, {"id", f.id}, {"ts", 1}, {"ok", true}, {"intent", f.intent},
                {"data", std::string(3000, 'd')}};
  };
  struct Case {
    const char* name;
    std::function<json(const IntentRequestFrame&)> script;
    const char* code;
    std::size_t frames = 0;
  } cases[] = {
      {"plain", [&](auto& f) { return json{{"plain", true}, {"frames", {notice(f), answer(f)}}}; }, nullptr, 2},
      {"interleaved frames", [&](auto& f) { return json{{"chunk_size", 2000}, {"corrupt", "interleave"}, {"frames", {notice(f), answer(f)}}}; }, nullptr, 2},
      {"tag", [](auto&) { return json{{"corrupt", "tag"}}; }, "STREAM_FRAME_INVALID"},
      {"nonce base", [](auto&) { return json{{"corrupt", "nonce_base"}}; }, "STREAM_FRAME_INVALID"},
      {"header frame id", [](auto&) { return json{{"corrupt", "frame_id"}}; }, "STREAM_FRAME_INVALID"},
      {"duplicate chunk", [&](auto& f) { return json{{"chunk_size", 1000}, {"corrupt", "duplicate"}, {"frames", {answer(f)}}}; }, "STREAM_FRAME_INVALID"},
      {"total one too many", [](auto&) { return json{{"corrupt", "total"}}; }, "STREAM_TRANSPORT_FAILED"},
      {"prefix 0", [](auto&) { return json{{"corrupt", "prefix0"}}; }, "STREAM_FRAME_INVALID"},
      {"prefix 1 MiB + 1", [](auto&) { return json{{"corrupt", "prefix_big"}}; }, "STREAM_FRAME_INVALID"},
      {"4097 messages", [&](auto& f) {
         return json{{"plain", true}, {"corrupt", "many"},
                     {"frames", {json{{"type", "pending.action"}, {"id", f.id}, {"ts", 1}, {"reason", "r"}}}}};
       }, "STREAM_RESPONSE_FRAME_LIMIT"},
      {"more than 4 MiB", [&](auto& f) {
         json big = json::array();
         for (int i = 0; i < 5; ++i)
           big.push_back({{"type", "pending.action"}, {"id", f.id}, {"ts", i}, {"reason", std::string(1'000'000, 'r')}});
         return json{{"plain", true}, {"frames", big}};
       }, "STREAM_RESPONSE_TOO_LARGE"},
      {"someone else's answer", [&](auto&) { return json{{"frames", {answer(f0)}}}; }, "STREAM_RESPONSE_CORRELATION_INVALID"},
  };
  for (const auto& c : cases) {
    auto f = request("get:x");
    auto r = exchange(f, c.script(f));
    if (!c.code) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->size(), c.frames) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text, c.code) << c.name;
    }
  }
}

TEST_F(KesDouble, StalledAnswerEndsOnTheDeadline) {
  auto clock = std::make_shared<ManualDeadlineClock>();
  client_ = *TransportClient::create(builtin_stream_endpoint(), ClientOptions{clock, {}});
  client_->set_kes_keys(*kestrum::make_kes_key_set(service_key_));
  client_->attach_transport(transport_);
  auto f = request("get:x");
  transport_->responder = [&](const std::vector<Bytes>& msgs) {
    json notice = {{"type", "pending.action"}, {"id", f.id}, {"ts", 1}, {"reason", "busy"}};
    json out = json::parse(node_.request(json{{"op", "answer"}, {"secret_key", secret_}, {"request", hex_encode(testing::prefixed(msgs))},
                                              {"script", {{"hang", true}, {"frames", {notice}}}}}.dump()));
    if (out.value("hang", false)) transport_->streams.back()->hang_at_end = true;
    return *hex_decode(out["stream"].get<std::string>(), HexCase::either);
  };
  auto done = testing::spawn(io_, client_->submit_request(f));
  testing::settle(io_);
  clock->advance(std::chrono::seconds(59));
  testing::settle(io_);
  EXPECT_FALSE(done->has_value());
  clock->advance(std::chrono::seconds(1));
  testing::settle(io_);
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->error().text, "STREAM_REQUEST_TIMEOUT");
}

}  // namespace
}  // namespace quorvel::vospex
