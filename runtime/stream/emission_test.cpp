// Emission passes, replay, acknowledgement and readiness on a real store.
#include "runtime/stream/emission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/crypto/sealed_blob.hpp"
#include "runtime/stream/emission_debt.hpp"
#include "runtime/stream/testing/stream_testing.hpp"
#include "runtime/transport/testing/run.hpp"

namespace quorvel::stream {
namespace {

using testing::CoreFixture;
using testing::reconciliation_event;
using vospex::testing::run;

Json frame(int n) {
  return Json::object({{"type", "pending.action"}, {"id", "p" + std::to_string(n)}, {"reason", "wait"}, {"n", n}});
}

std::optional<EmissionDebt> debt_of(CoreFixture& f, const Json& fr) {
  auto all = load_emission_debts(*f.store);
  EXPECT_TRUE(all.ok());
  for (auto& d : *all)
    if (json_equal(d.payload, fr)) return d;
  return std::nullopt;
}

Json replay(CoreFixture& f) {
  boost::asio::io_context io;
  auto r = run(io, replay_stream_frames(*f.core));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? *r : Json();
}

std::string word(const EmissionSummary& s) { return std::string(intents::delivery_status_word(s)); }

TEST(Emission, NotReadyRecordsThenReadinessAndReplayDeliverThenAckDeletes) {
  CoreFixture f;
  EmissionSummary s;
  ASSERT_TRUE(emit_stream_frames(*f.core, {frame(1)}, s, true, f.core->epoch(), {}).ok());
  EXPECT_EQ(f.emitter->count(), 0u);
  EXPECT_EQ(word(s), "deferred");
  EXPECT_EQ(s.error, "NATIVE_STREAM_EMISSION_DEFERRED");
  auto d = debt_of(f, frame(1));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->attempts, 2u);
  EXPECT_EQ(d->error_code, kUiNotReady);
  EXPECT_EQ(f.core->retry->record().disarmed, 1u);  // not ready: no wake-up

  ASSERT_EQ(set_stream_delivery_ready(*f.core, true).value(), true);
  EXPECT_FALSE(f.core->retry->record().armed.empty());
  Json answer = replay(f);
  EXPECT_EQ(answer, Json::object({{"frame_count", 0}, {"delivery", "deferred"},
                                  {"delivery_error", "NATIVE_STREAM_EMISSION_DEFERRED"}}));
  auto emitted = f.emitter->taken();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload, *write_canonical_json(frame(1)));
  EXPECT_EQ(emitted[0].delivery_key, d->delivery_key);
  EXPECT_EQ(debt_of(f, frame(1))->error_code, kAckPending);

  EXPECT_EQ(acknowledge_stream_frame(*f.core, frame(1)).value(), true);
  EXPECT_FALSE(debt_of(f, frame(1)));
  EXPECT_EQ(acknowledge_stream_frame(*f.core, frame(1)).value(), false);
  // An acknowledged frame is never emitted again.
  replay(f);
  EXPECT_EQ(f.emitter->count(), 0u);
  EXPECT_EQ(replay(f), Json::object({{"frame_count", 0}, {"delivery", "complete"}}));
}

TEST(Emission, ReadyPassEmitsOnceAndKnownDebtsAreOnlyReported) {
  CoreFixture f;
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  EmissionSummary s;
  ASSERT_TRUE(emit_stream_frames(*f.core, {frame(1), frame(2)}, s, true, f.core->epoch(), {}).ok());
  EXPECT_EQ(f.emitter->taken().size(), 2u);
  EXPECT_EQ(debt_of(f, frame(1))->attempts, 1u);
  EmissionSummary again;
  ASSERT_TRUE(emit_stream_frames(*f.core, {frame(1)}, again, true, f.core->epoch(), {}).ok());
  EXPECT_EQ(f.emitter->count(), 0u);
  EXPECT_EQ(word(again), "deferred");
  EXPECT_EQ(debt_of(f, frame(1))->attempts, 1u);
  // Frames equal to ones just replayed are skipped without a note.
  EmissionSummary skip;
  ASSERT_TRUE(emit_stream_frames(*f.core, {frame(3)}, skip, true, f.core->epoch(), {frame(3)}).ok());
  EXPECT_EQ(word(skip), "complete");
  EXPECT_FALSE(debt_of(f, frame(3)));
}

TEST(Emission, StoredEventThatIsAlsoADebtIsEmittedOncePerReplay) {
  CoreFixture f;
  Json event = reconciliation_event("evt-1");
  f.outbox->store_event(event);
  ASSERT_TRUE(record_emission_debt(*f.store, event, kAckPending, f.clock).ok());
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  Json answer = replay(f);
  EXPECT_EQ(answer["frame_count"], 1);
  EXPECT_EQ(f.emitter->taken().size(), 1u);

  // Its acknowledgement deletes both the event row and the debt.
  EXPECT_EQ(acknowledge_stream_frame(*f.core, event).value(), true);
  EXPECT_EQ(f.outbox->event_rows(), 0u);
  EXPECT_FALSE(debt_of(f, event));

  // An event whose debt is already gone still acknowledges true.
  Json second = reconciliation_event("evt-2");
  f.outbox->store_event(second);
  EXPECT_EQ(acknowledge_stream_frame(*f.core, second).value(), true);
  // A frame naming a stored event with other contents deletes nothing.
  Json third = reconciliation_event("evt-3");
  f.outbox->store_event(third);
  Json forged = third;
  forged["data"] = Json::object({{"outcome", "other"}});
  EXPECT_EQ(acknowledge_stream_frame(*f.core, forged).error().text, "RECONCILIATION_EVENT_ACK_MISMATCH");
  EXPECT_EQ(f.outbox->event_rows(), 1u);
}

TEST(Emission, ForcedReplayRules) {
  CoreFixture f;
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  // A failed emission waits for its back-off even when forced.
  f.emitter->fail = true;
  EmissionSummary s;
  ASSERT_TRUE(emit_stream_frames(*f.core, {frame(1)}, s, true, f.core->epoch(), {}).ok());
  EXPECT_EQ(debt_of(f, frame(1))->error_code, kEmitFailed);
  f.emitter->fail = false;
  replay(f);
  EXPECT_EQ(f.emitter->count(), 0u);
  f.clock.advance(std::chrono::milliseconds(600));
  replay(f);
  EXPECT_EQ(f.emitter->taken().size(), 1u);

  // A stored event that failed to emit is recorded as a local failure.
  Json event = reconciliation_event("evt-9");
  f.outbox->store_event(event);
  f.emitter->fail = true;
  EmissionSummary e;
  ASSERT_TRUE(emit_stream_frames(*f.core, {event}, e, true, f.core->epoch(), {}).ok());
  EXPECT_EQ(debt_of(f, event)->error_code, kLocalEmitFailed);
}

TEST(Emission, QuarantinedDebtMarksEveryReplay) {
  CoreFixture f;
  auto d = *new_emission_debt(frame(1), kEmitFailed, 1000);
  for (int i = 0; i < 5; ++i) d = *advance_emission_debt(std::move(d), kEmitFailed, 1000);
  auto w = store::run_store_operation(*f.store, [&](store::Connection& c, const SecretBytes& mk) {
    return write_emission_debt(c, mk, d);
  });
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  EmissionSummary s;
  ASSERT_TRUE(emit_stream_frames(*f.core, {frame(2)}, s, true, f.core->epoch(), {}).ok());
  Json answer = replay(f);
  EXPECT_EQ(answer["delivery"], "quarantined");
  EXPECT_EQ(answer["delivery_error"], "NATIVE_STREAM_EMISSION_QUARANTINED");
  EXPECT_EQ(f.emitter->taken().size(), 2u);  // frame 2 emitted, then replayed; the quarantined one never
}

TEST(Emission, EpochAndLogoutPasses) {
  CoreFixture f;
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  const auto epoch = f.core->epoch();
  f.core->advance_epoch();
  EmissionSummary durable;
  EXPECT_EQ(emit_stream_frames(*f.core, {frame(1)}, durable, true, epoch, {}).error().text, "STREAM_SESSION_INVALIDATED");
  EmissionSummary logout;
  ASSERT_TRUE(emit_stream_frames(*f.core, {frame(1)}, logout, false, epoch, {}).ok());
  EXPECT_EQ(word(logout), "degraded");
  EXPECT_EQ(logout.error, "STREAM_SESSION_INVALIDATED");
  EXPECT_EQ(f.emitter->count(), 0u);

  ASSERT_TRUE(set_stream_delivery_ready(*f.core, false).ok());
  EmissionSummary unready;
  ASSERT_TRUE(emit_stream_frames(*f.core, {frame(2)}, unready, false, f.core->epoch(), {}).ok());
  EXPECT_EQ(word(unready), "degraded");
  EXPECT_EQ(unready.error, "NATIVE_STREAM_UI_NOT_READY");
  EXPECT_EQ(f.count_prefix(std::string(kEmissionDebtPrefix)), 0u);

  f.core->client().session_blocked = true;
  boost::asio::io_context io;
  EXPECT_EQ(run(io, replay_stream_frames(*f.core)).error().text, "STREAM_SESSION_BLOCKED");
}

TEST(Emission, OversizedFrameEndsThePassAfterEarlierFrames) {
  CoreFixture f;
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  Json big = Json::object({{"p", std::string(kEmissionPayloadMaxBytes, 'x')}});
  EmissionSummary s;
  EXPECT_EQ(emit_stream_frames(*f.core, {frame(1), big, frame(2)}, s, true, f.core->epoch(), {}).error().text,
            "EMISSION_DEBT_PAYLOAD_TOO_LARGE");
  EXPECT_EQ(f.emitter->taken().size(), 1u);
  EXPECT_TRUE(debt_of(f, frame(1)));
  EXPECT_FALSE(debt_of(f, frame(2)));
}

TEST(Emission, DamagedRowIsDeletedByReplayAndTheRestGoesOn) {
  CoreFixture f;
  ASSERT_TRUE(record_emission_debt(*f.store, frame(1), kAckPending, f.clock).ok());
  f.put_raw(emission_debt_key(std::string(64, 'e')), Bytes{9, 9, 9});
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  replay(f);
  EXPECT_EQ(f.emitter->taken().size(), 1u);
  EXPECT_EQ(f.count_prefix(std::string(kEmissionDebtPrefix)), 1u);
}

TEST(Emission, FullOfLiveDebtsEmitsUntrackedAndSaysDegraded) {
  CoreFixture f;
  auto w = store::run_store_operation(*f.store, [&](store::Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = store::Transaction::begin(c);
    for (int i = 0; i < 256; ++i)
      if (auto r = write_emission_debt(c, mk, *new_emission_debt(frame(100 + i), kAckPending, 1000)); !r) return r;
    return tx->commit();
  });
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  EmissionSummary s;
  ASSERT_TRUE(emit_stream_frames(*f.core, {frame(1)}, s, true, f.core->epoch(), {}).ok());
  EXPECT_EQ(f.emitter->taken().size(), 1u);
  EXPECT_EQ(word(s), "degraded");
  EXPECT_EQ(s.error, "EMISSION_DEBT_CAPACITY_EXCEEDED");
}

TEST(Acknowledge, ChangedFrameKeyAndNumbersThroughJavaScript) {
  CoreFixture f;
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  Json fr = *parse_json(R"({"type":"system.event","event":"x","v":5.0,"w":1e-07,"big":9007199254740993})");
  EmissionSummary s;
  ASSERT_TRUE(emit_stream_frames(*f.core, {fr}, s, true, f.core->epoch(), {}).ok());
  std::string key = f.emitter->taken().at(0).delivery_key;
  // What the page hands back after JSON.parse and JSON.stringify.
  Json js = *parse_json(R"({"type":"system.event","event":"x","v":5,"w":1e-7,"big":9007199254740992})",
                        {.wide_integers_as_floats = true});
  EXPECT_EQ(acknowledge_stream_frame(*f.core, js).value(), false);
  Json added = fr;
  added["extra"] = true;
  EXPECT_EQ(acknowledge_stream_frame(*f.core, added, key).value(), false);  // a changed frame stays owed
  EXPECT_EQ(acknowledge_stream_frame(*f.core, js, std::string(64, 'G')).error().text, "EMISSION_DEBT_KEY_INVALID");
  EXPECT_EQ(acknowledge_stream_frame_args(*f.core, Json::object({{"frame", js}, {"delivery_key", key}})).value(), true);
  EXPECT_FALSE(debt_of(f, fr));
}

TEST(Acknowledge, BackfillFailureKeepsTheDeletions) {
  CoreFixture f;
  ASSERT_TRUE(record_emission_debt(*f.store, frame(1), kAckPending, f.clock).ok());
  f.outbox->fail_backfill = true;
  EXPECT_EQ(acknowledge_stream_frame(*f.core, frame(1)).value(), true);
  EXPECT_FALSE(debt_of(f, frame(1)));
  EXPECT_EQ(f.count_prefix("test.backfill_step"), 0u);  // the step's own write was undone
  f.outbox->fail_backfill = false;
  EXPECT_EQ(acknowledge_stream_frame(*f.core, frame(1)).value(), false);
  EXPECT_EQ(f.count_prefix("test.backfill_step"), 1u);
}

TEST(Readiness, ArmsForTheEarliestDebtNeverSoonerThanTheFloor) {
  CoreFixture f;
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  EXPECT_TRUE(f.core->retry->record().armed.empty());  // nothing due: disarmed
  ASSERT_TRUE(record_emission_debt(*f.store, frame(1), kAckPending, f.clock).ok());
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  auto rec = f.core->retry->record();
  ASSERT_EQ(rec.armed.size(), 1u);
  EXPECT_EQ(rec.armed[0], f.clock.now_ms() + 250);
  const auto disarmed = rec.disarmed;
  EXPECT_EQ(set_stream_delivery_ready(*f.core, false).value(), false);
  EXPECT_EQ(f.core->retry->record().disarmed, disarmed + 1);
  EXPECT_TRUE(debt_of(f, frame(1)));  // untouched
}

TEST(Emission, DebtsSurviveARestartAndReachThePageAfterReadiness) {
  CoreFixture f;
  EmissionSummary s;
  ASSERT_TRUE(emit_stream_frames(*f.core, {frame(1), frame(2)}, s, true, f.core->epoch(), {}).ok());
  // A new process: a fresh store handle and core on the same files.
  auto store2 = std::make_shared<store::EncryptedStore>(f.dir.path, store::testing::fixed_kek(), nullptr, &f.clock);
  StreamCore core2(store2, std::make_shared<StreamClient>(nullptr));
  auto emitter2 = std::make_shared<testing::RecordingEmitter>();
  core2.emitter = emitter2;
  core2.set_clock(&f.clock);
  boost::asio::io_context io;
  ASSERT_TRUE(run(io, replay_stream_frames(core2)).ok());
  EXPECT_EQ(emitter2->count(), 0u);  // not ready yet
  ASSERT_TRUE(set_stream_delivery_ready(core2, true).ok());
  ASSERT_TRUE(run(io, replay_stream_frames(core2)).ok());
  EXPECT_EQ(emitter2->count(), 2u);
}

}  // namespace
}  // namespace quorvel::stream

namespace quorvel::stream {
namespace {

// Acknowledgements and readiness changes from one thread while passes run on
// another (the window thread against the executor): every frame ends
// acknowledged exactly once and nothing fails. Run under TSan too.
TEST(EmissionThreads, AcksAndReadinessBesideReplayPasses) {
  CoreFixture f;
  ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
  std::vector<Json> frames;
  for (int i = 0; i < 24; ++i) frames.push_back(frame(i));
  EmissionSummary s;
  ASSERT_TRUE(emit_stream_frames(*f.core, frames, s, true, f.core->epoch(), {}).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> pass_errors{0};
  std::thread passes([&] {
    while (!stop) {
      if (!replay_emission_debts(*f.core, true)) ++pass_errors;
      EmissionSummary e;
      if (!emit_stream_frames(*f.core, {frame(1000)}, e, true, f.core->epoch(), {})) ++pass_errors;
    }
  });
  int acked = 0;
  for (int i = 0; i < 24; ++i) {
    if (i % 6 == 0) {
      EXPECT_TRUE(set_stream_delivery_ready(*f.core, i % 12 == 0).ok());
    }
    auto r = acknowledge_stream_frame(*f.core, frame(i));
    EXPECT_TRUE(r.ok()) << r.error().text;  // not ASSERT: the pass thread must be joined
    acked += r.ok() && *r ? 1 : 0;
  }
  stop = true;
  passes.join();
  EXPECT_EQ(acked, 24);
  EXPECT_EQ(pass_errors.load(), 0);
  for (int i = 0; i < 24; ++i) EXPECT_FALSE(debt_of(f, frame(i)));
}

}  // namespace
}  // namespace quorvel::stream

namespace quorvel::stream {
namespace {

// Counts the key-file reads every store operation starts with.
struct CountingFiles : store::FileOps {
  std::atomic<int> reads{0};
  store::FileOps& real = store::system_file_ops();
  bool exists(const std::filesystem::path& p) override { return real.exists(p); }
  Result<Bytes> read_all(const std::filesystem::path& p) override {
    ++reads;
    return real.read_all(p);
  }
  Result<void> create_new_durable(const std::filesystem::path& p, ByteView b) override {
    return real.create_new_durable(p, b);
  }
  Result<void> write_replace_durable(const std::filesystem::path& p, ByteView b) override {
    return real.write_replace_durable(p, b);
  }
  Result<void> rename_no_replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return real.rename_no_replace(a, b);
  }
  Result<void> rename_replace(const std::filesystem::path& a, const std::filesystem::path& b) override {
    return real.rename_replace(a, b);
  }
  Result<void> create_folders(const std::filesystem::path& p) override { return real.create_folders(p); }
};

// A pass costs one read and one write operation whatever the number of due
// debts (and damaged rows), so a full store replays in one write.
TEST(EmissionReplay, StoreOperationsPerPassDoNotGrowWithDebts) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "with a damaged row" : "clean");
    CoreFixture f;
    ASSERT_TRUE(set_stream_delivery_ready(*f.core, true).ok());
    CountingFiles files;
    auto counted = std::make_shared<store::EncryptedStore>(f.dir.path, store::testing::fixed_kek(), &files, &f.clock);
    StreamCore core(counted, std::make_shared<StreamClient>(nullptr));
    core.emitter = f.emitter;
    core.outbox = f.outbox;
    core.set_clock(&f.clock);
    ASSERT_TRUE(set_stream_delivery_ready(core, true).ok());
    files.reads = 0;
    ASSERT_TRUE(load_emission_debts_report(*counted).ok());
    const int per_operation = files.reads.exchange(0);
    ASSERT_GT(per_operation, 0);

    std::vector<int> reads;
    for (int due : {1, 12}) {
      EmissionSummary s;
      std::vector<Json> frames;
      for (int i = 0; i < due; ++i) frames.push_back(frame(100 * due + i));
      ASSERT_TRUE(emit_stream_frames(*f.core, frames, s, true, f.core->epoch(), {}).ok());
      if (damaged) f.put_raw(std::string(kEmissionDebtPrefix) + std::string(64, 'b'), Bytes{1, 2, 3});
      files.reads = 0;
      auto pass = replay_emission_debts(core, true);
      ASSERT_TRUE(pass.ok()) << pass.error().text;
      reads.push_back(files.reads.load());
      EXPECT_EQ(f.count_prefix(std::string(kEmissionDebtPrefix)), static_cast<std::size_t>(due == 1 ? 1 : 13));
    }
    EXPECT_EQ(reads[0], 2 * per_operation);
    EXPECT_EQ(reads[1], 2 * per_operation);
  }
}

}  // namespace
}  // namespace quorvel::stream
