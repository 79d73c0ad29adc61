/*
 * Builds the surroundings of a stream test around one encrypted store and one manual clock. The
 * core fixture gives the same store to the stream core and to the outbox, so a test can read back
 * what the core wrote and, through the emitter, what it sent. The outbox hooks called by the core
 * report failure as coded results, while the helpers called by tests throw, so a broken setup
 * cannot pass unnoticed. Outbox reads and writes open their own store operation, except the
 * backfill, which works on its caller's connection.
 */
#include "runtime/stream/testing/stream_testing.hpp"

#include <stdexcept>

#include "common/crypto/sealed_blob.hpp"

namespace quorvel::stream::testing {

using store::Connection;
using store::Statement;

bool RecordingEmitter::emit_stream_frame(const std::string& payload, const std::string& key) {
  std::lock_guard l(mu_);
  // A refused frame is not recorded, so count() and taken() show accepted frames alone.
  if (fail) return false;
  emitted_.push_back({payload, key});
  return true;
}
std::vector<Emitted> RecordingEmitter::taken() {
  std::lock_guard l(mu_);
  auto out = std::move(emitted_);
  // A moved-from vector has no promised content, so it is cleared before the next frame is
  // recorded. Each call thus returns just the frames since the one before.
  emitted_.clear();
  return out;
}
std::size_t RecordingEmitter::count() const {
  std::lock_guard l(mu_);
  return emitted_.size();
}

// The timestamp is fixed, and store_event uses it as `created_at`, so events built here tie on
// time and load in order of id: "e1" before "e2", whichever was stored first.
Json reconciliation_event(const std::string& id, const Json& data) {
  return Json::object({{"type", "system.event"},
                       {"id", id},
                       {"ts", 1700000000000},
                       {"event", "reconciliation.confirmed"},
                       {"source", "runtime_reconciliation"},
                       {"data", data}});
}

Result<std::string> TableOutbox::reconciliation_event_id(const Json& frame) {
  if (!frame.is_object()) return fail("RECONCILIATION_EVENT_INVALID");
  auto type = frame.find("type");
  auto source = frame.find("source");
  auto id = frame.find("id");
  // Comparing the JSON values directly also refuses a `type` or `source` that is not text, since
  // values of different types are unequal.
  if (type == frame.end() || *type != "system.event" || source == frame.end() || *source != "runtime_reconciliation")
    return fail("RECONCILIATION_EVENT_INVALID");
  if (id == frame.end() || !id->is_string()) return fail("RECONCILIATION_EVENT_ID_REQUIRED");
  return id->get<std::string>();
}

Result<bool> TableOutbox::is_stored_reconciliation_event(const Json& frame) {
  auto id = reconciliation_event_id(frame);
  // A frame that is no reconciliation event is simply not stored, which is an answer and not an
  // error.
  if (!id) return false;
  return store::run_store_operation(*store_, [&](Connection& c, const SecretBytes& mk) -> Result<bool> {
    auto st = Statement::prepare(c, "SELECT encrypted_payload FROM reconciliation_events WHERE id = ?1");
    if (!st) return fail("RECONCILIATION_EVENT_QUERY_FAILED", st.error().text);
    (void)st->bind_text(1, *id);
    auto row = st->step();
    if (!row) return fail("RECONCILIATION_EVENT_QUERY_FAILED", row.error().text);
    if (!*row) return false;
    auto v = decrypt_row_blob(mk.view(), st->column_blob(0));
    // A row that cannot be opened is an error, so damage is not mistaken for an absent event.
    if (!v) return std::move(v).error();
    // The whole frame must match: the same id with other content counts as not stored.
    return json_equal(*v, frame);
  });
}

// All or nothing: one row that cannot be read or opened fails the load, and the events before it
// are not returned.
Result<std::vector<Json>> TableOutbox::load_reconciliation_events() {
  return store::run_store_operation(*store_, [&](Connection& c, const SecretBytes& mk) -> Result<std::vector<Json>> {
    auto st = Statement::prepare(c, "SELECT encrypted_payload FROM reconciliation_events ORDER BY created_at, id");
    if (!st) return fail("RECONCILIATION_EVENT_QUERY_FAILED", st.error().text);
    std::vector<Json> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail("RECONCILIATION_EVENT_ROW_FAILED", row.error().text);
      if (!*row) break;
      auto v = decrypt_row_blob(mk.view(), st->column_blob(0));
      if (!v) return std::move(v).error();
      out.push_back(std::move(*v));
    }
    return out;
  });
}

void TableOutbox::collect_reconciliation_events(std::vector<Json>& frames) {
  auto events = load_reconciliation_events();
  // A failed load leaves `frames` as it was and tells the caller nothing.
  if (!events) return;
  for (auto& e : *events) frames.push_back(std::move(e));
}

// Counts failed runs too, and stores the run number: after a second run whose work survived, the
// row holds 2.
Result<void> TableOutbox::backfill_queued_events(Connection& c, const SecretBytes& mk) {
  ++backfill_runs;
  // A visible write, so a test can tell whether the step's work survived.
  if (auto w = store::upsert_local_state(c, mk, "test.backfill_step", Json(backfill_runs), false); !w) return w;
  // Fails after the write above, so the caller is left with work that it has to undo.
  if (fail_backfill) return fail("OUTBOX_BACKFILL_EVENT_MISMATCH");
  return {};
}

// Needs a text `id` and an integer `ts`. Both are also kept outside the sealed payload, where the
// lookup and the ordering need them.
void TableOutbox::store_event(const Json& event) {
  auto r = store::run_store_operation(*store_, [&](Connection& c, const SecretBytes& mk) -> Result<void> {
    auto sealed = encrypt_row_blob(mk.view(), event);
    if (!sealed) return std::move(sealed).error();
    auto st = Statement::prepare(c, "INSERT INTO reconciliation_events (id, encrypted_payload, created_at) VALUES (?1, ?2, ?3)");
    if (!st) return std::move(st).error();
    (void)st->bind_text(1, event.at("id").get<std::string>());
    (void)st->bind_blob(2, *sealed);
    (void)st->bind_int64(3, event.at("ts").get<std::int64_t>());
    auto s = st->step();
    if (!s) return std::move(s).error();
    return {};
  });
  if (!r) throw std::runtime_error(r.error().text);
}

std::size_t TableOutbox::event_rows() {
  auto r = store::run_store_operation(*store_, [&](Connection& c, const SecretBytes&) -> Result<std::int64_t> {
    auto st = Statement::prepare(c, "SELECT count(*) FROM reconciliation_events");
    if (!st) return std::move(st).error();
    (void)st->step();
    return st->column_int64(0);
  });
  if (!r) throw std::runtime_error(r.error().text);
  return static_cast<std::size_t>(*r);
}

// `dir` and `clock` are declared before `store`, so they are destroyed after the fixture's handle.
// The store holds a pointer to the clock.
StoreFixture::StoreFixture() {
  store = std::make_shared<store::EncryptedStore>(dir.path, store::testing::fixed_kek(), nullptr, &clock);
}

// Stores the bytes unsealed. For an existing key just the value changes, so `updated_at` matters
// for new rows alone.
void StoreFixture::put_raw(const std::string& key, const Bytes& value, std::int64_t updated_at) {
  auto r = store::run_store_operation(*store, [&](Connection& c, const SecretBytes&) -> Result<void> {
    auto st = Statement::prepare(c,
                                 "INSERT INTO local_state (key, encrypted_value, updated_at, optimistic) VALUES (?1, ?2, ?3, 0) "
                                 "ON CONFLICT(key) DO UPDATE SET encrypted_value = excluded.encrypted_value");
    if (!st) return std::move(st).error();
    (void)st->bind_text(1, key);
    (void)st->bind_blob(2, value);
    (void)st->bind_int64(3, updated_at);
    auto s = st->step();
    if (!s) return std::move(s).error();
    return {};
  });
  if (!r) throw std::runtime_error(r.error().text);
}

std::vector<std::string> StoreFixture::keys_with_prefix(const std::string& prefix) {
  auto r = store::run_store_operation(*store, [&](Connection& c, const SecretBytes&) -> Result<std::vector<std::string>> {
    // instr takes the prefix literally, where LIKE would read "_" and "%" in it as wildcards.
    auto st = Statement::prepare(c, "SELECT key FROM local_state WHERE instr(key, ?1) = 1 ORDER BY key");
    if (!st) return std::move(st).error();
    (void)st->bind_text(1, prefix);
    std::vector<std::string> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      out.push_back(st->column_text(0));
    }
    return out;
  });
  if (!r) throw std::runtime_error(r.error().text);
  return *r;
}

// The base has already opened the store when this body runs. With the default null transport the
// core has a client but no connection to send on.
CoreFixture::CoreFixture(std::shared_ptr<vospex::TransportClient> transport) {
  outbox = std::make_shared<TableOutbox>(store);
  core = std::make_unique<StreamCore>(store, std::make_shared<StreamClient>(std::move(transport)));
  core->emitter = emitter;
  core->outbox = outbox;
  core->set_clock(&clock);
}

}  // namespace quorvel::stream::testing
