// The outbox wired into the runtime: "put:" commands through resolve_intent
// and the real exchange against the stream double, the retry thread that
// delivers what waited, start-up backfill, and the share state reset with a
// logout.
#include <gtest/gtest.h>

#include <dirent.h>

#include <boost/asio/executor_work_guard.hpp>

#include <fstream>
#include <thread>

#include "runtime/outbox/outbox.hpp"
#include "runtime/share/share_test_host.hpp"
#include "runtime/shell/stream_wiring_testing.hpp"
#include "runtime/stream/exchange.hpp"
#include "runtime/transport/testing/stream_double.hpp"

using namespace quorvel;
using namespace quorvel::runtime;
using namespace quorvel::runtime::stream_wiring_testing;

namespace {

// These tests take the HTTP path: no realtime session is attempted.
void http_only(Runtime& r) {
  // Alters a core that is already open, so it belongs before the first command is sent.
  if (r.core) r.core->stream->connect_realtime = nullptr;
}

// params is pasted in as JSON and the command unescaped. A rejected call records a failure and
// gives a null Json, so the caller's comparisons fail instead of parsing an error text.
Json resolve(Runtime& r, const std::string& command, const std::string& params) {
  auto a = r.call("resolve_intent", R"({"payload":{"command":")" + command + R"(","params":)" + params + "}}");
  EXPECT_TRUE(a.ok) << a.text;
  return a.ok ? J(a.text) : Json();
}

// The "put:" deliveries the double logged, in arrival order.
std::vector<nlohmann::json> puts(vospex::testing::StreamDouble& d) {
  std::vector<nlohmann::json> out;
  // The log holds other entries too, so an index into the result is not an index into the log.
  for (const auto& e : d.log())
    if (e.contains("outbox")) out.push_back(e["outbox"]);
  return out;
}

// A failed count also gives 0, the very value several tests wait for. The expectation before the
// return is what keeps a store error from passing as an empty outbox.
std::size_t pending_rows(Runtime& r) {
  auto n = store::run_store_operation(*r.core->store, [](store::Connection& c, const SecretBytes&) -> Result<std::int64_t> {
    auto st = store::Statement::prepare(c, "SELECT count(*) FROM pending_intents");
    if (!st) return std::move(st).error();
    // The row has to be stepped to before its column can be read; count(*) always yields exactly
    // one.
    if (auto row = st->step(); !row) return std::move(row).error();
    return st->column_int64(0);
  });
  EXPECT_TRUE(n.ok());
  return n ? static_cast<std::size_t>(*n) : 0;
}

// Linux lists each thread of the process as a directory whose comm file holds the thread's name.
// The kernel keeps at most 15 characters, so the 11 of "qv-rt-retry" compare whole.
bool thread_named(std::string_view name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    // A thread that ends between the listing and the open gives no line and is passed over.
    if (std::getline(comm, n) && n == name) found = true;
  }
  closedir(d);
  return found;
}

TEST(OutboxEndToEnd, DirectPutsApplyTheDoublesPatchesAndRefuseBrokenOnes) {
  vospex::testing::StreamDouble service("127.0.8.1");
  DataFolder f;
  Runtime r(f.data);
  ASSERT_TRUE(r.core);
  http_only(r);
  // Each rule picks its command by request_id. The three malformed patches differ in the kind of
  // key they try to write.
  service.script(nlohmann::json::parse(R"({"outbox":{"rules":[
      {"match":{"request_id":"p-ok"},"changes":[{"key":"brindlow.mood","op":"set","value":{"calm":3}}],"upstream_status":200},
      {"match":{"request_id":"p-reserved"},"outcome":"malformed_patch","malformed":"reserved_key"},
      {"match":{"request_id":"p-auth"},"outcome":"malformed_patch","malformed":"auth_key"},
      {"match":{"request_id":"p-session"},"outcome":"malformed_patch","malformed":"session_key"},
      {"match":{"request_id":"p-rejected"},"outcome":"rejected","error_code":"MOOD_LOCKED"}]}})"));

  Json ok = resolve(r, "put:brindlow/mood", R"({"request_id":"p-ok","calm":2})");
  EXPECT_EQ(ok["ok"], true) << ok;
  EXPECT_EQ(ok["source"], "stream_vospex");
  EXPECT_EQ(ok["upstream_status"], 200);
  // The command sent calm 2 and the service's patch says 3, so a stored 3 proves that the patch
  // was applied and not the request.
  EXPECT_EQ(store::read_local_state(*r.core->store, "brindlow.mood").value(), J(R"({"calm":3})"));

  // The three bad patches share one error from the runtime, while a rejection passes on the
  // service's own error_code, MOOD_LOCKED.
  struct Case {
    const char* request_id;
    const char* error;
  } refused[] = {{"p-reserved", "RECONCILIATION_KEY_INVALID"},
                 {"p-auth", "RECONCILIATION_KEY_INVALID"},
                 {"p-session", "RECONCILIATION_KEY_INVALID"},
                 {"p-rejected", "MOOD_LOCKED"}};
  for (const auto& c : refused) {
    Json a = resolve(r, "put:brindlow/mood", std::string(R"({"request_id":")") + c.request_id + R"("})");
    EXPECT_EQ(a["ok"], false) << c.request_id;
    EXPECT_EQ(a["error"], c.error) << c.request_id;
  }
  // Read again after the refusals: the value from the first command must have survived all four.
  EXPECT_EQ(store::read_local_state(*r.core->store, "brindlow.mood").value(), J(R"({"calm":3})"));
  EXPECT_FALSE(store::read_local_state(*r.core->store, "auth.subject").value());
  EXPECT_EQ(pending_rows(r), 0u) << "answered commands are not queued";
  for (const auto& p : puts(service)) {
    EXPECT_TRUE(p["faults"].empty()) << p;
    EXPECT_TRUE(p["outbox_id"].is_null()) << "direct sends name no row: " << p;
  }
}

TEST(OutboxEndToEnd, TheRetryThreadDeliversWhatWaitedOnceThePageIsReady) {
  vospex::testing::StreamDouble service("127.0.8.2");
  DataFolder f;
  Runtime r(f.data);
  ASSERT_TRUE(r.core);
  http_only(r);
  // The first delivery is cut before the service takes it; later ones apply.
  service.script(nlohmann::json::parse(R"({"outbox":{"rules":[
      {"match":{"delivery":1},"outcome":"drop"},
      {"changes":"payload"}]}})"));
  // The command carries its own changes, which the second rule sends back as the patch; that is
  // how "awake" reaches the local state once the retry succeeds.
  Json queued = resolve(r, "put:brindlow/mood",
                        R"({"request_id":"w-1","changes":[{"key":"brindlow.mood","op":"set","value":"awake"}]})");
  EXPECT_EQ(queued["ok"], true) << queued;
  EXPECT_EQ(queued["source"], "encrypted_outbox");
  EXPECT_EQ(pending_rows(r), 1u);
  EXPECT_FALSE(thread_named("qv-rt-retry")) << "nothing armed while the page is not ready";

  EXPECT_EQ(r.call("set_stream_delivery_ready", R"({"ready":true})").text, "true");
  // The thread starts on its own time, so this polls for up to 200 times 5 ms, one second, before
  // the check below decides.
  for (int i = 0; i < 200 && !thread_named("qv-rt-retry"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(thread_named("qv-rt-retry"));
  // The retry thread's run goes to the executor the test pumps.
  {
    // The retry thread posts its work from outside. Without the guard the context would stop as
    // soon as it had nothing queued, and the later work would not be run.
    auto work = boost::asio::make_work_guard(r.io);
    r.io.restart();
    // Each turn runs one handler or gives up after 25 ms, so the wait ends as soon as the row is
    // gone and after about ten seconds at worst.
    for (int i = 0; i < 400 && pending_rows(r) > 0; ++i) r.io.run_one_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(pending_rows(r), 0u);
  EXPECT_EQ(store::read_local_state(*r.core->store, "brindlow.mood").value(), Json("awake"));
  auto deliveries = puts(service);
  // Exactly two: the direct send that was cut and the one retry. A third would mean the row was
  // sent again after it had been applied.
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0]["outbox_id"], nullptr) << "the cut direct send";
  EXPECT_EQ(deliveries[1]["request_id"], "w-1") << "the row keeps the key of the first send";
  EXPECT_EQ(deliveries[1]["optimistic"], true);
  EXPECT_EQ(deliveries[1]["applied"], true);
  EXPECT_TRUE(deliveries[1]["faults"].empty()) << deliveries[1];

  // The settlement's stored event reaches the page and its acknowledgement removes it.
  r.app.take_frames();
  ASSERT_TRUE(r.call("replay_stream_frames", "{}").ok);
  // Keeps the frame's original text, not the parsed value, because the acknowledgement below sends
  // it back unchanged.
  std::optional<std::string> settled;
  for (const auto& text : r.app.take_frames()) {
    Json frame = J(text);
    if (frame.value("event", "") == "reconciliation.corrected") settled = text;
  }
  ASSERT_TRUE(settled);
  EXPECT_EQ(J(*settled)["data"]["request_id"], "w-1");
  EXPECT_EQ(r.call("acknowledge_stream_frame", R"({"frame":)" + *settled + "}").text, "true");
  // The acknowledgement answered "true", and this confirms in the store that the event is really
  // gone.
  EXPECT_FALSE(r.core->outbox()->is_stored_reconciliation_event(J(*settled)).value());

  // Not ready: the timer is disarmed and the thread leaves.
  EXPECT_EQ(r.call("set_stream_delivery_ready", R"({"ready":false})").text, "false");
  {
    auto work = boost::asio::make_work_guard(r.io);  // a run already taken finishes first
    r.io.restart();
    for (int i = 0; i < 200 && thread_named("qv-rt-retry"); ++i) r.io.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(thread_named("qv-rt-retry"));
}

TEST(OutboxEndToEnd, StartUpBackfillAnnouncesRowsThatWaitWithoutTheirEvent) {
  DataFolder f;
  std::string row_id;
  {
    // Each Runtime here lives in its own scope, so the first is closed before the next opens the
    // same folder. The DataFolder outlives them all.
    Runtime r(f.data);
    ASSERT_TRUE(r.core);
    http_only(r);
    Json queued = resolve(r, "put:metric/client", R"({"request_id":"m-1"})");  // no service: queued
    ASSERT_EQ(queued["source"], "encrypted_outbox") << queued;
    row_id = queued["data"]["outbox_id"].get<std::string>();
    // As a run before the events table existed would have left it.
    ASSERT_TRUE(store::run_store_operation(*r.core->store, [](store::Connection& c, const SecretBytes&) {
      // The backfill's own key goes along with the events, so that the next start has the step to
      // do again.
      return c.exec("DELETE FROM reconciliation_events; DELETE FROM local_state WHERE key = "
                    "'runtime.internal.queued_event_backfill_v1'");
    }));
  }
  {
    Runtime again(f.data);
    ASSERT_TRUE(again.core);
    // No command has been sent since this start, so an event found here was made by start-up
    // itself.
    auto events = again.core->outbox()->load_reconciliation_events();
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(events->size(), 1u);
    // The event's id is derived from the row: a row outbox_5_0 would be announced as
    // queued_outbox_5_0.
    EXPECT_EQ((*events)[0]["id"], "queued_" + row_id);
    EXPECT_EQ((*events)[0]["data"]["request_id"], "m-1");
    // A row whose event cannot be stored (no command text) fails the step.
    ASSERT_TRUE(store::run_store_operation(*again.core->store, [](store::Connection& c, const SecretBytes&) {
      return c.exec("INSERT INTO pending_intents (id, request_id, intent, encrypted_payload, created_at, priority, kind) "
                    "VALUES ('outbox_5_00000000000000000000000000000000', 'r', '', x'00', 5, 'normal', 'ui_command');"
                    "DELETE FROM local_state WHERE key = 'runtime.internal.queued_event_backfill_v1'");
    }));
  }
  // The failed step is put off: the runtime still starts.
  ::testing::internal::CaptureStderr();
  // The runtime is built while stderr is captured, because the notice is written during start-up.
  Runtime third(f.data);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(third.core);
  // Searches instead of comparing the whole output, so other lines may appear; the line break in
  // the pattern makes sure the error code ends the line.
  EXPECT_NE(err.find("OUTBOX_BACKFILL_DEFERRED: RECONCILIATION_EVENT_INVALID\n"), std::string::npos) << err;
}

TEST(OutboxEndToEnd, IdentityPurgeEmptiesTheOutboxAdvancesTheEpochAndResetsShares) {
  DataFolder f;
  Runtime r(f.data);
  ASSERT_TRUE(r.core);
  http_only(r);
  ASSERT_EQ(resolve(r, "put:metric/client", "{}")["source"], "encrypted_outbox");
  // Put straight into the inbox. The count of 1 read next gives the 0 after the purge its meaning.
  r.core->share->inbox.push_back(share::testing::text_event("s-1"));
  ASSERT_EQ(J(r.call("resolve_intent", R"({"payload":{"command":"get:share/inbox"}})").text)["data"]["count"], 1);

  (void)stream::purge_identity_state(*r.core->stream, "TEST_PURGE");
  EXPECT_EQ(pending_rows(r), 0u);
  auto epoch = store::run_store_operation(*r.core->store, [](store::Connection& c, const SecretBytes& mk) {
    return outbox::load_remote_delivery_epoch(c, mk);
  });
  ASSERT_TRUE(epoch.ok());
  // The folder is new and one purge has run, so the epoch stands at 1.
  EXPECT_EQ(*epoch, 1u);
  EXPECT_EQ(J(r.call("resolve_intent", R"({"payload":{"command":"get:share/inbox"}})").text)["data"]["count"], 0);
  // With the outbox emptied there is nothing left to retry, so no deadline may remain set.
  EXPECT_FALSE(r.core->retry->timer.deadline);
}

}  // namespace
