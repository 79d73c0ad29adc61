// The ceremony driver against a scripted exchange: parameter and acceptance
// refusals before anything more is sent, the order of the operations, the
// records' members, the mapping of answers and what is kept in the store.
#include "runtime/intents/ceremony.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <map>
#include <set>

#include "common/core/encoding.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/intents/testing/intents_testing.hpp"

namespace quorvel::intents {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

Json J(std::string_view t) { return parse_json(t).value(); }

struct Sent {
  std::string op;
  Json params;
};

using Answer = std::function<Result<RemoteOutcome>(const Json& params)>;

RemoteOutcome answered(const std::string& op, Json data, std::optional<std::string> error = std::nullopt) {
  RemoteOutcome o;
  o.frames = {Json::object({{"type", "intent.response"}, {"intent", op}}),
              Json::object({{"type", "system.event"}, {"pushed_by", op}})};
  o.error = std::move(error);
  o.data = error ? Json(nullptr) : std::move(data);
  o.source = "stream_vospex";
  return o;
}

class ScriptedHost final : public CeremonyHost {
 public:
  testing::TestDevice device;
  std::uint64_t epoch = 5;
  std::int64_t clock = 1'750'000'000'000;
  crypto::X25519KeyPair service = crypto::x25519_generate();
  std::vector<Sent> sent;
  std::map<std::string, Answer> answers;
  std::vector<Json> deferred;
  std::vector<std::string> purged;
  int heavy_runs = 0;

  ScriptedHost() {
    const std::string ga = base64url_encode(service.public_key);
    answers["auth.handshake"] = [ga](const Json&) {
      return answered("auth.handshake", Json::object({{"session_id", "ses-1"}, {"ga_pub", ga}, {"om_pub", "om"}}));
    };
    answers["auth.key_exchange"] = [](const Json&) { return answered("auth.key_exchange", J(R"({"exchanged":true})")); };
    for (const char* op : {"auth.register", "auth.authenticate", "auth.login_password", "auth.recover_letter_complete"})
      answers[op] = [this, op](const Json&) {
        epoch += 1;  // a session was adopted
        return answered(op, J(R"({"identity_id":"id-1","user_id":"u-1","session_id":"s-1"})"));
      };
    answers["auth.recover_letter"] = [](const Json&) {
      return answered("auth.recover_letter", J(R"({"recovery_id":"rec-1","effective_at":"2026-12-19T00:00:00Z"})"));
    };
  }

  const store::EncryptedStore& store() override { return *device.ctx.store; }
  std::int64_t now_ms() override { return clock++; }
  std::uint64_t session_epoch() override { return epoch; }
  asio::awaitable<Result<RemoteOutcome>> exchange(std::string op, Json params, std::uint64_t e) override {
    EXPECT_EQ(e, epoch);
    sent.push_back({op, params});
    auto it = answers.find(op);
    if (it == answers.end()) co_return fail("UNSCRIPTED");
    co_return it->second(params);
  }
  Result<RemoteOutcome> persist_session_subject(std::vector<Json> frames, Json data, std::optional<std::string> error,
                                                const std::string& email) override {
    RemoteOutcome o{std::move(frames), error, data, std::nullopt, "yin_yang_ceremony"};
    if (error) return o;
    if (!data.is_object() || !data.contains("identity_id")) return purge_identity_state("AUTH_SESSION_SUBJECT_MISSING");
    Json subject = Json::object({{"email", email}, {"identity_id", data["identity_id"]}});
    if (auto w = store::store_local_state(store(), "auth.subject", subject); !w) return std::move(w).error();
    return o;
  }
  Error purge_identity_state(std::string_view code) override {
    purged.emplace_back(code);
    epoch += 1;
    return fail(code);
  }
  void defer_frames(const std::vector<Json>& frames) override {
    deferred.insert(deferred.end(), frames.begin(), frames.end());
  }
  asio::awaitable<void> run_heavy(std::function<void()> work) override {
    heavy_runs += 1;
    work();
    co_return;
  }

  Result<RemoteOutcome> run(std::string command, std::optional<Json> params) {
    asio::io_context io;
    auto fut = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::optional<Result<RemoteOutcome>>> {
          co_return co_await run_auth_ceremony(*this, command, params);
        },
        asio::use_future);
    io.run();
    return std::move(*fut.get());
  }
  std::string ops() const {
    std::string s;
    for (const auto& x : sent) s += (s.empty() ? "" : " ") + x.op;
    return s;
  }
  std::optional<Json> local(std::string_view key) { return store::read_local_state(store(), key).value(); }
  bool has_keyring() { return fs::exists(store::device_keyring_path(device.dir.path)); }
  Json params_of(std::string_view op) const {
    for (const auto& x : sent)
      if (x.op == op) return x.params;
    return nullptr;
  }
};

std::vector<std::string> member_names(const Json& o) {
  std::vector<std::string> names;
  for (auto it = o.begin(); it != o.end(); ++it) names.push_back(it.key());
  return names;
}

const std::string kCard(64, 'a');
const std::string kCard2 = std::string(62, '0') + "0F";

TEST(Ceremony, ParametersAreRefusedBeforeAnythingIsSent) {
  const std::string long_email = std::string(317, 'a') + "@b.c";  // 321 bytes
  const std::string long_password(1025, 'p');
  struct Case {
    const char* command;
    Json params;
    const char* code;
    bool keyring;  // the identity is loaded before this check
  } cases[] = {
      {"auth.signup", J(R"({"email":"a@b.c","full_name":"A","password":"pw"})"), "AUTH_CONFIRMATION_CODE_REQUIRED", false},
      {"auth.signup", J(R"({"email":"a@b\u0007.c","full_name":"A","password":"pw","confirmation_code":"1"})"),
       "AUTH_EMAIL_REQUIRED", false},
      {"auth.signup", Json::object({{"email", long_email}, {"full_name", "A"}, {"password", "pw"},
                                    {"confirmation_code", "1"}}), "AUTH_EMAIL_REQUIRED", false},
      {"auth.signup", J(R"({"email":"a@b.c","full_name":"   ","password":"pw","confirmation_code":"1"})"),
       "AUTH_FULL_NAME_REQUIRED", false},
      {"auth.signup", J(R"({"email":"a@b.c","full_name":"A","password":"p\tw","confirmation_code":"1"})"),
       "AUTH_PASSWORD_REQUIRED", false},
      {"auth.signup", Json::object({{"email", "a@b.c"}, {"full_name", "A"}, {"password", long_password},
                                    {"confirmation_code", "1"}}), "AUTH_PASSWORD_REQUIRED", false},
      {"auth.signup", J(R"({"email":"a@b.c","full_name":"A","password":"pw","confirmation_code":"1\u00852"})"),
       "AUTH_CONFIRMATION_CODE_REQUIRED", false},
      {"auth.login", J(R"({"email":5})"), "AUTH_EMAIL_REQUIRED", false},
      {"auth.login", nullptr, "AUTH_EMAIL_REQUIRED", false},
      {"auth.login", J(R"({"email":"a@b.c","password":""})"), "AUTH_PASSWORD_REQUIRED", true},
      {"auth.login", J(R"({"email":"a@b.c","password":null})"), "AUTH_PASSWORD_REQUIRED", true},
      {"auth.recover_complete", Json::object(), "AUTH_LETTER_RECOVERY_NOT_PENDING", true},
      {"auth.logout", Json::object(), "AUTH_CEREMONY_COMMAND_UNSUPPORTED", false},
  };
  for (const auto& c : cases) {
    ScriptedHost h;
    auto r = h.run(c.command, c.params.is_null() ? std::nullopt : std::optional<Json>(c.params));
    ASSERT_FALSE(r.ok()) << c.command << " " << write_ordered_json(c.params).value();
    EXPECT_EQ(r.error().text, c.code) << write_ordered_json(c.params).value();
    EXPECT_EQ(h.ops(), "") << c.code;
    EXPECT_EQ(h.has_keyring(), c.keyring) << c.code;
  }
}

// The recovery's phrase, password and cards are read after the key exchange:
// a refusal comes after the handshake and key exchange went out, and no
// "auth.recover_letter" is sent.
TEST(CeremonyConformance, RecoveryParametersAreRefusedAfterTheKeyExchange) {
  struct Case {
    Json params;
    const char* code;
  } cases[] = {
      {Json::object({{"phrase", "doze palavras aqui"}, {"password", "pw"}, {"cards", Json::array({kCard, kCard, kCard})}}),
       "AUTH_RECOVERY_CARDS_REQUIRED"},
      {Json::object({{"phrase", "doze palavras aqui"}, {"password", "pw"}, {"cards", Json::array()}}),
       "AUTH_RECOVERY_CARDS_REQUIRED"},
      {Json::object({{"phrase", "doze palavras aqui"}, {"password", "pw"}, {"cards", kCard}}),
       "AUTH_RECOVERY_CARDS_REQUIRED"},
      {Json::object({{"phrase", "doze palavras aqui"}, {"password", "pw"}}), "AUTH_RECOVERY_CARDS_REQUIRED"},
      {Json::object({{"phrase", "doze palavras aqui"}, {"password", "pw"}, {"cards", Json::array({std::string(62, 'a')})}}),
       "RECOVERY_CARD_INVALID"},
      {Json::object({{"phrase", "doze palavras aqui"}, {"password", "pw"}, {"cards", Json::array({kCard, 5})}}),
       "RECOVERY_CARD_INVALID"},
      // Eleven characters, more than twelve bytes.
      {Json::object({{"phrase", "ççççççççççç"}, {"password", "pw"}, {"cards", Json::array({kCard})}}),
       "RECOVERY_PHRASE_TOO_SHORT"},
      {Json::object({{"password", "pw"}, {"cards", Json::array({kCard})}}), "AUTH_PHRASE_REQUIRED"},
      {Json::object({{"phrase", "doze palavras aqui"}, {"cards", Json::array({kCard})}}), "AUTH_PASSWORD_REQUIRED"},
  };
  for (const auto& c : cases) {
    ScriptedHost h;
    auto r = h.run("auth.recover", c.params);
    ASSERT_FALSE(r.ok()) << write_ordered_json(c.params).value();
    EXPECT_EQ(r.error().text, c.code) << write_ordered_json(c.params).value();
    EXPECT_EQ(h.ops(), "auth.handshake auth.key_exchange") << c.code;
    EXPECT_EQ(h.heavy_runs, 0) << c.code;
    EXPECT_TRUE(h.has_keyring()) << c.code;
    EXPECT_FALSE(h.local("auth.letter-recovery")) << c.code;
    // The handshake's and key exchange's pushed frames still reach the page.
    EXPECT_EQ(h.deferred.size(), 2u) << c.code;
  }
}

TEST(Ceremony, MalformedAcceptancesEndTheCeremonyAfterTheHandshake) {
  ScriptedHost probe;
  const std::string k = base64url_encode(probe.service.public_key);
  std::string noncanonical = k;
  noncanonical.back() = noncanonical.back() == 'B' ? 'C' : 'B';  // the last character carries two spare bits
  std::string standard = k;
  standard[0] = '+';
  const std::string zero = base64url_encode(Bytes(32, 0));  // a low-order point
  struct Case {
    Json data;
    const char* code;  // nullptr: accepted
  } cases[] = {
      {Json::object({{"session_id", "s"}, {"ga_pub", k}}), "YIN_YANG_HANDSHAKE_RESPONSE_INVALID"},
      {Json::array({"s", k}), "YIN_YANG_HANDSHAKE_RESPONSE_INVALID"},
      {Json::array({"s", k, "o", "x"}), "YIN_YANG_HANDSHAKE_RESPONSE_INVALID"},
      {Json::object({{"session_id", 5}, {"ga_pub", k}, {"om_pub", "o"}}), "YIN_YANG_HANDSHAKE_RESPONSE_INVALID"},
      {Json("s"), "YIN_YANG_HANDSHAKE_RESPONSE_INVALID"},
      {nullptr, "YIN_YANG_HANDSHAKE_RESPONSE_INVALID"},
      {Json::object({{"session_id", "s"}, {"ga_pub", k}, {"om_pub", "  "}}), "YIN_YANG_HANDSHAKE_RESPONSE_INCOMPLETE"},
      {Json::object({{"session_id", " \t"}, {"ga_pub", k}, {"om_pub", "o"}}), "YIN_YANG_HANDSHAKE_RESPONSE_INCOMPLETE"},
      {Json::object({{"session_id", "s"}, {"ga_pub", noncanonical}, {"om_pub", "o"}}), "YIN_YANG_KEY_DECODE_FAILED"},
      {Json::object({{"session_id", "s"}, {"ga_pub", standard}, {"om_pub", "o"}}), "YIN_YANG_KEY_DECODE_FAILED"},
      {Json::object({{"session_id", "s"}, {"ga_pub", base64url_encode(Bytes(31, 7))}, {"om_pub", "o"}}),
       "YIN_YANG_KEY_LENGTH_INVALID"},
      {Json::object({{"session_id", "s"}, {"ga_pub", base64url_encode(Bytes(33, 7))}, {"om_pub", "o"}}),
       "YIN_YANG_KEY_LENGTH_INVALID"},
      {Json::object({{"session_id", "s"}, {"ga_pub", zero}, {"om_pub", "o"}}), "YIN_YANG_ENVELOPE_ENCRYPT_FAILED"},
      // Accepted forms.
      {Json::array({"s ", k, "o"}), nullptr},
      {Json::object({{"data", Json::object({{"om_pub", "o"}, {"ga_pub", k}, {"session_id", "s "}})}}), nullptr},
      {Json::object({{"session_id", "s "}, {"ga_pub", "  " + k + "=  "}, {"om_pub", "o"}, {"extra", 1}}), nullptr},
  };
  for (const auto& c : cases) {
    ScriptedHost h;
    Json data = c.data;
    h.answers["auth.handshake"] = [data](const Json&) { return answered("auth.handshake", data); };
    auto r = h.run("auth.login", J(R"({"email":"a@b.c"})"));
    const std::string what = write_ordered_json(c.data).value();
    if (c.code) {
      ASSERT_FALSE(r.ok()) << what;
      EXPECT_EQ(r.error().text, c.code) << what;
      EXPECT_EQ(h.ops(), "auth.handshake") << what;
    } else {
      ASSERT_TRUE(r.ok()) << what << " " << r.error().text;
      EXPECT_EQ(h.ops(), "auth.handshake auth.key_exchange auth.authenticate") << what;
      // The session id travels as received.
      EXPECT_EQ(h.params_of("auth.key_exchange")["session_id"], "s ");
      EXPECT_EQ(h.params_of("auth.authenticate")["session_id"], "s ");
    }
  }
}

TEST(Ceremony, SignUpSendsThreeSignedRecordsAndKeepsTheSubject) {
  ScriptedHost h;
  auto r = h.run("auth.signup", J(R"({"email":"  a@b.c ","full_name":" Ana  Lima ","password":"  pass word  ",)"
                                  R"("confirmation_code":" 123456 ","password_confirmation":"x"})"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(h.ops(), "auth.handshake auth.key_exchange auth.register");
  EXPECT_EQ(r->source, "yin_yang_ceremony");
  EXPECT_FALSE(r->error);
  EXPECT_FALSE(r->response);
  EXPECT_EQ(r->data, J(R"({"identity_id":"id-1","user_id":"u-1","session_id":"s-1"})"));
  EXPECT_EQ(r->frames.size(), 6u);  // every frame of the three exchanges, in order
  EXPECT_EQ(r->frames[5]["pushed_by"], "auth.register");

  const Json hello = h.params_of("auth.handshake");
  const Json exchange = h.params_of("auth.key_exchange");
  const Json reg = h.params_of("auth.register");
  using V = std::vector<std::string>;
  EXPECT_EQ(member_names(hello), (V{"device_id", "nonce", "ps_pub", "si_pub", "signature", "timestamp", "type", "version"}));
  EXPECT_EQ(member_names(exchange),
            (V{"action", "device_id", "encrypted_ps_pri", "nonce", "ps_pub", "session_id", "signature", "timestamp"}));
  EXPECT_EQ(member_names(reg), (V{"confirmation_code", "device_id", "device_public_key", "email", "full_name", "nonce",
                                  "password", "session_id", "timestamp", "user_public_key"}));
  EXPECT_EQ(hello["type"], "yin_yang_handshake");
  EXPECT_EQ(hello["version"], "4.0");
  EXPECT_EQ(exchange["action"], "key_exchange");
  EXPECT_EQ(exchange["session_id"], "ses-1");
  EXPECT_EQ(reg["session_id"], "ses-1");
  EXPECT_EQ(reg["email"], "a@b.c");
  EXPECT_EQ(reg["full_name"], "Ana  Lima");
  EXPECT_EQ(reg["password"], "  pass word  ");
  EXPECT_EQ(reg["confirmation_code"], "123456");
  EXPECT_EQ(reg["device_public_key"], hello["si_pub"]);
  EXPECT_EQ(reg["user_public_key"], hello["ps_pub"]);
  // Fresh readings and nonces for every record.
  EXPECT_LT(hello["timestamp"].get<std::int64_t>(), exchange["timestamp"].get<std::int64_t>());
  EXPECT_LT(exchange["timestamp"].get<std::int64_t>(), reg["timestamp"].get<std::int64_t>());
  std::set<std::string> nonces;
  for (const Json* rec : {&hello, &exchange, &reg}) {
    const std::string n = (*rec)["nonce"];
    EXPECT_EQ(n.size(), 22u);
    nonces.insert(n);
  }
  EXPECT_EQ(nonces.size(), 3u);
  EXPECT_EQ(exchange["encrypted_ps_pri"]["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(exchange["encrypted_ps_pri"]["ciphertext"].get<std::string>().size(), 64u);
  for (const Json* rec : {&hello, &exchange}) {
    const std::string sig = (*rec)["signature"];
    EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sig.size(), 128u);
  }
  EXPECT_EQ(h.local("auth.subject"), J(R"({"email":"a@b.c","identity_id":"id-1"})"));
  EXPECT_TRUE(h.deferred.empty());
}

TEST(Ceremony, LoginPathsAndTheirAnswers) {
  {  // Without a password member: the device key signs in.
    ScriptedHost h;
    auto r = h.run("auth.login", J(R"({"email":" a@b.c "})"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(h.ops(), "auth.handshake auth.key_exchange auth.authenticate");
    const Json a = h.params_of("auth.authenticate");
    EXPECT_EQ(member_names(a), (std::vector<std::string>{"device_id", "device_public_key", "device_signature", "email",
                                                         "nonce", "session_id", "timestamp"}));
    EXPECT_EQ(a["email"], "a@b.c");
    EXPECT_EQ(h.local("auth.subject"), J(R"({"email":"a@b.c","identity_id":"id-1"})"));
  }
  {  // The device is not on the account: the page asks for the password.
    ScriptedHost h;
    h.answers["auth.authenticate"] = [](const Json&) { return answered("auth.authenticate", nullptr, "UNAUTHORIZED"); };
    auto r = h.run("auth.login", J(R"({"email":"a@b.c"})"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->error, "AUTH_PASSWORD_REQUIRED");
    EXPECT_EQ(r->source, "yin_yang_ceremony");
    EXPECT_EQ(r->frames.size(), 6u);
    EXPECT_FALSE(h.local("auth.subject"));
  }
  {  // With a password: one exchange, no handshake, codes unchanged.
    ScriptedHost h;
    h.answers["auth.login_password"] = [](const Json&) {
      return answered("auth.login_password", nullptr, "UNAUTHORIZED");
    };
    auto r = h.run("auth.login", J(R"({"email":"a@b.c","password":" pw "})"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(h.ops(), "auth.login_password");
    EXPECT_EQ(r->error, "UNAUTHORIZED");
    const Json p = h.params_of("auth.login_password");
    EXPECT_EQ(member_names(p), (std::vector<std::string>{"device_id", "device_public_key", "email", "password"}));
    EXPECT_EQ(p["password"], " pw ");
    EXPECT_FALSE(h.local("auth.subject"));
  }
  {  // An answer without identity_id undoes the sign-in.
    ScriptedHost h;
    h.answers["auth.login_password"] = [](const Json&) { return answered("auth.login_password", J(R"({"x":1})")); };
    auto r = h.run("auth.login", J(R"({"email":"a@b.c","password":"pw"})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "AUTH_SESSION_SUBJECT_MISSING");
    EXPECT_EQ(h.purged, std::vector<std::string>{"AUTH_SESSION_SUBJECT_MISSING"});
    EXPECT_TRUE(h.deferred.empty());  // they belonged to the purged identity
  }
}

TEST(Ceremony, ErrorsOfTheYinYangExchanges) {
  {  // A handshake answered with an error: one exchange, its frames go with the outcome.
    ScriptedHost h;
    h.answers["auth.handshake"] = [](const Json&) { return answered("auth.handshake", nullptr, "TOO_MANY_REQUESTS"); };
    auto r = h.run("auth.signup", J(R"({"email":"a@b.c","full_name":"A","password":"pw","confirmation_code":"1"})"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->error, "TOO_MANY_REQUESTS");
    EXPECT_TRUE(r->data.is_null());
    EXPECT_EQ(r->frames.size(), 2u);
    EXPECT_EQ(h.ops(), "auth.handshake");
  }
  {  // A key exchange that fails: the ceremony's own error; the handshake's pushed frame is kept for the page.
    ScriptedHost h;
    h.answers["auth.key_exchange"] = [](const Json&) -> Result<RemoteOutcome> { return fail("STREAM_TRANSPORT_FAILED"); };
    auto r = h.run("auth.login", J(R"({"email":"a@b.c"})"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "STREAM_TRANSPORT_FAILED");
    ASSERT_EQ(h.deferred.size(), 1u);
    EXPECT_EQ(h.deferred[0]["pushed_by"], "auth.handshake");
  }
  {  // The key exchange answered with an error: an outcome, nothing final is sent.
    ScriptedHost h;
    h.answers["auth.key_exchange"] = [](const Json&) { return answered("auth.key_exchange", nullptr, "UNAUTHORIZED"); };
    auto r = h.run("auth.login", J(R"({"email":"a@b.c"})"));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->error, "UNAUTHORIZED");  // replaced only for "auth.authenticate"
    EXPECT_EQ(h.ops(), "auth.handshake auth.key_exchange");
  }
}

Json recover_params(Json cards) {
  return Json::object({{"phrase", "doze palavras aqui"}, {"password", "Nova senha 1"}, {"cards", std::move(cards)}});
}

TEST(Ceremony, LetterRecoveryKeepsThePendingRecovery) {
  ScriptedHost h;
  auto r = h.run("auth.recover", recover_params(Json::array({kCard, kCard2})));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(h.ops(), "auth.handshake auth.key_exchange auth.recover_letter");
  EXPECT_EQ(h.heavy_runs, 1);
  EXPECT_EQ(r->data, J(R"({"effective_at":"2026-12-19T00:00:00Z","scheduled":true})"));
  EXPECT_EQ(r->frames.size(), 6u);
  EXPECT_EQ(h.local("auth.letter-recovery"), J(R"({"effective_at":"2026-12-19T00:00:00Z","recovery_id":"rec-1"})"));
  EXPECT_FALSE(h.local("auth.subject"));
  const Json p = h.params_of("auth.recover_letter");
  EXPECT_EQ(member_names(p), (std::vector<std::string>{"device_id", "device_public_key", "nonce", "password", "readings",
                                                       "session_id", "timestamp", "user_public_key"}));
  EXPECT_EQ(p["password"], "Nova senha 1");
  EXPECT_EQ(p["session_id"], "ses-1");
  ASSERT_EQ(p["readings"].size(), 2u);
  EXPECT_NE(p["readings"][0]["card_fingerprint"], p["readings"][1]["card_fingerprint"]);
  for (const auto& reading : p["readings"]) {
    EXPECT_EQ(reading["public_key"].get<std::string>().size(), 5184u);
    EXPECT_EQ(reading["signature"].get<std::string>().size(), 9254u);
  }
}

TEST(Ceremony, LetterRecoveryAnswers) {
  struct Case {
    Json data;
    std::optional<std::string> error;
    const char* code;       // the ceremony's own error, or nullptr
    Json answer;            // the outcome's data when it has no error
    Json pending;           // what local state holds afterwards
  } cases[] = {
      {J(R"({"recovery_id":"r1"})"), std::nullopt, nullptr, J(R"({"effective_at":"","scheduled":true})"),
       J(R"({"effective_at":"","recovery_id":"r1"})")},
      {J(R"({"recovery_id":"r1","effective_at":7})"), std::nullopt, nullptr, J(R"({"effective_at":"","scheduled":true})"),
       J(R"({"effective_at":"","recovery_id":"r1"})")},
      {J(R"({"recovery_id":""})"), std::nullopt, "AUTH_LETTER_RECOVERY_ID_MISSING", nullptr, nullptr},
      {J(R"([1])"), std::nullopt, "AUTH_LETTER_RECOVERY_ID_MISSING", nullptr, nullptr},
      {nullptr, std::string("RECOVERY_LETTER_LOCKED"), nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ScriptedHost h;
    Json data = c.data;
    auto error = c.error;
    h.answers["auth.recover_letter"] = [data, error](const Json&) { return answered("auth.recover_letter", data, error); };
    auto r = h.run("auth.recover", recover_params(Json::array({kCard})));
    const std::string what = write_ordered_json(c.data).value();
    if (c.code) {
      ASSERT_FALSE(r.ok()) << what;
      EXPECT_EQ(r.error().text, c.code);
      EXPECT_EQ(h.deferred.size(), 3u) << what;  // the pushed frame of each exchange
    } else {
      ASSERT_TRUE(r.ok()) << what << r.error().text;
      EXPECT_EQ(r->error, c.error);
      if (!c.error) {
        EXPECT_EQ(r->data, c.answer);
      }
    }
    auto pending = h.local("auth.letter-recovery");
    EXPECT_EQ(pending ? *pending : Json(nullptr), c.pending) << what;
  }
}

TEST(Ceremony, RecoveryCompletion) {
  struct Case {
    const char* stored_id;
    std::optional<std::string> error;
    const char* ops;
    std::optional<std::string> answer_error;  // of the outcome; "!" + code for the ceremony's own
    bool pending_kept;
  } cases[] = {
      {"rec-1", std::nullopt, "auth.handshake auth.key_exchange auth.recover_letter_complete", std::nullopt, false},
      {"rec-1", "RECOVERY_CLOSED", "auth.handshake auth.key_exchange auth.recover_letter_complete", "RECOVERY_CLOSED",
       false},
      {"rec-1", "RECOVERY_NOT_DUE", "auth.handshake auth.key_exchange auth.recover_letter_complete", "RECOVERY_NOT_DUE",
       true},
      {"   ", std::nullopt, "auth.handshake auth.key_exchange", "!AUTH_LETTER_RECOVERY_NOT_PENDING", true},
  };
  for (const auto& c : cases) {
    ScriptedHost h;
    ASSERT_TRUE(store::store_local_state(h.store(), "auth.letter-recovery",
                                         Json::object({{"effective_at", ""}, {"recovery_id", c.stored_id}})).ok());
    if (c.error) {
      auto error = c.error;
      h.answers["auth.recover_letter_complete"] = [error](const Json&) {
        return answered("auth.recover_letter_complete", nullptr, error);
      };
    }
    auto r = h.run("auth.recover_complete", J(R"({"email":"ignored@b.c"})"));
    EXPECT_EQ(h.ops(), c.ops);
    if (c.answer_error && (*c.answer_error)[0] == '!') {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.answer_error->substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->error, c.answer_error);
    }
    EXPECT_EQ(h.local("auth.letter-recovery").has_value(), c.pending_kept) << c.stored_id;
    if (!c.error && c.pending_kept == false) {
      EXPECT_EQ(h.local("auth.subject"), J(R"({"email":"","identity_id":"id-1"})"));
      const Json p = h.params_of("auth.recover_letter_complete");
      EXPECT_EQ(member_names(p), (std::vector<std::string>{"device_id", "device_public_key", "device_signature", "nonce",
                                                           "recovery_id", "session_id", "timestamp", "user_public_key"}));
      EXPECT_EQ(p["recovery_id"], "rec-1");
      // The signature covers the completion message of these very values.
      const std::string m = ceremony::completion_message("rec-1", p["device_id"].get<std::string>(), "ses-1",
                                                         p["nonce"].get<std::string>(), p["timestamp"].get<std::int64_t>());
      auto key = base64url_decode(p["device_public_key"].get<std::string>()).value();
      auto sig = hex_decode(p["device_signature"].get<std::string>()).value();
      EXPECT_TRUE(crypto::ed25519_verify(key, as_bytes(m), sig));
    } else {
      EXPECT_FALSE(h.local("auth.subject"));
    }
  }
}

TEST(Ceremony, MessagesOfTheSignedTexts) {
  EXPECT_EQ(ceremony::authentication_message("x", "d", "s", "n", 42), "x:d:s:n:42");
  EXPECT_EQ(ceremony::completion_message("r1", "d", "s", "n", 7), "quorvel.letter-recovery-completion.v1|r1|d|s|n|7");
}

}  // namespace
}  // namespace quorvel::intents
