#pragma once
// What the stream subsystem uses of the runtime core, and the seams to its
// neighbours: the page emitter, the outbox and reconciliation services, the
// retry wake-up and the runtime reset after a logout.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/async_lock.hpp"
#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "common/core/locks.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/outbox/outbox.hpp"
#include "runtime/outbox/retry.hpp"
#include "runtime/store/database.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "runtime/stream/realtime_backoff.hpp"
#include "runtime/stream/stream_client.hpp"

namespace quorvel::stream {

// Hands one frame to the page as "quorvel://stream-frame". The payload is the
// frame's canonical text; the delivery key travels beside it as event
// metadata, so the page can acknowledge a frame that JavaScript re-stringified
// differently. True means handed over (posted), not handled.
class FrameEmitter {
 public:
  virtual ~FrameEmitter() = default;
  virtual bool emit_stream_frame(const std::string& canonical_payload, const std::string& delivery_key) = 0;
};

// The identifiers a queued row is written under.
struct OutboxIds {
  std::string outbox_id;
  std::string request_id;
};

struct DrainOutcome {
  std::vector<Json> frames;
  bool delivered_all = true;
};

// The outbox and reconciliation services. The defaults stand in until that
// subsystem is wired: no stored events, nothing queued, nothing to drain, and
// a logout purge that empties the three tables.
class OutboxHooks {
 public:
  virtual ~OutboxHooks() = default;

  // Delivery side.
  virtual Result<bool> is_stored_reconciliation_event(const Json& frame);
  virtual Result<std::vector<Json>> load_reconciliation_events();
  // The frame's stored-event id; any error means "not a stored event".
  virtual Result<std::string> reconciliation_event_id(const Json& frame);
  virtual Result<void> validate_system_event(const Json& frame);
  virtual Result<void> backfill_queued_events(store::Connection& c, const SecretBytes& master_key);

  // Exchange side.
  virtual boost::asio::awaitable<DrainOutcome> drain_outbox();
  // Queues the command; the receipt, or the error. `ids`, when given, are the
  // ones a failed direct send already used, so a resend is the same request.
  virtual Result<Json> enqueue_outbox_command(const std::string& command, const Json& payload,
                                              const std::optional<OutboxIds>& ids);
  virtual std::string new_outbox_id();
  virtual void collect_reconciliation_events(std::vector<Json>& frames);
  virtual Result<std::optional<Json>> take_reconciliation_patch(const Json& response);
  virtual Result<void> run_reconciliation_transaction(const std::string& command, const std::string& request_id,
                                                      const Json& patch);
  virtual std::optional<Json> reconciliation_outcome(const Json& response);
  virtual std::string rejection_code(const Json& response);
  virtual Result<bool> outbox_row_pending(const std::string& outbox_id);
  // How long until the send budget has a token for a row that spends one.
  virtual std::int64_t send_token_wait_ms();

  // Logout side, inside the caller's transaction.
  virtual Result<void> purge_on_logout(store::Connection& c, const SecretBytes& master_key);
  virtual Result<void> load_remote_delivery_epoch(store::Connection& c, const SecretBytes& master_key);
};

// The retry thread's side: arming and disarming. Until the retry thread is
// wired this records what it was asked, which tests read.
class RetryHooks {
 public:
  virtual ~RetryHooks() = default;
  virtual Result<void> arm(std::int64_t deadline_ms);
  virtual void disarm();

  struct Record {
    std::vector<std::int64_t> armed;
    std::size_t disarmed = 0;
  };
  Record record() const;

 private:
  mutable std::mutex mu_;
  Record record_;
};

// The runtime core members the stream subsystem uses. A default-built
// StreamCore owns them; the shell points them at its RuntimeCore's.
struct StreamCoreParts {
  std::atomic<std::uint64_t>* session_epoch = nullptr;
  AsyncLock* exchange_lock = nullptr;
  AsyncLock* connect_lock = nullptr;
  PoisonableMutex* emission_delivery = nullptr;
  std::atomic<bool>* page_ready = nullptr;
};

class StreamCore {
 public:
  StreamCore(std::shared_ptr<store::EncryptedStore> store, std::shared_ptr<StreamClient> client,
             StreamCoreParts parts = {});
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  const std::shared_ptr<store::EncryptedStore>& store() const { return store_; }
  StreamClient& client() const { return *client_; }
  const std::shared_ptr<StreamClient>& client_ptr() const { return client_; }
  std::atomic<std::uint64_t>& session_epoch() const { return *parts_.session_epoch; }
  AsyncLock& exchange_lock() const { return *parts_.exchange_lock; }
  AsyncLock& connect_lock() const { return *parts_.connect_lock; }
  PoisonableMutex& emission_delivery() const { return *parts_.emission_delivery; }
  std::atomic<bool>& page_ready() const { return *parts_.page_ready; }
  bool session_blocked() const { return client_->session_blocked.load(); }
  std::uint64_t epoch() const { return parts_.session_epoch->load(); }
  void advance_epoch() { parts_.session_epoch->fetch_add(1); }
  // Held from reading what is due to arming or disarming, so an older read
  // can never undo a newer arm.
  std::mutex& retry_schedule() const { return retry_schedule_; }

  const Clock& clock() const { return clock_ ? *clock_ : system_clock(); }
  void set_clock(const Clock* c) { clock_ = c; }

  std::shared_ptr<FrameEmitter> emitter;  // none: every emission fails
  std::shared_ptr<OutboxHooks> outbox = std::make_shared<OutboxHooks>();
  std::shared_ptr<RetryHooks> retry = std::make_shared<RetryHooks>();
  // The rest of the reset after a logout (always-armed state, share state);
  // the retry timer is disarmed before it runs.
  std::function<Result<void>()> reset_runtime_state;
  // The realtime connect step; none leaves the exchange on HTTP.
  std::function<boost::asio::awaitable<Result<void>>()> connect_realtime;
  // Shared with connect attempts running in the background.
  std::shared_ptr<RealtimeBackoff> realtime_backoff = std::make_shared<RealtimeBackoff>();

 private:
  std::shared_ptr<store::EncryptedStore> store_;
  std::shared_ptr<StreamClient> client_;
  StreamCoreParts parts_;
  const Clock* clock_ = nullptr;

  std::atomic<std::uint64_t> own_epoch_{0};
  AsyncLock own_exchange_lock_;
  AsyncLock own_connect_lock_;
  PoisonableMutex own_emission_delivery_{"EMISSION_DELIVERY_LOCK_POISONED"};
  std::atomic<bool> own_page_ready_{false};
  mutable std::mutex retry_schedule_;
};

// disarm_retry_timer, then the runtime's own reset.
Result<void> reset_runtime_after_logout(StreamCore& core);

// The outbox and reconciliation services of runtime/outbox over the core's
// store, sending rows through the core's stream client. Holds the drain lock
// and the send budget (full at construction).
class StoreOutbox final : public OutboxHooks {
 public:
  explicit StoreOutbox(StreamCore& core);

  Result<bool> is_stored_reconciliation_event(const Json& frame) override;
  Result<std::vector<Json>> load_reconciliation_events() override;
  Result<std::string> reconciliation_event_id(const Json& frame) override;
  Result<void> validate_system_event(const Json& frame) override;
  Result<void> backfill_queued_events(store::Connection& c, const SecretBytes& master_key) override;
  boost::asio::awaitable<DrainOutcome> drain_outbox() override;
  Result<Json> enqueue_outbox_command(const std::string& command, const Json& payload,
                                      const std::optional<OutboxIds>& ids) override;
  void collect_reconciliation_events(std::vector<Json>& frames) override;
  Result<std::optional<Json>> take_reconciliation_patch(const Json& response) override;
  Result<void> run_reconciliation_transaction(const std::string& command, const std::string& request_id,
                                              const Json& patch) override;
  std::optional<Json> reconciliation_outcome(const Json& response) override;
  std::string rejection_code(const Json& response) override;
  std::int64_t send_token_wait_ms() override;
  Result<void> purge_on_logout(store::Connection& c, const SecretBytes& master_key) override;
  Result<void> load_remote_delivery_epoch(store::Connection& c, const SecretBytes& master_key) override;

  outbox::OutboxRuntime& runtime() { return runtime_; }

 private:
  class Sender final : public outbox::OutboxSender {
   public:
    explicit Sender(StreamCore& core) : core_(core) {}
    boost::asio::awaitable<Result<outbox::CommandExchange>> send_stream_command(std::string command, Json params,
                                                                                outbox::OutboxCorrelation correlation,
                                                                                bool optimistic) override;

   private:
    StreamCore& core_;
  };
  const store::EncryptedStore& store_;
  Sender sender_;
  outbox::OutboxRuntime runtime_;
};

// The retry thread behind the stream's wake-up.
class ThreadRetry final : public RetryHooks {
 public:
  explicit ThreadRetry(std::shared_ptr<outbox::RetryContext> ctx) : ctx_(std::move(ctx)) {}
  Result<void> arm(std::int64_t deadline_ms) override;
  void disarm() override;
  const std::shared_ptr<outbox::RetryContext>& context() const { return ctx_; }

 private:
  std::shared_ptr<outbox::RetryContext> ctx_;
};

// One retry run's work, under the caller's exchange lock: due debts
// re-emitted, the outbox drained (unless the session is blocked by then) and
// its frames emitted durably; the emission schedules the next wake-up.
boost::asio::awaitable<Result<void>> run_retry_work(StreamCore& core);

}  // namespace quorvel::stream
