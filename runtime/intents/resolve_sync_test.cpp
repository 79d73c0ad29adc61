/*
 * Drives resolve_sync with literal commands and parameters and compares what comes back with exact
 * expected text. J turns a literal into parameters, and code_of flattens an answer or a refusal
 * into one string, so a table row can hold either. State lives in a TestDevice that each test
 * builds for itself; the store, the share state and the armed flag are changed or read through it
 * between calls, so the order of calls inside a test matters. One test skips the resolver and asks
 * describe_capability_policy directly with a registry that failed to load. The share tests run
 * twice over the same two commands, first with memory alone and then with a store file and spool
 * directory behind them.
 */
#include "runtime/intents/resolve_sync.hpp"

#include <gtest/gtest.h>

#include "runtime/intents/capability_policy.hpp"
#include "runtime/intents/testing/intents_testing.hpp"
#include "runtime/share/share_store.hpp"
#include "runtime/share/share_test_host.hpp"
#include "runtime/store/device_keyring.hpp"

namespace quorvel::intents {
namespace {

using testing::TestDevice;

// The parse result is unwrapped without a check, so a literal passed here has to be valid JSON.
Json J(std::string_view text) { return parse_json(text).value(); }
// Comparisons are made on serialized text, so the order of the keys counts as well as their
// values.
std::string text(const Json& v) { return write_ordered_json(v).value(); }

// The "ok:" prefix keeps an answer apart from a refusal: a JSON null answer reads "ok:null", while
// a refusal is its bare error text.
std::string code_of(const Result<Json>& r) { return r ? "ok:" + text(*r) : r.error().text; }

// The resolver refuses by throwing nothing: each row expects an error text. The near misses of
// "get:vault/keyring" (leading slash, "..", trailing space) pin that a command is matched as sent,
// with no trimming or path clean-up.
TEST(ResolveSync, RefusalsByRoute) {
  TestDevice d;
  struct Case {
    const char* command;
    const char* params;  // nullptr: none
    const char* code;
  };
  // Rows with a shared prefix can still differ: "get:diagnostics/log" names the diagnostics it
  // needs, while "put:diagnostics/log" gets the general missing-handler code. The policy rows at
  // the end go through three stages: the parameters must be an object with the one string key
  // "capability", then the id must be well formed ("Runtime.nfc" fails on its capital, "
  // runtime.nfc" on its space), and last it must be known ("runtime.none" is well formed but
  // unknown).
  const Case cases[] = {
      {"get:nothing/here", nullptr, "FEATURE_DISABLED_BY_POLICY"},
      {"/get:vault/keyring", nullptr, "FEATURE_DISABLED_BY_POLICY"},
      {"get:vault/../keyring", nullptr, "FEATURE_DISABLED_BY_POLICY"},
      {"get:vault/keyring ", nullptr, "FEATURE_DISABLED_BY_POLICY"},
      {"put:metric/client", nullptr, "UNSUPPORTED_NATIVE_COMMAND: put:metric/client"},
      {"on:input/event", nullptr, "UNSUPPORTED_NATIVE_COMMAND: on:input/event"},
      {"run:auth/step-up", nullptr, "NATIVE_ANDROID_RUNTIME_REQUIRED"},
      {"run:output/file/save", nullptr, "NATIVE_ANDROID_RUNTIME_REQUIRED"},
      {"get:brindlow/state", nullptr, "NATIVE_ANDROID_RUNTIME_REQUIRED"},
      {"run:faltren/toggle", nullptr, "NATIVE_ANDROID_FALTREN_REQUIRED"},
      {"#screenshot-listener", nullptr, "NATIVE_SCREENSHOT_LISTENER_REQUIRED"},
      {"#screenshot-listener-stop", nullptr, "NATIVE_SCREENSHOT_LISTENER_REQUIRED"},
      {"get:diagnostics/log", nullptr, "NATIVE_ANDROID_DIAGNOSTICS_REQUIRED"},
      {"run:diagnostics/log/clear", nullptr, "NATIVE_ANDROID_DIAGNOSTICS_REQUIRED"},
      {"put:diagnostics/log", nullptr, "COMMAND_REGISTRY_HANDLER_MISSING"},
      {"connect:ble", nullptr, "NATIVE_ANDROID_CONNECTION_REQUIRED"},
      {"pair:bluetooth/aa", nullptr, "NATIVE_ANDROID_CONNECTION_REQUIRED"},
      {"disconnect:wifi-direct", nullptr, "NATIVE_ANDROID_CONNECTION_REQUIRED"},
      {"#signal-om", nullptr, "NATIVE_ANDROID_OUTPUT_REQUIRED"},
      {"run:output/message", nullptr, "NATIVE_ANDROID_OUTPUT_REQUIRED"},
      {"run:screen/sleep", nullptr, "NATIVE_SCREEN_SLEEP_REQUIRED"},
      {"get:device/capabilities", nullptr, "NATIVE_ANDROID_CAPABILITY_MATRIX_REQUIRED"},
      {"get:device/spatial", nullptr, "COMMAND_REGISTRY_HANDLER_MISSING"},
      {"run:runner/task", R"({"policy_id":"p"})", "RUNNER_TASK_REQUIRES_ASYNC_RESOLVER"},
      {"auth.login", nullptr, "AUTH_CEREMONY_REQUIRES_ASYNC_RESOLVER"},
      {"auth.signup", nullptr, "AUTH_CEREMONY_REQUIRES_ASYNC_RESOLVER"},
      {"get:capability/policy", nullptr, "CAPABILITY_POLICY_PARAMS_INVALID"},
      {"get:capability/policy", R"({"capability":"runtime.nfc","x":1})", "CAPABILITY_POLICY_PARAMS_INVALID"},
      {"get:capability/policy", R"({"capability":5})", "CAPABILITY_POLICY_PARAMS_INVALID"},
      {"get:capability/policy", R"(["runtime.nfc"])", "CAPABILITY_POLICY_PARAMS_INVALID"},
      {"get:capability/policy", R"({"capability":"Runtime.nfc"})", "CAPABILITY_POLICY_ID_INVALID"},
      {"get:capability/policy", R"({"capability":" runtime.nfc"})", "CAPABILITY_POLICY_ID_INVALID"},
      {"get:capability/policy", R"({"capability":"runtime.none"})", "CAPABILITY_POLICY_UNKNOWN"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a nullptr row sends no parameters at all, which is
    // different from sending JSON null or those of the row before.
    std::optional<Json> params;
    if (c.params) params = J(c.params);
    // The command is streamed into the message because a failure would otherwise not tell which
    // row it came from.
    EXPECT_EQ(code_of(resolve_sync(d.ctx, c.command, params)), c.code) << c.command;
  }
}

// Checks both the answer and the effect on the device: the armed flag and mode have to follow the
// answer that was given.
TEST(ResolveSync, AlwaysArmed) {
  TestDevice d;
  const std::string armed = R"({"enabled":true,"power":{"cascade":true,"no_polling":true},"state":"low_power"})";
  const std::string ready = R"({"enabled":false,"power":{"cascade":true,"no_polling":true},"state":"ready"})";
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "#always-armed", J(R"({"enabled":true})"))), "ok:" + armed);
  EXPECT_TRUE(d.armed_enabled);
  EXPECT_EQ(d.armed_mode, 1u);
  // Arming takes the JSON boolean true. The string "true", the number 1, a missing key and an
  // array holding true all count as false, and they disarm instead of being refused.
  for (const char* p : {R"({"enabled":"true"})", R"({"enabled":1})", "{}", "[true]"}) {
    // Armed again before each bad value, so the "ready" answer and the cleared flag below come
    // from that value and not from the round before.
    EXPECT_EQ(code_of(resolve_sync(d.ctx, "#always-armed", J(R"({"enabled":true})"))), "ok:" + armed);
    EXPECT_EQ(code_of(resolve_sync(d.ctx, "#always-armed", J(p))), "ok:" + ready) << p;
    EXPECT_FALSE(d.armed_enabled);
  }
  // Missing parameters are no error either; they give the same answer as false.
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "#always-armed", std::nullopt)), "ok:" + ready);
}

// Reads the same two commands before and after records are stored, so the reads on the empty store
// have to come first.
TEST(ResolveSync, LocalStateReads) {
  TestDevice d;
  // With no record the answer is a successful null, not an error, so a caller can tell "nothing
  // stored" from a store that failed.
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "get:session/subject", std::nullopt)), "ok:null");
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "get:auth/letter-recovery", std::nullopt)), "ok:null");
  // The subject record is stored under "auth.subject" and comes back whole.
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, "auth.subject", J(R"({"email":"a@b","user_id":"u1"})")));
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "get:session/subject", std::nullopt)),
            R"(ok:{"email":"a@b","user_id":"u1"})");
  // Just effective_at may leave the device: the extra "secret" member is stored with it and must
  // be missing from the answer.
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, "auth.letter-recovery",
                                       J(R"({"effective_at":1760000000000,"secret":"x"})")));
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "get:auth/letter-recovery", std::nullopt)),
            R"(ok:{"effective_at":1760000000000})");
  // A record without effective_at still answers an object, with null inside. That differs from the
  // bare null given when there is no record.
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, "auth.letter-recovery", J(R"({"other":1})")));
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "get:auth/letter-recovery", std::nullopt)), R"(ok:{"effective_at":null})");
}

TEST(ResolveSync, StoreFailurePassesThrough) {
  TestDevice d;
  // A store whose key protector is another machine's cannot open the master key.
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, "auth.subject", J(R"({"user_id":"u"})")));
  // Opens the same directory with a different key, so the record written above is there but can't
  // be read. An empty directory would not do, since a missing record answers null.
  d.ctx.store = std::make_shared<store::EncryptedStore>(d.dir.path, store::testing::fixed_kek(0x99));
  auto r = resolve_sync(d.ctx, "get:session/subject", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text.empty());
  // The exact code is left open; what is pinned is that the store's error arrives with text and
  // with a code of the form callers are sent.
  EXPECT_TRUE(is_wire_code(r.error().code())) << r.error().text;
}

// Keeps the order of the policy's list, so comparing the result with a vector checks the order of
// the commands as well as their names.
std::vector<std::string> commands_of(const Json& policy) {
  std::vector<std::string> out;
  for (const Json& d : policy["commands"]) out.push_back(d["command"].get<std::string>());
  return out;
}

// Pins policies by capability: the listed commands in name order, and the route and fallback each
// one carries.
TEST(CapabilityPolicy, Fixtures) {
  TestDevice d;
  auto connect = resolve_sync(d.ctx, "get:connect/policy", std::nullopt);
  ASSERT_TRUE(connect) << connect.error().text;
  EXPECT_EQ((*connect)["policy_id"], "runtime.command-registry.v1");
  EXPECT_EQ((*connect)["capability"], "runtime.connect");
  EXPECT_EQ(commands_of(*connect), (std::vector<std::string>{"connect:*", "disconnect:*", "off:connect/event",
                                                             "on:connect/event", "pair:*", "put:connect/event"}));
  EXPECT_EQ(text((*connect)["commands"][0]),
            R"({"capability":"runtime.connect","command":"connect:*","fallback":"web_diagnostic",)"
            R"("idempotency":"mutation","route":"diagnostic","scope":"android"})");
  // Indexes follow the sorted list above: 4 is "pair:*" and 2 is "off:connect/event". A command
  // added to this capability can shift them.
  EXPECT_EQ((*connect)["commands"][4]["route"], "diagnostic");
  EXPECT_EQ((*connect)["commands"][2]["route"], "channel");

  auto data = resolve_sync(d.ctx, "get:capability/policy", J(R"({"capability":"service.data"})"));
  ASSERT_TRUE(data);
  // The patterns for service.data are per verb, and the loop below expects the same "stream" route
  // for all six.
  EXPECT_EQ(commands_of(*data),
            (std::vector<std::string>{"delete:*", "get:*", "head:*", "patch:*", "post:*", "put:*"}));
  for (const Json& c : (*data)["commands"]) EXPECT_EQ(c["route"], "stream");

  auto policy = resolve_sync(d.ctx, "get:capability/policy", J(R"({"capability":"runtime.policy"})"));
  ASSERT_TRUE(policy);
  EXPECT_EQ(commands_of(*policy).size(), 6u);
  for (const Json& c : (*policy)["commands"]) {
    EXPECT_EQ(c["route"], "native");
    EXPECT_EQ(c["fallback"], "native_only");
  }
  // The dedicated command is a shorthand: it has to answer exactly what the general one does for
  // runtime.nfc.
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "get:capability/policy", J(R"({"capability":"runtime.nfc"})"))),
            code_of(resolve_sync(d.ctx, "get:nfc/policy", std::nullopt)));
}

// Loading "{}" yields a registry object that carries its failure. The policy lookup has to report
// that failure, and not an unknown capability.
TEST(CapabilityPolicy, FailedRegistryAnswersItsLoadError) {
  CommandRegistry broken = load_command_registry("{}");
  auto r = describe_capability_policy(broken, "runtime.nfc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "COMMAND_REGISTRY_INVALID");
}

// No store location is set here, so acknowledgements live in the inbox and the in-memory completed
// list alone.
TEST(ShareRoutes, DesktopInboxAndAcknowledgements) {
  TestDevice d;
  // The inbox read ignores its parameters: an array is passed and the full, empty answer still
  // comes back.
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "get:share/inbox", J("[1]"))),
            R"(ok:{"cleanup_errors":[],"cleanup_pending":0,"count":0,"emission_debt":0,"emission_errors":[],)"
            R"("items":[],"quarantine_errors":[],"quarantined":0,"store_errors":[]})");
  struct Case {
    const char* params;
    const char* code;
  };
  // The shape of the parameters is judged before the id. A missing share_id, a number and blanks
  // all end as an empty id and so as SHARE_ID_INVALID; "unknown-id" is well formed and gets as far
  // as the lookup.
  const Case refusals[] = {
      {nullptr, "SHARE_ACK_PARAMS_REQUIRED"},
      {"[\"a\"]", "SHARE_ACK_PARAMS_INVALID"},
      {R"({"share_id":"a","x":1})", "SHARE_ACK_PARAMS_INVALID"},
      {"{}", "SHARE_ID_INVALID"},
      {R"({"share_id":"  "})", "SHARE_ID_INVALID"},
      {R"({"share_id":"a/b"})", "SHARE_ID_INVALID"},
      {R"({"share_id":5})", "SHARE_ID_INVALID"},
      {R"({"share_id":"unknown-id"})", "SHARE_ACK_UNKNOWN"},
  };
  for (const Case& c : refusals) {
    std::optional<Json> params;
    if (c.params) params = J(c.params);
    EXPECT_EQ(code_of(resolve_sync(d.ctx, "put:share/ack", params)), c.code) << (c.params ? c.params : "none");
  }

  // 258 distinct ids, s0 to s257, so that more than 256 can be acknowledged and one event is still
  // left at the end.
  for (int i = 0; i < 258; ++i) d.ctx.share->inbox.push_back(share::testing::text_event("s" + std::to_string(i)));
  d.ctx.share->inbox.push_back(share::testing::text_event("s0"));  // the same id twice goes in one acknowledgement
  // The blank and the no-break space around "s0" are trimmed, and the answer holds the trimmed id.
  // Of 259 events both copies of s0 go, which leaves 257.
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":" s0\u00a0"})"))),
            R"(ok:{"acked":true,"cleanup":"complete","cleanup_pending":0,"disposition":"committed",)"
            R"("remaining":257,"share_id":"s0"})");
  // s0 is out of the inbox by now but still on the completed list, so repeating the
  // acknowledgement succeeds with another disposition.
  EXPECT_EQ((*resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"s0"})")))["disposition"], "already_committed");
  // Acknowledges s1 to s256, 256 more after s0.
  for (int i = 1; i < 257; ++i)
    ASSERT_TRUE(resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"s)" + std::to_string(i) + "\"}")));
  // 257 acknowledged: the first is forgotten.
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"s0"})"))), "SHARE_ACK_UNKNOWN");
  // s1 is now the oldest id remembered, which puts the limit at 256. Asking again doesn't add an
  // entry, so this call pushes nothing out.
  EXPECT_EQ((*resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"s1"})")))["disposition"], "already_committed");
  // Just s257 was never acknowledged.
  EXPECT_EQ((*resolve_sync(d.ctx, "get:share/inbox", std::nullopt))["count"], 1);
}

// A host that gives the share state a location: acknowledgements move the
// share through the store file and clean its private spool.
TEST(ShareRoutes, AcknowledgementsThroughTheShareStore) {
  using namespace share;
  using namespace share::testing;
  using store::testing::write_file;
  namespace fs = std::filesystem;
  TestDevice d;
  ShareHost host;
  ASSERT_TRUE(set_share_store_location(*d.ctx.share, host.location()));
  ShareStoreSnapshot snap;
  // p-1 owns a spool file, tied to it by the number 1 that handle_of(1) uses below; p-2 is text
  // and has none.
  snap.pending_events = {spool_event("p-1", 1), text_event("p-2")};
  snap.emission_debts = {ShareEmissionDebt{"p-1", "SHARE_EMIT_FAILED", 2, 5, 6, 7, false}};
  snap.quarantined_events = {quarantined("q-1")};
  snap.completed_acks = {CompletedShareAck{"old", 3}};
  ASSERT_TRUE(write_share_store(host.location(), snap));
  fs::create_directories(host.spool(""));
  write_file(host.spool(handle_of(1)), as_bytes("photo"));
  // Items are read from the in-memory inbox, not from the store's pending events, so p-1 has to be
  // put there too. The count below is therefore 1 although two events are pending in the store.
  d.ctx.share->inbox.push_back(text_event("p-1"));

  Json inbox = *resolve_sync(d.ctx, "get:share/inbox", std::nullopt);
  EXPECT_EQ(inbox["count"], 1);
  EXPECT_EQ(inbox["items"][0]["id"], "p-1");
  EXPECT_EQ(inbox["emission_debt"], 1);
  // The expected entry carries no share id; attempts is 2 and next_retry_at is 7 from the debt
  // stored above.
  EXPECT_EQ(inbox["emission_errors"], J(R"([{"attempts":2,"error_code":"SHARE_EMIT_FAILED","next_retry_at":7,"quarantined":false}])"));
  EXPECT_EQ(inbox["quarantined"], 1);
  EXPECT_EQ(inbox["quarantine_errors"][0]["share_id"], "q-1");

  EXPECT_EQ(code_of(resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"p-1"})"))),
            R"(ok:{"acked":true,"cleanup":"complete","cleanup_pending":0,"disposition":"committed",)"
            R"("remaining":0,"share_id":"p-1"})");
  EXPECT_FALSE(fs::exists(host.spool(handle_of(1))));
  auto after = load_share_store(host.location());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->pending_events.size(), 1u);
  EXPECT_TRUE(after->emission_debts.empty()) << "the acknowledged share's debts go";
  ASSERT_EQ(after->completed_acks.size(), 2u);
  // New entries are appended, so p-1 follows "old" at index 1. The time is the one the test device
  // supplies.
  EXPECT_EQ(after->completed_acks[1], (CompletedShareAck{"p-1", 1'750'000'000'000}));
  EXPECT_EQ((*resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"p-1"})")))["disposition"], "already_committed");
  // "old" was never in this inbox; the answer comes from completed_acks in the store.
  EXPECT_EQ((*resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"old"})")))["disposition"], "already_committed");
  // A quarantined share can't be acknowledged: the lookup covers completed, cleanup-pending and
  // pending shares.
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"q-1"})"))), "SHARE_ACK_UNKNOWN");

  // A spool file that cannot be removed keeps the share in cleanup_pending
  // with its error; once removable, acknowledging again finishes it.
  ShareStoreSnapshot spool_left;
  spool_left.pending_events = {spool_event("p-3", 3)};
  ASSERT_TRUE(write_share_store(host.location(), spool_left));
  // A directory with a child stands where the spool file would be, which makes its removal fail.
  fs::create_directories(host.spool(handle_of(3)) / "inner");
  // Compares the code alone, as the text after it is detail of the failed removal.
  EXPECT_TRUE(code_of(resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"p-3"})")))
                  .starts_with("SHARE_PRIVATE_SPOOL_REMOVE_FAILED: "));
  inbox = *resolve_sync(d.ctx, "get:share/inbox", std::nullopt);
  // The move to cleanup_pending was written before the removal was tried, so it outlasts the
  // failure.
  EXPECT_EQ(inbox["cleanup_pending"], 1);
  EXPECT_EQ(inbox["cleanup_errors"][0]["share_id"], "p-3");
  fs::remove_all(host.spool(handle_of(3)));
  // The retry finds p-3 in cleanup_pending and carries on from there. It says "committed", not
  // "already_committed", because the first try never reached completed_acks.
  EXPECT_EQ((*resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"p-3"})")))["disposition"], "committed");
  EXPECT_EQ(load_share_store(host.location())->cleanup_pending.size(), 0u);
}

TEST(ShareRoutes, PoisonedLockIsReported) {
  TestDevice d;
  try {
    // The guard has to be alive when the exception is thrown: unwinding through it is what poisons
    // the lock.
    auto g = d.ctx.share->inbox_lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "get:share/inbox", std::nullopt)), "SHARE_INBOX_LOCK_POISONED");
  // The id is well formed, so the request gets past validation and fails at the inbox lock.
  EXPECT_EQ(code_of(resolve_sync(d.ctx, "put:share/ack", J(R"({"share_id":"x"})"))), "SHARE_INBOX_LOCK_POISONED");
}

}  // namespace
}  // namespace quorvel::intents
