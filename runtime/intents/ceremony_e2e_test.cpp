// The four page ceremonies through resolve_intent, the real stream exchange
// and the Node stream double on loopback, which verifies every signature,
// envelope and card reading; what they keep is read back after a restart,
// and the failures leave nothing half written.
#include <gtest/gtest.h>

#include <optional>

#include "runtime/shell/stream_wiring_testing.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "runtime/transport/testing/stream_double.hpp"

using namespace quorvel;
using namespace quorvel::runtime;
using namespace quorvel::runtime::stream_wiring_testing;
using nlohmann::json;

namespace {

constexpr const char* kEmail = "ana@quorvel.test";

struct Page {
  DataFolder folder;
  std::optional<Runtime> runtime;
  Page() { start(); }
  void start() {
    runtime.emplace(folder.data);
    // The double speaks HTTPS only: no WebTransport attempt (and its handshake
    // timeout) before each exchange.
    if (runtime->core) runtime->core->stream->connect_realtime = nullptr;
  }

  Json resolve(std::string_view command, const Json& params) {
    Json payload = Json::object({{"command", command}, {"params", params}});
    auto a = runtime->call("resolve_intent", write_ordered_json(Json::object({{"payload", payload}})).value());
    EXPECT_TRUE(a.ok) << a.text;
    auto parsed = parse_json(a.text);
    return parsed ? *parsed : Json(nullptr);
  }
  std::optional<Json> local(std::string_view key) {
    auto v = store::read_local_state(*runtime->core->store, key);
    EXPECT_TRUE(v.ok()) << v.error().text;
    return v ? *v : std::nullopt;
  }
  void restart() {
    runtime.reset();
    start();
  }
};

// The ceremony records of the double's log since the last call.
struct ServiceLog {
  vospex::testing::StreamDouble& service;
  std::size_t seen = 0;
  std::vector<json> take() {
    std::vector<json> out;
    json log = service.log();
    for (std::size_t i = seen; i < log.size(); ++i)
      if (log[i].contains("ceremony")) out.push_back(log[i]["ceremony"]);
    seen = log.size();
    return out;
  }
  // "operation:verdict" of each, and every check named must have passed.
  std::string verdicts(const std::vector<json>& records) {
    std::string s;
    for (const auto& r : records)
      s += (s.empty() ? "" : " ") + r["operation"].get<std::string>() + ":" + r["verdict"].get<std::string>();
    return s;
  }
};

bool passed(const json& record, const char* check) {
  for (const auto& c : record["checks"])
    if (c == check) return true;
  return false;
}

void control(vospex::testing::StreamDouble& service, const json& c) { service.script(json{{"ceremony", c}}); }

TEST(CeremonyEndToEnd, SignUpThenDeviceLoginSurviveARestart) {
  vospex::testing::StreamDouble service("127.0.11.1");
  ServiceLog log{service};
  control(service, {{"options", {{"reveal_code", true}}}});
  Page page;

  Json code = page.resolve("auth.request_code", Json::object({{"email", kEmail}}));
  ASSERT_EQ(code["ok"], true) << write_ordered_json(code).value();
  const std::string confirmation = code["data"]["confirmation_code"];
  log.take();

  Json up = page.resolve("auth.signup", Json::object({{"email", std::string("  ") + kEmail}, {"full_name", "Ana Lima"},
                                                      {"password", " senha forte 1 "},
                                                      {"confirmation_code", confirmation}}));
  ASSERT_EQ(up["ok"], true) << write_ordered_json(up).value();
  EXPECT_EQ(up["source"], "yin_yang_ceremony");
  auto records = log.take();
  ASSERT_EQ(log.verdicts(records), "auth.handshake:accepted auth.key_exchange:accepted auth.register:accepted");
  EXPECT_TRUE(passed(records[0], "signature"));
  EXPECT_TRUE(passed(records[1], "signature"));
  EXPECT_TRUE(passed(records[1], "envelope"));
  EXPECT_TRUE(passed(records[2], "code"));
  const std::string identity = up["data"]["identity_id"];

  page.restart();
  auto subject = page.local("auth.subject");
  ASSERT_TRUE(subject);
  EXPECT_EQ((*subject)["identity_id"], identity);
  EXPECT_EQ((*subject)["email"], kEmail);
  EXPECT_EQ((*subject)["session_id"], up["data"]["session_id"]);
  EXPECT_TRUE(page.local("stream.session"));

  // The device registered by the sign-up signs in with its key alone.
  Json in = page.resolve("auth.login", Json::object({{"email", kEmail}}));
  ASSERT_EQ(in["ok"], true) << write_ordered_json(in).value();
  records = log.take();
  // The restored session is confirmed first.
  std::erase_if(records, [](const json& r) { return r["operation"] == "session.restore"; });
  ASSERT_EQ(log.verdicts(records), "auth.handshake:accepted auth.key_exchange:accepted auth.authenticate:accepted");
  EXPECT_TRUE(passed(records[2], "signature"));
  EXPECT_TRUE(passed(records[2], "device_known"));
  EXPECT_EQ((*page.local("auth.subject"))["session_id"], in["data"]["session_id"]);

  // Two ceremonies asked at once run one after the other on the exchange lock.
  Runtime& r = *page.runtime;
  std::optional<Answer> first, second;
  const std::string args = R"({"payload":{"command":"auth.login","params":{"email":")" + std::string(kEmail) + R"("}}})";
  platform::NativeCall one{"resolve_intent", args, [&](std::string v) { first = Answer{true, std::move(v)}; },
                           [&](std::string e) { first = Answer{false, std::move(e)}; }};
  platform::NativeCall two{"resolve_intent", args, [&](std::string v) { second = Answer{true, std::move(v)}; },
                           [&](std::string e) { second = Answer{false, std::move(e)}; }};
  ASSERT_TRUE(r.dispatcher->invoke_handler(r.app, one));
  ASSERT_TRUE(r.dispatcher->invoke_handler(r.app, two));
  r.io.restart();
  for (int i = 0; !(first && second) && i < 100000; ++i) r.io.run_one_for(50ms);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->text.find(R"("ok":true)"), std::string::npos) << first->text;
  EXPECT_NE(second->text.find(R"("ok":true)"), std::string::npos) << second->text;
  EXPECT_EQ(log.verdicts(log.take()),
            "auth.handshake:accepted auth.key_exchange:accepted auth.authenticate:accepted "
            "auth.handshake:accepted auth.key_exchange:accepted auth.authenticate:accepted");
}

TEST(CeremonyEndToEnd, PasswordLoginBringsANewDevice) {
  vospex::testing::StreamDouble service("127.0.11.2");
  ServiceLog log{service};
  control(service, {{"account", {{"email", kEmail}, {"password", "senha certa 1"}}}});
  Page page;

  Json keyless = page.resolve("auth.login", Json::object({{"email", kEmail}}));
  EXPECT_EQ(keyless["ok"], false);
  EXPECT_EQ(keyless["error"], "AUTH_PASSWORD_REQUIRED");
  EXPECT_EQ(keyless["source"], "yin_yang_ceremony");
  EXPECT_FALSE(page.local("auth.subject"));

  Json with = page.resolve("auth.login", Json::object({{"email", kEmail}, {"password", "senha certa 1"}}));
  ASSERT_EQ(with["ok"], true) << write_ordered_json(with).value();
  auto records = log.take();
  ASSERT_EQ(log.verdicts(records),
            "auth.handshake:accepted auth.key_exchange:accepted auth.authenticate:refused auth.login_password:accepted");
  EXPECT_EQ(records[2]["reason"], "DEVICE_UNKNOWN");
  EXPECT_EQ((*page.local("auth.subject"))["email"], kEmail);

  Json keyed = page.resolve("auth.login", Json::object({{"email", kEmail}}));
  EXPECT_EQ(keyed["ok"], true) << write_ordered_json(keyed).value();
}

TEST(CeremonyEndToEnd, LetterRecoveryWithTwoReadingsThenCompletionAfterARestart) {
  const std::string card = "3f9a0c5e7b2d4f6811a3c5e7092b4d6f80a2c4e6183a5c7e9b0d2f4a6c8e0b1d";
  const std::string reversed = "d1b0e8c6a4f2d0b9e7c5a3816e4c2a08f6d4b2907e5c3a1186f4d2b7e5c0a9f3";
  const std::string phrase = "a carta e a frase pedem a volta";
  vospex::testing::StreamDouble service("127.0.11.3");
  ServiceLog log{service};
  control(service, json::array({{{"account", {{"email", kEmail}, {"password", "senha velha 1"}}}},
                                {{"letter", {{"email", kEmail}, {"cards", {{{"card", card}, {"phrase", phrase}}}}}}}}));
  Page page;

  Json asked = page.resolve("auth.recover", Json::object({{"cards", Json::array({reversed, card})},
                                                          {"phrase", phrase}, {"password", "Senha nova 2"}}));
  ASSERT_EQ(asked["ok"], true) << write_ordered_json(asked).value();
  EXPECT_EQ(asked["source"], "yin_yang_ceremony");
  EXPECT_EQ(asked["data"]["scheduled"], true);
  const std::string effective_at = asked["data"]["effective_at"];
  EXPECT_FALSE(effective_at.empty());
  auto records = log.take();
  ASSERT_EQ(log.verdicts(records), "auth.handshake:accepted auth.key_exchange:accepted auth.recover_letter:accepted");
  EXPECT_TRUE(passed(records[2], "readings[0]"));
  EXPECT_TRUE(passed(records[2], "readings[1]"));
  EXPECT_TRUE(passed(records[2], "letter"));
  EXPECT_FALSE(page.local("auth.subject"));
  EXPECT_FALSE(page.local("stream.session"));

  page.restart();
  Json shown = page.resolve("get:auth/letter-recovery", nullptr);
  EXPECT_EQ(shown["data"]["effective_at"], effective_at) << write_ordered_json(shown).value();

  Json early = page.resolve("auth.recover_complete", Json::object());
  EXPECT_EQ(early["ok"], false);
  EXPECT_EQ(early["error"], "RECOVERY_NOT_DUE");
  EXPECT_TRUE(page.local("auth.letter-recovery"));

  control(service, {{"recovery", "due"}});
  Json done = page.resolve("auth.recover_complete", Json::object());
  ASSERT_EQ(done["ok"], true) << write_ordered_json(done).value();
  records = log.take();
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(passed(records.back(), "signature"));
  EXPECT_TRUE(passed(records.back(), "due"));
  EXPECT_FALSE(page.local("auth.letter-recovery"));
  auto subject = page.local("auth.subject");
  ASSERT_TRUE(subject);
  EXPECT_EQ((*subject)["email"], "");
  EXPECT_EQ((*subject)["identity_id"], done["data"]["identity_id"]);
  EXPECT_TRUE(page.local("stream.session"));
}

TEST(CeremonyEndToEnd, FailuresAnswerTheirCodesAndLeaveNothingHalfWritten) {
  vospex::testing::StreamDouble service("127.0.11.4");
  const json account = {{"account", {{"email", kEmail}, {"password", "senha certa 1"}}}};
  const Json signup = Json::object({{"email", "novo@quorvel.test"}, {"full_name", "Novo"}, {"password", "pw"},
                                    {"confirmation_code", "123456"}});
  struct Case {
    const char* name;
    json controls;
    const char* command;
    Json params;
    const char* error;
    const char* verdicts;
    bool pending_before = false;  // a pending recovery is stored first
    bool pending_after = false;
    int debts = -1;  // emission debts afterwards; -1: not looked at (an answered error's frames are owed)
  } cases[] = {
      {"refused handshake", {{{"fault", {{"operation", "auth.handshake"}, {"error", {{"code", "TOO_MANY_REQUESTS"}, {"message", "slow down"}}}}}}},
       "auth.login", Json::object({{"email", kEmail}}), "TOO_MANY_REQUESTS", "auth.handshake:accepted"},
      {"acceptance with a short key",
       {{{"fault", {{"operation", "auth.handshake"}, {"data", {{"session_id", "s"}, {"ga_pub", "AAAA"}, {"om_pub", "o"}}}}}}},
       "auth.login", Json::object({{"email", kEmail}}), "YIN_YANG_KEY_LENGTH_INVALID", "auth.handshake:accepted"},
      {"acceptance of two texts", {{{"fault", {{"operation", "auth.handshake"}, {"data", {"s", "k"}}}}}},
       "auth.recover_complete", Json::object(), "YIN_YANG_HANDSHAKE_RESPONSE_INVALID", "auth.handshake:accepted", true,
       true},
      {"wrong password", {account}, "auth.login", Json::object({{"email", kEmail}, {"password", "senha errada"}}),
       "UNAUTHORIZED", "auth.login_password:refused"},
      {"wrong code", {{{"code", {{"email", "novo@quorvel.test"}, {"code", "654321"}}}}}, "auth.signup", signup,
       "UNAUTHORIZED", "auth.handshake:accepted auth.key_exchange:accepted auth.register:refused"},
      {"closed during the final operation",
       {account, {{"fault", {{"operation", "auth.login_password"}, {"drop", true}}}}}, "auth.login",
       Json::object({{"email", kEmail}, {"password", "senha certa 1"}}), nullptr, "auth.login_password:accepted"},
      {"final answer without authority",
       {{{"code", {{"email", "novo@quorvel.test"}, {"code", "123456"}}}},
        {{"fault", {{"operation", "auth.register"}, {"authoritative", false}}}}},
       "auth.signup", signup, "AUTH_RESPONSE_NOT_AUTHORITATIVE",
       "auth.handshake:accepted auth.key_exchange:accepted auth.register:accepted"},
      {"final answer without a session",
       {account, {{"fault", {{"operation", "auth.login_password"}, {"data", {{"identity_id", "idn_1"}}}}}}}, "auth.login",
       Json::object({{"email", kEmail}, {"password", "senha certa 1"}}), "AUTH_SESSION_INCOMPLETE",
       "auth.login_password:accepted"},
      {"completion closed",
       {{{"fault", {{"operation", "auth.recover_letter_complete"}, {"error", {{"code", "RECOVERY_CLOSED"}, {"message", "denied"}}}}}}},
       "auth.recover_complete", Json::object(), "RECOVERY_CLOSED",
       "auth.handshake:accepted auth.key_exchange:accepted auth.recover_letter_complete:refused", true, false},
      {"completion of a recovery the service does not know", json::array(), "auth.recover_complete", Json::object(),
       "UNAUTHORIZED", "auth.handshake:accepted auth.key_exchange:accepted auth.recover_letter_complete:refused", true,
       true},
      {"pushed frames of a failed ceremony wait for the page",
       {{{"fault", {{"operation", "auth.handshake"},
                    {"pushed", {{{"type", "system.event"}, {"event", "account.notice"}, {"data", {{"n", 1}}}}}}}}},
        {{"fault", {{"operation", "auth.key_exchange"}, {"drop", true}}}}},
       "auth.login", Json::object({{"email", kEmail}}), nullptr, "auth.handshake:accepted auth.key_exchange:accepted",
       false, false, 1},
      {"closed midway leaves no debt of its own", {{{"fault", {{"operation", "auth.key_exchange"}, {"drop", true}}}}},
       "auth.login", Json::object({{"email", kEmail}}), nullptr, "auth.handshake:accepted auth.key_exchange:accepted",
       false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    ServiceLog log{service};
    control(service, json{{"enable", true}});
    for (const auto& one : c.controls) control(service, one);
    Page page;
    if (c.pending_before) {
      ASSERT_TRUE(store::store_local_state(*page.runtime->core->store, "auth.letter-recovery",
                                           Json::object({{"effective_at", ""}, {"recovery_id", "rec_unknown"}})).ok());
    }
    Json answer = page.resolve(c.command, c.params);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["source"], "yin_yang_ceremony");
    if (c.error) {
      EXPECT_EQ(answer["error"], c.error) << write_ordered_json(answer).value();
    } else {
      EXPECT_TRUE(answer["error"].is_string()) << write_ordered_json(answer).value();
    }
    EXPECT_EQ(log.verdicts(log.take()), c.verdicts);
    EXPECT_FALSE(page.local("auth.subject"));
    EXPECT_FALSE(page.local("stream.session"));
    EXPECT_EQ(page.local("auth.letter-recovery").has_value(), c.pending_after);
    if (c.debts < 0) continue;
    auto debts = stream::load_emission_debts(*page.runtime->core->store);
    ASSERT_TRUE(debts.ok());
    ASSERT_EQ(debts->size(), static_cast<std::size_t>(c.debts));
    for (const auto& d : *debts) {
      EXPECT_EQ(d.error_code, "AUTH_CEREMONY_DELIVERY_DEFERRED");
      EXPECT_EQ(d.payload["event"], "account.notice");
    }
  }
}

}  // namespace
