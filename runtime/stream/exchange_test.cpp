// The stream command path, the session rules, the remote exchange and the
// two-phase logout against an in-process scripted service.
#include "runtime/stream/exchange.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/stream/emission.hpp"
#include "runtime/stream/keeper.hpp"
#include "runtime/stream/testing/stream_testing.hpp"
#include "runtime/transport/testing/fake_transport.hpp"
#include "runtime/transport/testing/run.hpp"
#include "common/testing/test_net.hpp"

namespace quorvel::stream {
namespace {

using vospex::IntentRequestFrame;
using vospex::testing::run;

// Dereferences the parse result without a check, so it is for literals known to be valid JSON.
Json J(const char* t) { return *parse_json(t); }

// The two size pairs sit on either side of a limit. "auth." is 5 bytes, so 155 more make a
// 160-byte name that passes, and 156 make 161, which is refused. An object {"p":"..."} costs 8
// bytes around its string, so 262'144 - 8 characters give exactly 262'144 bytes of JSON and pass,
// while one more is too large. The alarm rows each break one field of the valid row, which shows
// which code belongs to which rule. An absent alarm payload passes.
TEST(StreamCommand, Gate) {
  struct Case {
    std::string command;
    std::optional<Json> payload;
    const char* code;  // nullptr: passes
  } cases[] = {
      {"get:device/sync", std::nullopt, nullptr},
      {"local:nothing", std::nullopt, "STREAM_COMMAND_NOT_ALLOWED"},
      {"local:bad byte", std::nullopt, "STREAM_COMMAND_NOT_ALLOWED"},
      {"auth." + std::string(155, 'a'), std::nullopt, nullptr},
      // The registry matches nothing longer than 160 bytes, so the route test refuses first.
      {"auth." + std::string(156, 'a'), std::nullopt, "STREAM_COMMAND_NOT_ALLOWED"},
      {"get:device/sync", J("[]"), "STREAM_PAYLOAD_OBJECT_REQUIRED"},
      {"get:device/sync", Json::object({{"p", std::string(262'144 - 8, 'x')}}), nullptr},
      {"get:device/sync", Json::object({{"p", std::string(262'144 - 7, 'x')}}), "STREAM_PAYLOAD_TOO_LARGE"},
      {"put:alarm/response", std::nullopt, nullptr},
      {"put:alarm/response", J(R"({"action_id":" a1","request_id":"a1","section":"si","source":"action_alarm","ts":0})"),
       "ALARM_RESPONSE_ACTION_ID_INVALID"},
      {"put:alarm/response", J(R"({"action_id":"a1","request_id":"a2","section":"si","source":"action_alarm","ts":0})"),
       "ALARM_RESPONSE_REQUEST_ID_MISMATCH"},
      {"put:alarm/response", J(R"({"action_id":"a1","request_id":"a1","section":"SI","source":"action_alarm","ts":0})"),
       "ALARM_RESPONSE_SECTION_INVALID"},
      {"put:alarm/response", J(R"({"action_id":"a1","request_id":"a1","section":"si","source":"web","ts":0})"),
       "ALARM_RESPONSE_SOURCE_INVALID"},
      {"put:alarm/response", J(R"({"action_id":"a1","request_id":"a1","section":"si","source":"action_alarm","ts":0})"), nullptr},
      {"put:alarm/response", J(R"({"action_id":"a1","request_id":"a1","section":"si","source":"action_alarm","ts":1.5})"),
       "ALARM_RESPONSE_TIMESTAMP_INVALID"},
      {"put:alarm/response", J(R"({"action_id":"a1","request_id":"a1","section":"si","source":"action_alarm","ts":-1})"),
       "ALARM_RESPONSE_TIMESTAMP_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = check_stream_command(c.command, c.payload);
    // A passing result and a null code both become "ok", so one comparison covers acceptance and
    // the exact refusal code. The command is printed because several rows expect the same code.
    EXPECT_EQ(r.ok() ? "ok" : r.error().text, c.code ? c.code : "ok") << c.command;
  }
}

// Fills all four session fields. The second dot-separated segment of the default token is its
// expiry, 4102444800, and the keeper tests compute their clock from that number.
StreamSession session_of(const char* sid, const char* token = "v1.4102444800.sig") {
  StreamSession s;
  s.session_id = SecretString(sid);
  s.device_id = SecretString("dev-1");
  s.restore_token = SecretString(token);
  s.crypto_session = SecretString("cs-1");
  return s;
}

TEST(StreamCommand, RequestFrame) {
  auto s = session_of("s1");
  auto plain = build_intent_request("get:device/sync", std::nullopt, std::nullopt, s, 42);
  // An absent payload is sent as an empty object, not as null.
  EXPECT_EQ(plain.payload, Json::object());
  EXPECT_EQ(plain.meta->request_id, plain.id);
  EXPECT_EQ(plain.meta->request_ts, 42);
  EXPECT_EQ(plain.ts, 42);
  // The restore token is left out of ordinary commands; the session.restore frame below is the one
  // that carries it.
  EXPECT_FALSE(plain.meta->restore_token);
  EXPECT_FALSE(plain.meta->ttl_ms);
  EXPECT_EQ(plain.meta->session_id, "s1");
  auto restore = build_intent_request("session.restore", J(R"({"ttl_ms":-5})"), std::nullopt, s, 1);
  EXPECT_EQ(restore.meta->restore_token, "v1.4102444800.sig");
  // The ttl is copied from the payload as given; a negative value is neither clamped nor dropped.
  EXPECT_EQ(restore.meta->ttl_ms, -5);
  // With an outbox context the request id comes from the queued row, here "r1", and no longer
  // equals the generated frame id as it did in the plain case.
  auto queued = build_intent_request("put:metric/client", std::nullopt, OutboxContext{"o1", "r1", false}, s, 1);
  EXPECT_EQ(queued.meta->outbox_id, "o1");
  EXPECT_EQ(queued.meta->request_id, "r1");
  EXPECT_FALSE(queued.meta->optimistic);
  auto optimistic = build_intent_request("put:metric/client", std::nullopt, OutboxContext{"o1", "r1", true}, s, 1);
  EXPECT_EQ(optimistic.meta->optimistic, true);
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto f = build_intent_request("get:device/sync", std::nullopt, std::nullopt, s, 1);
    ids.insert(f.id);
    ids.insert(*f.meta->trace_id);
  }
  // Each of the 50 frames adds a frame id and a trace id to one set, so 100 entries also prove
  // that no frame id equals any trace id.
  EXPECT_EQ(ids.size(), 100u);
}

// The second argument of take_session_from_answer selects the form: false for an answer to a
// restore, true for an answer that issues a session. Only the issuing form takes "id" in place of
// "session_id". Either form looks through one wrapper, "data" or "session", but not through both
// nested. A leading space or a control character in the id refuses the session in both forms.
TEST(StreamSessionRules, TakeSessionFromAnswer) {
  // Kept without its outer braces so that the same four fields can be placed at the top level or
  // inside a wrapper; obj adds the outer pair.
  const char* four = R"("session_id":"s1","device_id":"d1","restore_token":"r.1","crypto_session":"c1")";
  auto obj = [&](std::string inner) { return *parse_json("{" + inner + "}"); };
  struct Case {
    Json value;
    bool restore_form, issuing_form;
  } cases[] = {
      {obj(four), true, true},
      {obj(R"("id":"s1","device_id":"d1","restore_token":"r.1","crypto_session":"c1")"), false, true},
      {obj(std::string(R"("data":{)") + four + "}"), true, true},
      {obj(std::string(R"("session":{)") + four + "}"), true, true},
      {obj(std::string(R"("data":{"session":{)") + four + "}}"), false, false},
      {obj(R"("session_id":" s1","device_id":"d1","restore_token":"r.1","crypto_session":"c1")"), false, false},
      {obj(R"("session_id":"s\u0001","device_id":"d1","restore_token":"r.1","crypto_session":"c1")"), false, false},
      {J("[]"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take_session_from_answer(c.value, false).ok(), c.restore_form) << *write_canonical_json(c.value);
    EXPECT_EQ(take_session_from_answer(c.value, true).ok(), c.issuing_form) << *write_canonical_json(c.value);
  }
  EXPECT_EQ(take_session_from_answer(J("{}"), true).error().text, "STREAM_SESSION_INCOMPLETE");
}

// The expiry is the second dot-separated segment, read as a positive signed 64-bit number. A third
// segment is not needed and a leading plus is taken, so "a.+100" gives 100. Zero, negative, empty,
// or space-broken segments give no expiry, and so does 9223372036854775808, one above the largest
// value, instead of wrapping round.
TEST(StreamSessionRules, Expiry) {
  struct Case {
    const char* token;
    std::optional<std::int64_t> expiry;
  } cases[] = {{"a.100.c", 100},  {"a.+100", 100},   {"a.0.c", std::nullopt}, {"a.-5.c", std::nullopt},
               {"a", std::nullopt}, {"a..c", std::nullopt}, {"a.1 0", std::nullopt}, {"a.+", std::nullopt},
               {"a.9223372036854775807", 9223372036854775807LL}, {"a.9223372036854775808", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(restore_token_expiry(c.token), c.expiry) << c.token;
  StreamClient client(nullptr);
  client.session = session_of("s1", "x.1234.y");
  EXPECT_EQ(session_expiry(client), 1234);
  // Blocking alone hides the expiry: the session and its token are still in place, yet no expiry
  // is reported.
  client.session_blocked = true;
  EXPECT_EQ(session_expiry(client), std::nullopt);
}

TEST(StreamSessionRules, CommandNameAndAnswers) {
  EXPECT_TRUE(intent_command_name(J(R"({"intent":"auth.logout"})"), "auth.logout"));
  // A missing command is accepted, but one that is present has to match as well, and null does not
  // count as missing. The next line shows that a matching command cannot make up for a different
  // intent.
  EXPECT_FALSE(intent_command_name(J(R"({"intent":"auth.logout","command":null})"), "auth.logout"));
  EXPECT_FALSE(intent_command_name(J(R"({"intent":"x","command":"auth.logout"})"), "auth.logout"));
  EXPECT_FALSE(intent_command_name(J("[]"), "auth.logout"));
  EXPECT_TRUE(is_unauthorized_answer(J(R"({"ok":false,"error":{"code":"UNAUTHORIZED"}})")));
  // The error code is not enough; the answer must also carry "ok":false.
  EXPECT_FALSE(is_unauthorized_answer(J(R"({"error":{"code":"UNAUTHORIZED"}})")));
  EXPECT_TRUE(is_logout_operation("auth.logout.all"));
  // The logout test does not take every name that merely starts with "auth.logout".
  EXPECT_FALSE(is_logout_operation("auth.logoutx"));
}

// A scripted service behind the in-process realtime transport.
struct Service {
  using Handler = std::function<std::vector<std::string>(const IntentRequestFrame&)>;
  // Shared with the client it is attached to, so a test can still set send_error on it after the
  // fixture is built.
  std::shared_ptr<vospex::testing::FakeTransport> transport = std::make_shared<vospex::testing::FakeTransport>();
  // Holds the frames in the order they were sent, including restores and refreshes that the
  // exchange adds by itself. Tests use its size to prove that nothing more went out.
  std::vector<IntentRequestFrame> seen;
  // Returns the texts to deliver for one frame. An empty list means the request gets no answer.
  Handler handler;
};

// Echoes the frame's id and intent so that the answer can be matched to its request. The rest is
// pasted in raw after a comma, so it must be one or more complete JSON members without outer
// braces.
std::string reply(const IntentRequestFrame& f, const std::string& rest) {
  return R"({"type":"intent.response","id":")" + f.id + R"(","ts":1,"intent":")" + f.intent + R"(","command":")" +
         f.intent + "\"," + rest + "}";
}
// A new session "s2" for the same device as session_of. It is a bare member, meant to follow other
// members in reply. The answer's data holds the session under a single "session" wrapper.
const char* kSessionData = R"("data":{"session":{"session_id":"s2","device_id":"dev-1","restore_token":"v1.4102444800.z","crypto_session":"cs-2"}})";

// Joins a core to the scripted service. A sent frame is recorded, passed to the handler, and the
// handler's texts are fed straight back as inbound messages, all inside the send itself, so no
// real network or waiting is involved. The callback captures this, so a fixture must stay where it
// was built.
struct ExchangeFixture : testing::CoreFixture {
  Service service;
  boost::asio::io_context io;
  ExchangeFixture() : testing::CoreFixture(*vospex::TransportClient::create(vospex::builtin_stream_endpoint())) {
    core->client().transport()->attach_transport(service.transport);
    service.transport->on_datagram = [this](const IntentRequestFrame& f) {
      // Recorded before the handler runs, so a frame counts as sent even when the handler gives no
      // answer.
      service.seen.push_back(f);
      for (const auto& text : service.handler(f)) core->client().transport()->handle_inbound_text(text);
    };
    // The default script repeats the requested session id in its restore answer, because a restore
    // that names another session is treated as unconfirmed and purges the identity. Other commands
    // get {"v":1}.
    service.handler = [](const IntentRequestFrame& f) {
      if (f.intent == "session.restore")
        return std::vector<std::string>{reply(f, R"("ok":true,"authoritative":true,"data":{"restored":true,"session_id":")" +
                                                     f.meta->session_id.value_or("") + "\"}")};
      return std::vector<std::string>{reply(f, R"("ok":true,"authoritative":true,"data":{"v":1})")};
    };
  }
  // Sets the session under its lock but leaves session_confirmed alone, so the next ordinary
  // command has to restore first. Tests that want to skip the restore set the flag themselves.
  void load(const char* sid = "s1") {
    auto g = core->client().session_lock.lock();
    core->client().session = session_of(sid);
  }
  // Without an explicit epoch the current one is read at the time of the call. Passing an earlier
  // one plays a caller that started before the identity changed.
  Result<RemoteOutcome> exchange(const std::string& command, std::optional<Json> payload = std::nullopt,
                                 std::optional<std::uint64_t> epoch = std::nullopt) {
    return run(io, exchange_remote_command(*core, command, std::move(payload), epoch.value_or(core->epoch())));
  }
  std::vector<std::string> intents() const {
    std::vector<std::string> out;
    for (const auto& f : service.seen) out.push_back(f.intent);
    return out;
  }
};

using Intents = std::vector<std::string>;

// A loaded session is unconfirmed, so the first command is preceded by session.restore. The
// confirmation then holds, and the second command goes out alone: three frames for two commands.
TEST(Exchange, LoadedSessionIsRestoredOnceBeforeTheFirstCommand) {
  ExchangeFixture f;
  f.load();
  auto r = f.exchange("get:device/sync");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->data, J(R"({"v":1})"));
  EXPECT_EQ(r->source, "stream_vospex");
  ASSERT_TRUE(f.exchange("get:device/sync").ok());
  EXPECT_EQ(f.intents(), (Intents{"session.restore", "get:device/sync", "get:device/sync"}));
  EXPECT_EQ(f.service.seen[1].meta->session_id, "s1");
  EXPECT_FALSE(f.service.seen[1].meta->restore_token);
}

// The restore answer is successful and authoritative but names session "other" instead of "s1".
// That mismatch blocks the session, clears unrelated local state, moves the epoch by one, and
// stops the command before it is sent.
TEST(Exchange, UnconfirmedRestorePurgesTheIdentity) {
  ExchangeFixture f;
  f.load();
  // An unrelated row, there to prove that the purge covers local state beyond the session's own
  // key.
  ASSERT_TRUE(store::store_local_state(*f.store, "other.value", Json(1)).ok());
  f.service.handler = [](const IntentRequestFrame& fr) {
    return std::vector<std::string>{reply(fr, R"("ok":true,"authoritative":true,"data":{"restored":true,"session_id":"other"})")};
  };
  const auto epoch = f.core->epoch();
  auto r = f.exchange("get:device/sync");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "STREAM_SESSION_RESTORE_CONFIRMATION_INVALID");
  EXPECT_TRUE(f.core->session_blocked());
  EXPECT_FALSE(f.core->client().session_confirmed);
  EXPECT_EQ(f.core->epoch(), epoch + 1);
  EXPECT_EQ(f.count_prefix("other.value"), 0u);
  EXPECT_EQ(f.intents(), (Intents{"session.restore"}));
}

// The recovery has two stages. The first UNAUTHORIZED leads to another restore and a resend; the
// second leads to auth.refresh and a last send under the session it issued. The counter refuses
// the first two gets, so the third returns {"v":3}.
TEST(Exchange, UnauthorizedTwiceGivesOneRefreshThenOneMoreSend) {
  ExchangeFixture f;
  f.load();
  int gets = 0;
  f.service.handler = [&](const IntentRequestFrame& fr) {
    if (fr.intent == "session.restore")
      return std::vector<std::string>{reply(fr, R"("ok":true,"authoritative":true,"data":{"restored":true,"session_id":")" +
                                                    fr.meta->session_id.value_or("") + "\"}")};
    if (fr.intent == "auth.refresh") return std::vector<std::string>{reply(fr, std::string(R"("ok":true,"authoritative":true,)") + kSessionData)};
    if (++gets <= 2) return std::vector<std::string>{reply(fr, R"("ok":false,"error":{"code":"UNAUTHORIZED","message":"no"})")};
    return std::vector<std::string>{reply(fr, R"("ok":true,"authoritative":true,"data":{"v":3})")};
  };
  auto r = f.exchange("get:device/sync");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->data, J(R"({"v":3})"));
  EXPECT_EQ(f.intents(), (Intents{"session.restore", "get:device/sync", "session.restore", "get:device/sync",
                                  "auth.refresh", "get:device/sync"}));
  EXPECT_EQ(f.service.seen.back().meta->session_id, "s2");  // the refreshed session
  // The refreshed session is also written to the store, not only held in memory.
  EXPECT_EQ(f.count_prefix(std::string(kSessionKey)), 1u);
}

// A blocked session refuses ordinary commands locally. auth.refresh is refused too, although it is
// an auth command, while a password login may go out, and its frame carries no session id. The
// login's answer then lifts the block.
TEST(Exchange, BlockedSessionPassesOnlyAuthenticationWithoutSessionFields) {
  ExchangeFixture f;
  f.load();
  ASSERT_TRUE(invalidate_stream_session(f.core->client()).ok());
  EXPECT_EQ(f.exchange("get:device/sync").error().text, "STREAM_SESSION_BLOCKED");
  EXPECT_EQ(f.exchange("auth.refresh").error().text, "STREAM_SESSION_BLOCKED");
  EXPECT_TRUE(f.service.seen.empty());
  f.service.handler = [](const IntentRequestFrame& fr) {
    return std::vector<std::string>{reply(fr, std::string(R"("ok":true,"authoritative":true,)") + kSessionData)};
  };
  // Taken before the login so that the last check can present it as an out-of-date epoch.
  const auto epoch = f.core->epoch();
  auto r = f.exchange("auth.login_password", J(R"({"email":"a@b"})"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_FALSE(f.service.seen.at(0).meta->session_id);
  // The issued session is live, persisted, and moves the epoch.
  EXPECT_FALSE(f.core->session_blocked());
  EXPECT_TRUE(f.core->client().session_confirmed);
  EXPECT_EQ(f.core->epoch(), epoch + 1);
  auto stored = store::read_local_state(*f.store, kSessionKey);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((**stored)["session_id"], "s2");
  // The session is live again, but the caller's epoch is from before the login. The command is
  // refused instead of running under an identity its caller did not start with.
  EXPECT_EQ(f.exchange("get:device/sync", std::nullopt, epoch).error().text, "STREAM_SESSION_INVALIDATED");
}

// A non-authoritative success is reported as AUTH_RESPONSE_NOT_AUTHORITATIVE for both auth
// commands, but the consequences differ: auth.handshake leaves the session usable, while
// auth.authenticate purges it.
TEST(Exchange, AuthorityAndRejection) {
  ExchangeFixture f;
  f.load();
  f.service.handler = [](const IntentRequestFrame& fr) {
    if (fr.intent == "get:device/sync")
      return std::vector<std::string>{reply(fr, R"("ok":false,"authoritative":true,"error":{"code":"SYNC_DENIED","message":"x"})")};
    return std::vector<std::string>{reply(fr, R"("ok":true,"authoritative":false,"data":{})")};
  };
  auto handshake = f.exchange("auth.handshake");
  ASSERT_TRUE(handshake.ok());
  EXPECT_EQ(handshake->error, "AUTH_RESPONSE_NOT_AUTHORITATIVE");
  EXPECT_FALSE(f.core->session_blocked());
  auto authenticate = f.exchange("auth.authenticate");
  ASSERT_TRUE(authenticate.ok());
  EXPECT_EQ(authenticate->error, "AUTH_RESPONSE_NOT_AUTHORITATIVE");
  EXPECT_TRUE(f.core->session_blocked());  // purged

  // A second fixture is needed because the first one's session is now blocked and would refuse the
  // get locally.
  ExchangeFixture g;
  g.load();
  g.service.handler = f.service.handler;
  // The shared handler would answer a restore with empty, non-authoritative data, which confirms
  // no session. Marking the session confirmed lets the get go out directly.
  g.core->client().session_confirmed = true;
  auto rejected = g.exchange("get:device/sync");
  // The Result is ok because the exchange ran to an answer; the service's refusal is in the
  // outcome's error field. Callers have to look at both. The data is null, and the response frame
  // is still handed on.
  ASSERT_TRUE(rejected.ok());
  EXPECT_EQ(rejected->error, "SYNC_DENIED");
  EXPECT_TRUE(rejected->data.is_null());
  ASSERT_EQ(rejected->frames.size(), 1u);
  EXPECT_EQ(rejected->frames[0]["type"], "intent.response");
}

// Makes all three purge steps fail at once. A failing step must not stop the ones after it: each
// failure is appended to the original reason, in order, and separated by "; ". The session still
// ends up blocked and the epoch still moves from 0 to 1.
TEST(Exchange, ThePurgeTextNamesEveryFailedStep) {
  testing::CoreFixture f;
  struct FailingPurge : OutboxHooks {
    Result<void> purge_on_logout(store::Connection&, const SecretBytes&) override { return fail("PURGE_BROKE"); }
  };
  f.core->outbox = std::make_shared<FailingPurge>();
  f.core->reset_runtime_state = [] { return Result<void>(fail("SHARE_RESET_BROKE")); };
  // Leaving the scope by an exception while the guard is held poisons the session lock, which
  // makes the invalidation step fail with STREAM_SESSION_LOCK_POISONED.
  try {
    auto g = f.core->client().session_lock.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  Error e = purge_identity_state(*f.core, "AUTH_SESSION_INCOMPLETE");
  EXPECT_EQ(e.text,
            "AUTH_SESSION_INCOMPLETE; STREAM_SESSION_INVALIDATION_FAILED: STREAM_SESSION_LOCK_POISONED; "
            "IDENTITY_STATE_PURGE_FAILED: PURGE_BROKE; RUNTIME_STATE_PURGE_FAILED: SHARE_RESET_BROKE");
  EXPECT_TRUE(f.core->session_blocked());
  EXPECT_EQ(f.core->epoch(), 1u);
}

TEST(SessionSubject, WrittenOrPurged) {
  testing::CoreFixture f;
  // The user_id is only spaces, so identity_id stands in for it: the stored row has "i1" in both
  // fields. The email comes from the separate argument, not from the answer.
  auto ok = persist_session_subject(*f.core, {}, J(R"({"identity_id":"i1","user_id":"  ","session_id":"s1"})"),
                                    std::nullopt, "a@b.c");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->source, "yin_yang_ceremony");
  auto stored = store::read_local_state(*f.store, kSubjectKey);
  EXPECT_TRUE(json_equal(**stored, J(R"({"identity_id":"i1","user_id":"i1","session_id":"s1","email":"a@b.c"})")));
  // An error that is already known passes through as the outcome's error. The null data is then
  // not judged as a missing subject.
  auto with_error = persist_session_subject(*f.core, {}, Json(), std::string("AUTH_LOGIN_FAILED"), "x");
  EXPECT_EQ(with_error->error, "AUTH_LOGIN_FAILED");
  // Without a session_id, a user_id and an earlier error, the subject is incomplete. This fails
  // and purges, which also removes the row written by the first call.
  auto missing = persist_session_subject(*f.core, {}, J(R"({"identity_id":"i1"})"), std::nullopt, "x");
  EXPECT_EQ(missing.error().text, "AUTH_SESSION_SUBJECT_MISSING");
  EXPECT_EQ(f.count_prefix(std::string(kSubjectKey)), 0u);  // purged with everything else
}

// --- logout ------------------------------------------------------------------------

TEST(Logout, ConfirmedThenAnsweredLocally) {
  // The loaded session is not confirmed, and yet the logout goes out without a restore before it:
  // the frame count at the end of the test is still one.
  ExchangeFixture f;
  f.load();
  ASSERT_TRUE(store::store_local_state(*f.store, "other.value", Json(1)).ok());
  const auto epoch = f.core->epoch();
  auto r = f.exchange("auth.logout");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->source, "stream_vospex");
  EXPECT_FALSE(r->error);
  EXPECT_TRUE(f.core->session_blocked());
  EXPECT_TRUE(f.core->client().session.empty());
  EXPECT_EQ(f.core->epoch(), epoch + 1);
  EXPECT_EQ(f.count_prefix(""), 0u);  // every local-state row, barrier included
  EXPECT_EQ(f.service.seen.at(0).meta->session_id, "s1");
  // With the session already blocked and no barrier left, logout is answered from local knowledge.
  // The source changes to "runtime_logout" and nothing more is sent, so repeating a logout does no
  // harm.
  auto second = f.exchange("auth.logout");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->source, "runtime_logout");
  EXPECT_TRUE(json_equal(second->data, J(R"({"logged_out":true,"remote_status":"already_logged_out","recovered_pending_logout":false})")));
  EXPECT_EQ(f.service.seen.size(), 1u);
}

// An authoritative refusal means the service still holds the session, so the local side keeps it
// as well. The barrier prepared for the logout is gone, while the session and unrelated rows stay.
TEST(Logout, RefusedRemovesOnlyTheBarrier) {
  ExchangeFixture f;
  f.load();
  ASSERT_TRUE(store::store_local_state(*f.store, "other.value", Json(1)).ok());
  f.service.handler = [](const IntentRequestFrame& fr) {
    return std::vector<std::string>{reply(fr, R"("ok":false,"authoritative":true,"error":{"code":"LOGOUT_REFUSED","message":"x"})")};
  };
  auto r = f.exchange("auth.logout.all");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error, "LOGOUT_REFUSED");
  EXPECT_EQ(r->source, "stream_vospex");
  EXPECT_FALSE(f.core->session_blocked());
  EXPECT_EQ(f.count_prefix(std::string(kLogoutBarrierKey)), 0u);
  EXPECT_EQ(f.count_prefix("other.value"), 1u);
}

// Two ways to be left without a clear verdict: the send fails, or the answer says ok but is not
// authoritative. Both end in a local logout whose remote status is "ambiguous", and the reason
// field tells them apart.
TEST(Logout, NoTrustworthyAnswerStillLogsOutLocally) {
  struct Case {
    const char* name;
    std::function<void(ExchangeFixture&)> setup;
    const char* reason;
  } cases[] = {
      {"transport failure", [](ExchangeFixture& f) { f.service.transport->send_error = "STREAM_TRANSPORT_FAILED"; },
       "LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE"},
      {"not authoritative",
       [](ExchangeFixture& f) {
         f.service.handler = [](const IntentRequestFrame& fr) {
           return std::vector<std::string>{reply(fr, R"("ok":true,"authoritative":false)")};
         };
       },
       "LOGOUT_RESPONSE_NOT_AUTHORITATIVE"},
  };
  for (const auto& c : cases) {
    ExchangeFixture f;
    f.load();
    c.setup(f);
    auto r = f.exchange("auth.logout");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->source, "runtime_logout") << c.name;
    EXPECT_EQ(r->data["reason"], c.reason) << c.name;
    EXPECT_EQ(r->data["remote_status"], "ambiguous");
    EXPECT_TRUE(f.core->session_blocked());
    // The barrier must not outlive the logout, since its presence refuses queueing.
    EXPECT_EQ(f.count_prefix(std::string(kLogoutBarrierKey)), 0u);
  }
}

// Starts from a stored barrier beside a session that is still usable, as if a logout had been
// prepared but not finished. The next logout completes it locally, sends nothing, and marks it as
// recovered. The remote status is "ambiguous" because no answer from the service is known.
TEST(Logout, BarrierOnAnUnblockedSessionIsFinishedNotRefusedForever) {
  ExchangeFixture f;
  f.load();
  ASSERT_TRUE(store::store_local_state(*f.store, kLogoutBarrierKey, J(R"({"state":"pending","prepared_at":1})")).ok());
  const auto epoch = f.core->epoch();
  auto r = f.exchange("auth.logout");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(json_equal(r->data, J(R"({"logged_out":true,"remote_status":"ambiguous","recovered_pending_logout":true})")));
  EXPECT_TRUE(f.service.seen.empty());
  EXPECT_TRUE(f.core->session_blocked());
  EXPECT_EQ(f.core->epoch(), epoch + 1);
  // Finishing consumed the barrier, so finalizing a second time has nothing to act on and fails.
  EXPECT_EQ(finalize_logout(*f.core).error().text, "LOGOUT_BARRIER_MISSING");
}

// The barrier counts by its presence, not its content: the plain string "anything" refuses
// queueing just as a proper pending record would.
TEST(Logout, BarrierRefusesQueueing) {
  testing::StoreFixture f;
  auto check = [&] {
    // The check works on the connection of a running store operation, so the test goes through
    // run_store_operation to get one.
    return store::run_store_operation(*f.store, [](store::Connection& c, const SecretBytes&) {
      return refuse_when_logout_pending(c);
    });
  };
  EXPECT_TRUE(check().ok());
  ASSERT_TRUE(store::store_local_state(*f.store, kLogoutBarrierKey, Json("anything")).ok());
  EXPECT_EQ(check().error().text, "LOGOUT_PENDING");
}


// --- the keeper ----------------------------------------------------------------------

namespace keeper_cases {

constexpr std::int64_t kExpiry = 4102444800;  // the tokens' second segment

// Runs a single tick against a fixed time in seconds. The state is passed by reference, so it
// carries over between ticks that share it.
KeeperTick tick(ExchangeFixture& f, KeeperState& st, std::int64_t now) {
  return run(f.io, keeper_tick(*f.core, st, [now] { return now; }));
}

// The window is the last 900 seconds before expiry, with both ends tested. At 900 ahead the clock
// reads 4102443900 and the token is refreshed; at 901 it is too early. At 0 or later the token has
// expired and is skipped.
TEST(Keeper, RefreshWindow) {
  struct Case {
    std::int64_t ahead;
    KeeperTick result;
  } cases[] = {{900, KeeperTick::refreshed}, {1, KeeperTick::refreshed}, {901, KeeperTick::skipped},
               {0, KeeperTick::skipped}, {-30, KeeperTick::skipped}};
  for (const auto& c : cases) {
    ExchangeFixture f;
    f.load();
    // Confirmed up front so that no restore is sent, which leaves the refresh as the one frame
    // counted below.
    f.core->client().session_confirmed = true;
    f.service.handler = [](const IntentRequestFrame& fr) {
      return std::vector<std::string>{reply(fr, std::string(R"("ok":true,"authoritative":true,)") + kSessionData)};
    };
    KeeperState st;
    EXPECT_EQ(tick(f, st, kExpiry - c.ahead), c.result) << c.ahead;
    EXPECT_EQ(f.service.seen.size(), c.result == KeeperTick::refreshed ? 1u : 0u) << c.ahead;
  }
}

TEST(Keeper, GivesUpOnAnExpiryOnlyForAuthCodes) {
  ExchangeFixture f;
  f.load();
  f.core->client().session_confirmed = true;
  KeeperState st;
  // A transport failure is tried again next tick.
  f.service.transport->send_error = "STREAM_TRANSPORT_FAILED";
  EXPECT_EQ(tick(f, st, kExpiry - 100), KeeperTick::failed);
  // The expiry is not marked as tried, so the next tick is free to try it again.
  EXPECT_FALSE(st.tried_expiry);

  ExchangeFixture g;
  g.load();
  g.core->client().session_confirmed = true;
  g.service.handler = [](const IntentRequestFrame& fr) {
    return std::vector<std::string>{reply(fr, R"("ok":false,"authoritative":true,"error":{"code":"AUTH_REFRESH_DENIED","message":"x"})")};
  };
  KeeperState st2;
  // An AUTH_ code is a verdict on this token, so its expiry is remembered. The tick 50 seconds
  // later finds the same expiry and skips it without sending.
  EXPECT_EQ(tick(g, st2, kExpiry - 100), KeeperTick::given_up);
  EXPECT_EQ(st2.tried_expiry, kExpiry);
  EXPECT_EQ(tick(g, st2, kExpiry - 50), KeeperTick::skipped);
  EXPECT_EQ(g.service.seen.size(), 1u);
  // A later session with another expiry is refreshed again.
  ASSERT_TRUE(adopt_session_from_answer(g.core->client(),
                                        *parse_json(R"({"session_id":"s9","device_id":"d","restore_token":"v1.4102445000.q","crypto_session":"c"})"),
                                        false).value());
  // The new expiry differs from the remembered one, so a refresh is sent. The handler still denies
  // it, which gives given_up again and a second frame.
  EXPECT_EQ(tick(g, st2, 4102445000 - 100), KeeperTick::given_up);
  EXPECT_EQ(g.service.seen.size(), 2u);
  // A blocked session has no expiry: the keeper stays idle.
  ASSERT_TRUE(invalidate_stream_session(g.core->client()).ok());
  EXPECT_EQ(tick(g, st2, 4102445000 - 100), KeeperTick::idle);
}

}  // namespace keeper_cases
}  // namespace
}  // namespace quorvel::stream

namespace quorvel::stream {
namespace {

// Stands in for the outbox. delivered_all reports whether the drain emptied the queue, which
// decides if a put may be sent directly; queued records the ids each row was stored under, or
// nothing when the caller gave none.
struct RecordingOutbox final : OutboxHooks {
  bool delivered_all = true;
  std::vector<std::optional<OutboxIds>> queued;
  boost::asio::awaitable<DrainOutcome> drain_outbox() override {
    co_return DrainOutcome{{Json::object({{"type", "system.event"}, {"event", "drained"}})}, delivered_all};
  }
  Result<Json> enqueue_outbox_command(const std::string&, const Json&, const std::optional<OutboxIds>& ids) override {
    queued.push_back(ids);
    return Json::object({{"outbox_id", ids ? ids->outbox_id : std::string("fresh")}, {"persisted", true}});
  }
  // A fixed id, so the test can recognise it when the payload's own request id is not usable.
  std::string new_outbox_id() override { return "outbox_7"; }
};

// With rows still pending, a put is queued behind them without being sent, and without ids because
// none were used. After a failed send it is queued under the ids that were sent. The payload's
// request id is trimmed, so " req-1 " becomes "req-1"; "bad id" has a space inside and is replaced
// by the outbox id "outbox_7".
TEST(ExchangePut, QueuedBehindPendingRowsOrAfterAFailedSendUnderTheSentIds) {
  struct Case {
    const char* name;
    bool delivered_all;
    bool send_fails;
    Json payload;
    std::size_t sends;
    std::optional<std::string> queued_request_id;  // under the sent ids
  } cases[] = {
      {"rows pending", false, false, Json::object(), 0, std::nullopt},
      {"send failed, own request id", true, true, Json::object({{"request_id", " req-1 "}}), 1, "req-1"},
      {"send failed, outbox id", true, true, Json::object({{"request_id", "bad id"}}), 1, "outbox_7"},
  };
  for (const auto& c : cases) {
    ExchangeFixture f;
    f.load();
    f.core->client().session_confirmed = true;
    auto outbox = std::make_shared<RecordingOutbox>();
    outbox->delivered_all = c.delivered_all;
    f.core->outbox = outbox;
    if (c.send_fails) {
      // The session drops while the answer is awaited.
      f.service.handler = [&f](const IntentRequestFrame&) {
        // Settles the waiting request as lost from inside the send, after the frame was recorded.
        // The exchange therefore sees a failure for a command that did leave.
        f.core->client().transport()->settle_pending_after_transport_loss();
        return std::vector<std::string>{};
      };
    }
    auto r = f.exchange("put:metric/client", c.payload);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->source, "encrypted_outbox") << c.name;
    // Queueing counts as success for the caller, even after the failed send.
    EXPECT_FALSE(r->error) << c.name;
    ASSERT_EQ(r->frames.size(), 1u) << c.name;  // the drain's frame
    EXPECT_EQ(f.service.seen.size(), c.sends) << c.name;
    ASSERT_EQ(outbox->queued.size(), 1u) << c.name;
    if (c.queued_request_id) {
      ASSERT_TRUE(outbox->queued[0]) << c.name;
      EXPECT_EQ(outbox->queued[0]->request_id, *c.queued_request_id) << c.name;
      // The queued row and the frame on the wire share one request id, so a later delivery of the
      // row repeats the same id rather than posing as a new request.
      EXPECT_EQ(f.service.seen.at(0).meta->request_id, *c.queued_request_id) << c.name;
    } else {
      EXPECT_FALSE(outbox->queued[0]) << c.name;
    }
  }
}

// The first attempt runs in front of the command. After a failure the wait doubles from 30 to 480
// seconds, and the next step, which would be 960, is held at 600.
TEST(RealtimeBackoff, DoublesFromThirtySecondsToTenMinutesAndResets) {
  using std::chrono::milliseconds;
  RealtimeBackoff b;
  Clock::Monotonic t{};
  EXPECT_EQ(b.decide(t), RealtimeBackoff::Step::front);
  const std::int64_t expected[] = {30'000, 60'000, 120'000, 240'000, 480'000, 600'000, 600'000};
  for (std::int64_t d : expected) {
    b.failed(t);
    EXPECT_EQ(b.delay(), milliseconds(d));
    // One millisecond before the wait is over the answer is still skip; exactly at its end an
    // attempt is due, and it runs in the background.
    EXPECT_EQ(b.decide(t + milliseconds(d - 1)), RealtimeBackoff::Step::skip);
    t += milliseconds(d);
    EXPECT_EQ(b.decide(t), RealtimeBackoff::Step::background);
    // One attempt at a time.
    EXPECT_EQ(b.decide(t + milliseconds(d)), RealtimeBackoff::Step::skip);
  }
  b.succeeded();
  EXPECT_TRUE(b.clear());
  // Success restores the initial state in full: the next attempt is in front again, and a new
  // failure starts from 30 seconds instead of the reached maximum.
  EXPECT_EQ(b.decide(t), RealtimeBackoff::Step::front);
  b.failed(t);
  EXPECT_EQ(b.delay(), milliseconds(30'000));
}

// A network that drops UDP: the first exchange waits for its failed connect, the
// next ones go by HTTPS alone, the attempt after the back-off runs beside a
// command without holding it, and the session it opens carries later commands.
TEST(Exchange, FailedRealtimeConnectBacksOffAndRetriesInTheBackground) {
  // Nothing listens there: the HTTPS sends fail at once.
  setenv("QUORVEL_TEST_RESOLVE", (std::string(vospex::builtin_stream_host()) + ":443:" + quorvel::testing::test_address("127.0.77.1")).c_str(), 1);
  testing::CoreFixture f(*vospex::TransportClient::create(vospex::builtin_stream_endpoint()));
  Service service;
  boost::asio::io_context io;
  service.transport->on_datagram = [&](const IntentRequestFrame& fr) {
    service.seen.push_back(fr);
    f.core->client().transport()->handle_inbound_text(reply(fr, R"("ok":true,"authoritative":true,"data":{"v":1})"));
  };
  int attempts = 0;
  // With the latest possible deadline the timer does not fire by itself; the attempt waiting on it
  // continues when the test cancels the timer.
  boost::asio::steady_timer release(io, std::chrono::steady_clock::time_point::max());
  f.core->connect_realtime = [&]() -> boost::asio::awaitable<Result<void>> {
    if (++attempts == 1) co_return fail("STREAM_TRANSPORT_UNAVAILABLE");
    // The second attempt hangs until the test lets it open the session.
    boost::system::error_code ec;
    // Cancelling ends the wait with an error. redirect_error puts it into ec instead of throwing,
    // so the coroutine goes on and attaches the transport.
    co_await release.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    f.core->client().transport()->attach_transport(service.transport);
    co_return Result<void>{};
  };
  auto exchange = [&] { return run(io, exchange_remote_command(*f.core, "get:device/sync", std::nullopt, f.core->epoch())); };

  EXPECT_FALSE(exchange().ok());
  EXPECT_EQ(attempts, 1);
  // The test clock has not moved, so these stay inside the back-off: they fail over HTTPS without
  // another connect attempt.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(exchange().ok());
  EXPECT_EQ(attempts, 1);

  // Moves the clock by the whole first delay, which makes the next attempt due.
  f.clock.advance(RealtimeBackoff::kFirst);
  EXPECT_FALSE(exchange().ok());  // answered while the attempt hangs
  vospex::testing::settle(io);
  EXPECT_EQ(attempts, 2);
  // The second attempt is still hanging, so this command must neither start a third nor wait for
  // it.
  EXPECT_FALSE(exchange().ok());
  EXPECT_EQ(attempts, 2);
  // The realtime transport is not attached until the release, so none of the earlier commands can
  // have reached it.
  EXPECT_TRUE(service.seen.empty());

  release.cancel();
  vospex::testing::settle(io);
  // The background attempt reported its success, so the back-off is cleared, and the next command
  // uses the opened session without another connect.
  EXPECT_TRUE(f.core->realtime_backoff->clear());
  auto r = exchange();
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(service.seen.size(), 1u);
  EXPECT_EQ(attempts, 2);
  // The variable belongs to the whole process and would otherwise still redirect the host in tests
  // that run later.
  unsetenv("QUORVEL_TEST_RESOLVE");
}

}  // namespace
}  // namespace quorvel::stream
