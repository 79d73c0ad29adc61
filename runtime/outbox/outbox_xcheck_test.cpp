// Python's json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False)
// reproduces the bytes of the records and events the outbox writes. Values
// that pass through from the page or the service keep their own order, so
// the ones here are already in order.
#include <gtest/gtest.h>

#include "runtime/outbox/alarm_ledger.hpp"
#include "runtime/outbox/outbox.hpp"
#include "common/crypto/sealed_blob.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::outbox {
namespace {

TEST(OutboxCrossCheck, PythonSortedDumpsGivesTheSameBytes) {
  ManualClock clock(1'700'000'000'123);
  ReconciliationPatch patch{"v-1", true,
                            {{"profile.name", ReconciliationOp::set, *parse_json(R"(["é",2,null])"), "motivo ä"},
                             {"profile.old", ReconciliationOp::rollback, {}, {}}}};
  PendingIntent row{"outbox_1_ab", "req-1", "put:x/y", "put:x/y", {}, 5, 300'005, 2, "normal", OutboxKind::ui_command};
  std::vector<Json> values = {
      build_reconciliation_event(patch, "put:x/y", "req-1", "outbox_1_ab", patch_outcome(patch.changes), "E_1", clock),
      queued_intent_event(row),
      deferred_reconciliation_event(std::nullopt, "req-1", "OUTBOX_QUERY_FAILED", clock),
      alarm_ledger_json({"a-1", "a-1", "si", "outbox_1_ab", "pending", 1, 2, 3}),
      optimistic_result_data("put:x/y", *parse_json(R"({"a":"\u0001","b":1})")),
  };
  store::testing::TempDir data;
  store::EncryptedStore store(data.path, store::testing::fixed_kek(), nullptr, &clock);
  ASSERT_TRUE(store::run_store_operation(store, [&](store::Connection& c, const SecretBytes& mk) {
    PendingIntent stored = row;
    stored.encrypted_payload = *encrypt_row_blob(mk.view(), Json::object());
    return insert_pending_intent(c, mk, stored, Json::object(), clock);
  }));
  std::vector<Json> frames;
  nack_pending_intent(store, row, frames, "SOME_CODE");
  ASSERT_TRUE(frames.at(0)["data"].contains("retry_count"));
  values.push_back(frames.at(0));
  const std::string script =
      "import json,sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    print(json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'), ensure_ascii=False))\n";
  std::string input, expected;
  for (const auto& v : values) {
    input += *write_canonical_json(v) + "\n";
    expected += *write_ordered_json(v) + "\n";  // as built, member by member
  }
  const auto dir = store::testing::TempDir();
  store::testing::write_file(dir.path / "in.jsonl", as_bytes(input));
  auto out = store::testing::run_command(
      {"/bin/sh", "-c", std::string(QUORVEL_SYSTEM_PYTHON) + " -c \"$0\" < " + (dir.path / "in.jsonl").string(), script});
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output, expected);
}

}  // namespace
}  // namespace quorvel::outbox
