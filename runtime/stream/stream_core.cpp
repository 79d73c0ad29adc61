#include "runtime/stream/stream_core.hpp"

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

}  // namespace quorvel::stream
