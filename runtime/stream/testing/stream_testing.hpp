#pragma once
// Helpers of the stream tests: a real encrypted store in a temporary folder,
// a page emitter that records what it was handed, and an outbox stand-in
// that keeps reconciliation events in their real table.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "runtime/store/testing/store_testing.hpp"
#include "runtime/stream/stream_core.hpp"

namespace quorvel::stream::testing {

struct Emitted {
  std::string payload;  // canonical text
  std::string delivery_key;
};

class RecordingEmitter final : public FrameEmitter {
 public:
  bool emit_stream_frame(const std::string& payload, const std::string& key) override;
  std::vector<Emitted> taken();  // and clears
  std::size_t count() const;
  bool fail = false;

 private:
  mutable std::mutex mu_;
  std::vector<Emitted> emitted_;
};

// Stored events: `system.event` frames with `source` "runtime_reconciliation"
// and a text `id`, sealed in `reconciliation_events`.
class TableOutbox : public OutboxHooks {
 public:
  explicit TableOutbox(std::shared_ptr<store::EncryptedStore> store) : store_(std::move(store)) {}
  Result<bool> is_stored_reconciliation_event(const Json& frame) override;
  Result<std::vector<Json>> load_reconciliation_events() override;
  Result<std::string> reconciliation_event_id(const Json& frame) override;
  Result<void> backfill_queued_events(store::Connection& c, const SecretBytes& master_key) override;
  void collect_reconciliation_events(std::vector<Json>& frames) override;

  // Test side.
  void store_event(const Json& event);
  std::size_t event_rows();
  bool fail_backfill = false;
  int backfill_runs = 0;

 private:
  std::shared_ptr<store::EncryptedStore> store_;
};

Json reconciliation_event(const std::string& id, const Json& data = Json::object());

struct StoreFixture {
  store::testing::TempDir dir;
  ManualClock clock;
  std::shared_ptr<store::EncryptedStore> store;
  StoreFixture();
  // Raw `local_state` access for damaging rows.
  void put_raw(const std::string& key, const Bytes& value, std::int64_t updated_at = 0);
  std::vector<std::string> keys_with_prefix(const std::string& prefix);
  std::size_t count_prefix(const std::string& prefix) { return keys_with_prefix(prefix).size(); }
};

// A stream core around the fixture's store, with a recording emitter and the table outbox.
struct CoreFixture : StoreFixture {
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<TableOutbox> outbox;
  std::unique_ptr<StreamCore> core;
  CoreFixture(std::shared_ptr<vospex::TransportClient> transport = nullptr);
};

}  // namespace quorvel::stream::testing
