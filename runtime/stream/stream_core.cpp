#include "runtime/stream/stream_core.hpp"

#include "runtime/outbox/reconciliation.hpp"
#include "runtime/stream/emission.hpp"
#include "runtime/stream/ui_delivery.hpp"
#include "runtime/transport/vospex/wire/protocol.hpp"

namespace quorvel::stream {

Result<bool> OutboxHooks::is_stored_reconciliation_event(const Json&) { return false; }
Result<std::vector<Json>> OutboxHooks::load_reconciliation_events() { return std::vector<Json>{}; }
Result<std::string> OutboxHooks::reconciliation_event_id(const Json&) { return fail("RECONCILIATION_EVENT_ID_REQUIRED"); }
Result<void> OutboxHooks::validate_system_event(const Json&) { return {}; }
Result<void> OutboxHooks::backfill_queued_events(store::Connection&, const SecretBytes&) { return {}; }
boost::asio::awaitable<DrainOutcome> OutboxHooks::drain_outbox() { co_return DrainOutcome{}; }
Result<Json> OutboxHooks::enqueue_outbox_command(const std::string&, const Json&, const std::optional<OutboxIds>&) {
  return fail("OUTBOX_UNAVAILABLE");
}
std::string OutboxHooks::new_outbox_id() { return vospex::new_prefixed_id("outbox"); }
void OutboxHooks::collect_reconciliation_events(std::vector<Json>&) {}
Result<std::optional<Json>> OutboxHooks::take_reconciliation_patch(const Json&) { return std::optional<Json>(); }
Result<void> OutboxHooks::run_reconciliation_transaction(const std::string&, const std::string&, const Json&) {
  return {};
}
std::optional<Json> OutboxHooks::reconciliation_outcome(const Json&) { return std::nullopt; }
std::string OutboxHooks::rejection_code(const Json& response) {
  if (response.is_object()) {
    auto e = response.find("error");
    if (e != response.end() && e->is_object()) {
      auto c = e->find("code");
      if (c != e->end() && c->is_string() && is_wire_code(c->get_ref<const std::string&>())) return c->get<std::string>();
    }
  }
  return "STREAM_INTENT_REJECTED";
}
Result<bool> OutboxHooks::outbox_row_pending(const std::string&) { return false; }
std::int64_t OutboxHooks::send_token_wait_ms() { return 0; }

Result<void> OutboxHooks::purge_on_logout(store::Connection& c, const SecretBytes&) {
  if (auto r = c.exec("DELETE FROM pending_intents; DELETE FROM reconciliation_events; DELETE FROM local_state;"); !r)
    return fail("OUTBOX_PURGE_FAILED", r.error().text);
  return {};
}
Result<void> OutboxHooks::load_remote_delivery_epoch(store::Connection&, const SecretBytes&) { return {}; }

Result<void> RetryHooks::arm(std::int64_t deadline_ms) {
  std::lock_guard l(mu_);
  record_.armed.push_back(deadline_ms);
  return {};
}
void RetryHooks::disarm() {
  std::lock_guard l(mu_);
  ++record_.disarmed;
}
RetryHooks::Record RetryHooks::record() const {
  std::lock_guard l(mu_);
  return record_;
}

StreamCore::StreamCore(std::shared_ptr<store::EncryptedStore> store, std::shared_ptr<StreamClient> client,
                       StreamCoreParts parts)
    : store_(std::move(store)), client_(std::move(client)), parts_(parts) {
  if (!parts_.session_epoch) parts_.session_epoch = &own_epoch_;
  if (!parts_.exchange_lock) parts_.exchange_lock = &own_exchange_lock_;
  if (!parts_.connect_lock) parts_.connect_lock = &own_connect_lock_;
  if (!parts_.emission_delivery) parts_.emission_delivery = &own_emission_delivery_;
  if (!parts_.page_ready) parts_.page_ready = &own_page_ready_;
  if (!client_) client_ = std::make_shared<StreamClient>(nullptr);
}

Result<void> reset_runtime_after_logout(StreamCore& core) {
  core.retry->disarm();
  if (core.reset_runtime_state) return core.reset_runtime_state();
  return {};
}

// --- the outbox over the store --------------------------------------------------------

namespace {
outbox::OutboxServices outbox_services() {
  outbox::OutboxServices s;
  s.check_stream_command = [](std::string_view command, const std::optional<Json>& params) {
    return check_stream_command(command, params);
  };
  s.store_ui_delivery = [](store::Connection& c, const SecretBytes& mk, const Json& delivery) -> Result<void> {
    auto r = store_ui_delivery(c, mk, delivery);
    if (!r) return std::move(r).error();
    return {};
  };
  return s;
}
}  // namespace

StoreOutbox::StoreOutbox(StreamCore& core)
    : store_(*core.store()), sender_(core), runtime_(*core.store(), sender_, outbox_services()) {}

boost::asio::awaitable<Result<outbox::CommandExchange>> StoreOutbox::Sender::send_stream_command(
    std::string command, Json params, outbox::OutboxCorrelation correlation, bool optimistic) {
  OutboxContext context{std::move(correlation.outbox_id), std::move(correlation.request_id), optimistic};
  std::optional<Json> payload(std::move(params));
  auto answer = co_await stream::send_stream_command(core_.client(), std::move(command), std::move(payload),
                                                     std::move(context));
  if (!answer) co_return std::move(answer).error();
  outbox::CommandExchange x;
  x.answer = std::move(answer->answer);
  x.frames = std::move(answer->frames);
  co_return x;
}

Result<bool> StoreOutbox::is_stored_reconciliation_event(const Json& frame) {
  return outbox::is_stored_reconciliation_event(store_, frame);
}
Result<std::vector<Json>> StoreOutbox::load_reconciliation_events() { return outbox::load_reconciliation_events(store_); }
Result<std::string> StoreOutbox::reconciliation_event_id(const Json& frame) {
  return outbox::reconciliation_event_id(frame);
}
Result<void> StoreOutbox::validate_system_event(const Json& frame) { return outbox::validate_system_event(frame); }
Result<void> StoreOutbox::backfill_queued_events(store::Connection& c, const SecretBytes& mk) {
  auto r = outbox::backfill_in_savepoint(c, mk, store_.clock());
  if (!r) return std::move(r).error();
  return {};
}
boost::asio::awaitable<DrainOutcome> StoreOutbox::drain_outbox() {
  auto drained = co_await outbox::drain_outbox(runtime_);
  co_return DrainOutcome{std::move(drained.frames), drained.all_delivered};
}
Result<Json> StoreOutbox::enqueue_outbox_command(const std::string& command, const Json& payload,
                                                 const std::optional<OutboxIds>& ids) {
  std::optional<std::string> request_id;
  if (ids) request_id = ids->request_id;
  return outbox::enqueue_outbox_command(runtime_, command, std::optional<Json>(payload), request_id);
}
void StoreOutbox::collect_reconciliation_events(std::vector<Json>& frames) {
  outbox::collect_reconciliation_events(store_, frames);
}
Result<std::optional<Json>> StoreOutbox::take_reconciliation_patch(const Json& response) {
  auto patch = outbox::take_reconciliation_patch(response);
  if (!patch) return std::move(patch).error();
  if (!*patch) return std::optional<Json>();
  // The checked copy of the member; the transaction reads it again.
  return std::optional<Json>(response["reconciliation"]);
}
Result<void> StoreOutbox::run_reconciliation_transaction(const std::string& command, const std::string& request_id,
                                                         const Json& patch) {
  auto read = outbox::read_reconciliation_patch(patch);
  if (!read) return fail("RECONCILIATION_PATCH_INVALID");
  return outbox::run_reconciliation_transaction(store_, command, request_id, *read);
}
std::optional<Json> StoreOutbox::reconciliation_outcome(const Json& response) {
  return outbox::reconciliation_outcome(response);
}
std::string StoreOutbox::rejection_code(const Json& response) { return outbox::rejection_code(response); }
std::int64_t StoreOutbox::send_token_wait_ms() { return runtime_.budget.ms_until_token(store_.clock().monotonic()); }
Result<void> StoreOutbox::purge_on_logout(store::Connection& c, const SecretBytes& mk) {
  auto r = outbox::purge_on_logout(c, mk, store_.clock());
  if (!r) return std::move(r).error();
  return {};
}
Result<void> StoreOutbox::load_remote_delivery_epoch(store::Connection& c, const SecretBytes& mk) {
  auto r = outbox::load_remote_delivery_epoch(c, mk, store_.clock());
  if (!r) return std::move(r).error();
  return {};
}

// --- the retry thread ------------------------------------------------------------------

Result<void> ThreadRetry::arm(std::int64_t deadline_ms) { return outbox::arm_retry_timer(ctx_, deadline_ms); }
void ThreadRetry::disarm() { outbox::disarm_retry_timer(*ctx_); }

boost::asio::awaitable<Result<void>> run_retry_work(StreamCore& core) {
  const std::uint64_t epoch = core.epoch();
  auto replay = replay_emission_debts(core, false);
  if (!replay) co_return std::move(replay).error();
  std::vector<Json> frames;
  if (!core.session_blocked()) {
    auto drained = co_await core.outbox->drain_outbox();
    frames = std::move(drained.frames);
  }
  co_return emit_stream_frames(core, frames, replay->summary, true, epoch, replay->frames);
}

}  // namespace quorvel::stream
