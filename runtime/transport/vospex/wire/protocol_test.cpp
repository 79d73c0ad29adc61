#include "runtime/transport/vospex/wire/protocol.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "runtime/transport/vospex/client_error.hpp"

namespace quorvel::vospex {
namespace {

IntentRequestFrame frame(std::string intent = "get:vault/keyring") {
  IntentRequestFrame f;
  f.id = "intent_0b5c1f2e-1111-4222-8333-444455556666";
  f.ts = 1700000000123;
  f.intent = std::move(intent);
  return f;
}

std::string enc(const IntentRequestFrame& f) { return *encode_intent_request_frame(f); }

TEST(RequestFrameWriting, FieldOrderAndAbsentFields) {
  IntentRequestFrame f = frame();
  EXPECT_EQ(enc(f),
            R"({"type":"intent.request","id":"intent_0b5c1f2e-1111-4222-8333-444455556666","ts":1700000000123,"intent":"get:vault/keyring"})");
  f.command = f.intent;
  f.payload = *parse_json(R"({"b":1,"a":[2.5,1e-7,1e16,-0.0,"\u0001/é"],"c":{}})");
  f.meta = FrameMeta{};
  EXPECT_EQ(enc(f).substr(enc(f).find(",\"command\"")),
            R"(,"command":"get:vault/keyring","payload":{"a":[2.5,1e-07,1e+16,-0.0,"\u0001/é"],"b":1,"c":{}},"meta":{}})");
  FrameMeta m;
  m.kem_public_key = "ab";
  m.optimistic = true;
  m.ttl_ms = -5;
  m.session_id = "s\"\\\n\t\x7f";
  f.meta = m;
  std::string text = enc(f);
  EXPECT_NE(text.find(R"("meta":{"session_id":"s\"\\\n\t)" "\x7f" R"(","optimistic":true,"ttl_ms":-5,"kem_public_key":"ab"})"),
            std::string::npos)
      << text;
}

// The wiping encoder writes the same text, escapes at their widest included.
TEST(RequestFrameWriting, SecretTextEqualsThePlainOne) {
  IntentRequestFrame f = frame();
  EXPECT_EQ(encode_intent_request_frame_secret(f)->view(), enc(f));
  f.command = std::string(300, '\x01');
  f.payload = *parse_json(R"({"password":"\u0001\u0002\u0003\u0004","phrase":"uma frase é secreta"})");
  FrameMeta m;
  m.authorization = "Bearer " + std::string(200, '\x1f');
  m.auth_token = std::string(100, '"');
  m.restore_token = "v1.1.z";
  f.meta = m;
  auto secret = encode_intent_request_frame_secret(f);
  ASSERT_TRUE(secret.ok()) << secret.error().text;
  EXPECT_EQ(secret->view(), enc(f));
}

TEST(RequestFrameReading, RoundTripAndShapes) {
  IntentRequestFrame f = frame();
  f.command = f.intent;
  f.payload = *parse_json(R"({"x":[1,{"y":null}]})");
  FrameMeta m;
  m.request_id = f.id;
  m.trace_id = "trace_1";
  m.ttl_ms = 4000;
  m.optimistic = true;
  f.meta = m;
  auto back = decode_intent_request_frame(enc(f));
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(enc(*back), enc(f));

  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"type":"intent.request","id":"a","ts":1,"intent":"x","extra":{"deep":[1]}})", true},
      {R"({"type":"intent.request","id":"a","id":"a","ts":1,"intent":"x"})", false},
      {R"({"type":"intent.request","id":"a","ts":1,"intent":"x","meta":{"trace_id":"t","trace_id":"t"}})", false},
      {R"({"type":"intent.request","id":"a","ts":1,"intent":"x","payload":{"k":1,"k":2}})", true},
      {R"({"type":"intent.request","id":"a","ts":1})", false},
      {R"({"type":"intent.request","id":"a","ts":1.0,"intent":"x"})", false},
      {R"({"type":"intent.request","id":"a","ts":9223372036854775808,"intent":"x"})", false},
      {R"({"type":"intent.request","id":"a","ts":9223372036854775807,"intent":"x"})", true},
      {R"({"type":"intent.request","id":"a","ts":1,"intent":"x","command":null,"meta":null})", true},
      {R"({"type":"intent.request","id":"a","ts":1,"intent":"x","meta":"m"})", false},
      {R"({"type":"intent.request","id":"a","ts":1,"intent":"x","meta":{"optimistic":1}})", false},
      {R"(["intent.request","a",1,"x"])", true},
      {R"(["intent.request","a",1])", false},
      {R"(["intent.request","a",1,"x","x",{},["s","d"]])", true},
      {R"(["intent.request","a",1,"x","x",{},{},8])", false},
      {R"("intent.request")", false},
      {R"({"type":"intent.request","id":"a","ts":1,"intent":"x"} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_intent_request_frame(c.text).ok(), c.ok) << c.text;

  auto positional = decode_intent_request_frame(R"(["intent.request","a",1,"x","x",{},["s","d"]])");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(positional->meta->session_id, "s");
  EXPECT_EQ(positional->meta->device_id, "d");
  auto last_wins = decode_intent_request_frame(R"({"type":"intent.request","id":"a","ts":1,"intent":"x","payload":{"k":1,"k":2}})");
  EXPECT_EQ(last_wins->payload->at("k"), 2);

  EXPECT_FALSE(decode_frame_meta("null")->has_value());
  EXPECT_TRUE(decode_frame_meta(R"({"kem_public_key":"00"})")->has_value());
  EXPECT_FALSE(decode_frame_meta(R"({"auth_token":"a","auth_token":"a"})").ok());
}

std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "[";
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

TEST(RequestFrameReading, NestingLimit) {
  auto with_payload = [](int levels) {
    return std::string(R"({"type":"intent.request","id":"a","ts":1,"intent":"x","payload":)") + nested(levels) + "}";
  };
  EXPECT_TRUE(decode_intent_request_frame(with_payload(126)).ok());   // 127 with the frame
  EXPECT_FALSE(decode_intent_request_frame(with_payload(127)).ok());  // 128
}

TEST(RequestFrameChecks, WellFormedness) {
  IntentRequestFrame f = frame();
  EXPECT_TRUE(check_request_frame(f));
  f.command = f.intent;
  EXPECT_TRUE(check_request_frame(f));
  f.command = f.intent + " ";
  EXPECT_FALSE(check_request_frame(f));
  f.command = "GET:vault/keyring";
  EXPECT_FALSE(check_request_frame(f));
  f = frame(" \u3000\t");
  EXPECT_FALSE(check_request_frame(f));
  f = frame();
  f.type = "intent.response";
  EXPECT_FALSE(check_request_frame(f));
  f = frame();
  f.id = "has space";
  EXPECT_FALSE(check_request_frame(f));
}

TEST(Patterns, IdentifierErrorCodeReadOnly) {
  EXPECT_TRUE(is_identifier(new_prefixed_id("intent")));
  EXPECT_TRUE(is_identifier("a"));
  EXPECT_TRUE(is_identifier("aZ9._:-"));
  EXPECT_TRUE(is_identifier(std::string(160, 'x')));
  for (std::string bad : {std::string(), std::string(161, 'x'), std::string("a b"), std::string("a/b"),
                          std::string("\xc3\xa9")})
    EXPECT_FALSE(is_identifier(bad)) << bad;

  EXPECT_TRUE(is_error_code("ABC"));
  EXPECT_TRUE(is_error_code("STREAM_FRAME_INVALID"));
  EXPECT_TRUE(is_error_code("A" + std::string(63, '_')));
  for (std::string bad : {std::string("AB"), std::string("1ABC"), std::string("_ABC"), std::string("ABc"), "A" + std::string(64, 'B')})
    EXPECT_FALSE(is_error_code(bad)) << bad;

  EXPECT_TRUE(is_read_only_operation("get:vault/keyring"));
  EXPECT_TRUE(is_read_only_operation("head:"));
  for (const char* bad : {"GET:x", "get/x", " get:x", "put:alarm/response"}) EXPECT_FALSE(is_read_only_operation(bad));
}

TEST(Ids, VersionFourLowerCase) {
  std::set<std::string> seen;
  std::regex shape("^intent_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 200; ++i) {
    std::string id = new_prefixed_id("intent");
    EXPECT_EQ(id.size(), 43u);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(new_prefixed_id("trace").size(), 42u);
}

TEST(ClientErrors, FixedNumbering) {
  EXPECT_EQ(client_error_code(ClientError::STREAM_CLIENT_CLOSED), "STREAM_CLIENT_CLOSED");
  EXPECT_EQ(client_error_code(static_cast<ClientError>(28)), "STREAM_TRANSPORT_UNAVAILABLE");
  EXPECT_EQ(client_error_code(static_cast<ClientError>(8)), "LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE");
  EXPECT_EQ(client_error_code(static_cast<ClientError>(12)), "STREAM_RESPONSE_FRAME_INVALID");
  for (std::size_t i = 0; i < kClientErrorCount; ++i) {
    auto code = client_error_code(static_cast<ClientError>(i));
    EXPECT_TRUE(is_error_code(code)) << code;
    ClientError back;
    ASSERT_TRUE(client_error_from_code(code, back));
    EXPECT_EQ(static_cast<std::size_t>(back), i);
  }
}

// --- server frames ---------------------------------------------------------------

bool accepts(const std::string& text) { return decode_server_frame_text(text).has_value(); }

const std::string kResp = R"("type":"intent.response","id":"intent_1","ok":true)";

TEST(ServerFrames, TimestampAndType) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{" + kResp + R"(,"ts":0})", true},
      {"{" + kResp + R"(,"ts":9007199254740991})", true},
      {"{" + kResp + R"(,"ts":-1})", false},
      {"{" + kResp + R"(,"ts":9007199254740992})", false},
      {"{" + kResp + R"(,"ts":12.5})", false},
      {"{" + kResp + R"(,"ts":5.0})", false},
      {"{" + kResp + R"(,"ts":"5"})", false},
      {"{" + kResp + "}", false},
      {R"({"type":"intent.request","id":"a","ok":true,"ts":1})", false},
      {R"({"type":"Intent.Response","id":"a","ok":true,"ts":1})", false},
      {R"({"id":"a","ok":true,"ts":1})", false},
      {"[1]", false},
      {"\"text\"", false},
      {"5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(c.text), c.ok) << c.text;
}

TEST(ServerFrames, AnswerRules) {
  auto resp = [](const std::string& extra) {
    return std::string(R"({"type":"intent.response","id":"intent_1","ts":1)") + extra + "}";
  };
  std::string m512, m513, u512;
  for (int i = 0; i < 512; ++i) { m512 += "m"; u512 += "\xc3\xa9"; }
  m513 = m512 + "m";
  struct Case {
    std::string extra;
    bool ok;
  } cases[] = {
      {R"(,"ok":true)", true},
      {R"(,"ok":true,"error":null)", true},
      {R"(,"ok":true,"error":{"code":"ABC","message":"m"})", false},
      {R"(,"ok":false)", false},
      {R"(,"ok":false,"error":{"code":"ABC","message":"m"})", true},
      {R"(,"ok":false,"error":{"code":"ABC","message":"m","details":null})", true},
      {R"(,"ok":false,"error":{"code":"ABC","message":"m","details":{"a":[1]}})", true},
      {R"(,"ok":false,"error":{"code":"ABC","message":"m","details":1,"extra":1})", false},
      {R"(,"ok":false,"error":{"code":"ABC","other":"m"})", false},
      {R"(,"ok":false,"error":{"code":"abc","message":"m"})", false},
      {R"(,"ok":false,"error":{"code":"ABC","message":")" + m512 + R"("})", true},
      {R"(,"ok":false,"error":{"code":"ABC","message":")" + m513 + R"("})", false},
      {R"(,"ok":false,"error":{"code":"ABC","message":")" + u512 + R"("})", true},
      {R"(,"ok":false,"error":{"code":"ABC","message":" m"})", false},
      {R"(,"ok":false,"error":{"code":"ABC","message":"a\nb"})", false},
      {R"(,"ok":false,"error":{"code":"ABC","message":"a\u0085b"})", false},
      {R"(,"ok":false,"error":{"code":"ABC","message":""})", false},
      {R"(,"ok":"true")", false},
      {R"(,"ok":true,"intent":"")", false},
      {R"(,"ok":true,"command":"  ")", false},
      {R"(,"ok":true,"intent":null,"command":null)", true},
      {R"(,"ok":true,"authoritative":1)", false},
      {R"(,"ok":true,"authoritative":"true")", false},
      {R"(,"ok":true,"authoritative":null)", true},
      {R"(,"ok":true,"reconciliation":[])", false},
      {R"(,"ok":true,"reconciliation":"x")", false},
      {R"(,"ok":true,"reconciliation":true)", false},
      {R"(,"ok":true,"reconciliation":null)", true},
      {R"(,"ok":true,"reconciliation":{"version":"1","authoritative":true,"changes":[]})", true},
      {R"(,"ok":true,"reconciliation":{"authoritative":true,"changes":[]})", false},
      {R"(,"ok":true,"reconciliation":{"version":"1","changes":[]})", false},
      {R"(,"ok":true,"reconciliation":{"version":"1","authoritative":true})", false},
      {R"(,"ok":true,"reconciliation":{"version":"1","authoritative":true,"changes":[{"key":"k","op":"set","value":1},["k","delete"],["k","rollback",null,"r"]]})", true},
      {R"(,"ok":true,"reconciliation":{"version":"1","authoritative":true,"changes":[{"key":"k","op":"SET"}]})", false},
      {R"(,"ok":true,"reconciliation":{"version":"1","authoritative":true,"changes":[["k","merge"]]})", false},
      {R"(,"ok":true,"reconciliation":{"version":"1","authoritative":true,"changes":[["k","set",1,"r",5]]})", false},
      {R"(,"ok":true,"status":200,"trace":"t")", true},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(resp(c.extra)), c.ok) << c.extra;

  EXPECT_FALSE(accepts(R"({"type":"intent.response","ts":1,"ok":true})"));
  EXPECT_FALSE(accepts(R"({"type":"intent.response","id":" ","ts":1,"ok":true})"));
  EXPECT_FALSE(accepts(R"({"type":"intent.response","id":")" + std::string(161, 'a') + R"(","ts":1,"ok":true})"));

  auto f = decode_server_frame_text(resp(R"(,"ok":true,"zeta":1,"alpha":{"b":1,"a":2},"data":{"k":"v"})"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind(), ServerFrameKind::intent_response);
  EXPECT_EQ(*write_ordered_json(f->json),
            R"({"alpha":{"a":2,"b":1},"data":{"k":"v"},"id":"intent_1","ok":true,"ts":1,"type":"intent.response","zeta":1})");
  EXPECT_EQ(f->response()->data->at("k"), "v");
  // A repeated member keeps its last value.
  auto dup = decode_server_frame_text(R"({"type":"intent.response","id":"a","id":"b","ts":1,"ok":true})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ(dup->response()->id, "b");
}

TEST(ServerFrames, NoticeAndEventRules) {
  auto notice = [](const std::string& extra) {
    return std::string(R"({"type":"pending.action","ts":1)") + extra + "}";
  };
  struct Case {
    std::string extra;
    bool ok;
  } cases[] = {
      {R"(,"reason":"waiting")", true},
      {R"(,"reason":"waiting","id":null)", true},
      {R"(,"reason":"waiting","id":"a b")", false},
      {R"(,"reason":"   ")", false},
      {"", false},
      {R"(,"reason":"r","retry_after_ms":-1)", false},
      {R"(,"reason":"r","retry_after_ms":0)", true},
      {R"(,"reason":"r","retry_after_ms":1500)", true},
      {R"(,"reason":"r","retry_after_ms":1.5)", false},
      {R"(,"reason":"r","progress":-3.5)", true},
      {R"(,"reason":"r","progress":0.25)", true},
      {R"(,"reason":"r","progress":"1")", false},
      {R"(,"reason":"r","action":"")", false},
      {R"(,"reason":"r","code":" ")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepts(notice(c.extra)), c.ok) << c.extra;

  EXPECT_TRUE(accepts(R"({"type":"system.event","ts":1,"event":"e"})"));
  EXPECT_TRUE(accepts(R"({"type":"system.event","ts":1,"event":"e","id":null,"source":null})"));
  EXPECT_FALSE(accepts(R"({"type":"system.event","ts":1})"));
  EXPECT_FALSE(accepts(R"({"type":"system.event","ts":1,"event":"e","source":""})"));
  auto p = decode_server_frame_text(notice(R"(,"reason":"r","id":"x","retry_after_ms":20,"progress":1)"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->pending()->retry_after_ms, 20);
  EXPECT_EQ(p->pending()->progress, 1.0);
  EXPECT_EQ(p->id(), "x");
}

}  // namespace
}  // namespace quorvel::vospex
