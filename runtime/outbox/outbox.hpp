#pragma once
// Queuing "put:" commands, draining them to the service under a send budget,
// failed deliveries with back-off and quarantine, the logout purge with its
// delivery epoch, and the queued-event backfill.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/async_lock.hpp"
#include "common/core/clock.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/outbox/outbox_rows.hpp"
#include "runtime/outbox/reconciliation.hpp"
#include "runtime/store/encrypted_store.hpp"

namespace quorvel::outbox {

// --- the command path, as the drain needs it --------------------------------------
struct OutboxCorrelation {
  std::string outbox_id;
  std::string request_id;
};

// What came back for one command: the answer frame and every frame that
// arrived with it (the answer included), in arrival order.
struct CommandExchange {
  Json answer;
  std::vector<Json> frames;
};

// The stream session's "send one command" seam. The drain sends each row
// through it, with the row's id and request id in the request's FrameMeta.
class OutboxSender {
 public:
  virtual ~OutboxSender() = default;
  virtual boost::asio::awaitable<Result<CommandExchange>> send_stream_command(std::string command, Json params,
                                                                              OutboxCorrelation correlation,
                                                                              bool optimistic) = 0;
};

// Services of the stream subsystem that the enqueue calls.
struct OutboxServices {
  // The stream gate; unset accepts every command.
  std::function<Result<void>(std::string_view command, const std::optional<Json>& params)> check_stream_command;
  // Records the `action_alarm` UI delivery in the enqueue's transaction.
  std::function<Result<void>(store::Connection&, const SecretBytes&, const Json& delivery)> store_ui_delivery;
};

// --- send budget -------------------------------------------------------------------
class SendBudget {
 public:
  explicit SendBudget(Clock::Monotonic built) : last_refill_(built) {}
  void set_pressure_from_due_rows(std::size_t n);
  // Refills for the time since the last refill, then spends one token if there is one.
  bool try_spend(Clock::Monotonic now);
  double tokens() const;
  double pressure_factor() const;
  // Milliseconds until a token would be there (0 when one is).
  std::int64_t ms_until_token(Clock::Monotonic now) const;
  static double pressure_for(std::size_t n);

 private:
  mutable std::mutex m_;
  double capacity_ = 4.0;
  double refill_per_second_ = 0.5;
  double pressure_factor_ = 1.0;
  double tokens_ = 4.0;
  Clock::Monotonic last_refill_;
};

struct OutboxRuntime {
  OutboxRuntime(const store::EncryptedStore& s, OutboxSender& sender_, OutboxServices services_ = {})
      : store(s), sender(sender_), services(std::move(services_)), budget(s.clock().monotonic()) {}
  const store::EncryptedStore& store;
  OutboxSender& sender;
  OutboxServices services;
  AsyncLock drain_lock;  // outbox_drain_lock
  SendBudget budget;
  const Clock& clock() const { return store.clock(); }
};

struct DrainOutcome {
  std::vector<Json> frames;
  bool all_delivered = true;
};

inline constexpr std::string_view kLogoutBarrierKey = "runtime.internal.logout_pending";

// "LOGOUT_PENDING" while the logout barrier stands.
Result<void> refuse_when_logout_pending(store::Connection& c);

Json optimistic_result_data(std::string_view command, const Json& value);
// The page's answer for a queued command. `request_id`: the id the direct
// send already used, so that the row carries the same idempotency key.
Result<Json> enqueue_outbox_command(OutboxRuntime& rt, std::string_view command, const std::optional<Json>& params,
                                    const std::optional<std::string>& request_id = std::nullopt);

// Send errors that only say the service could not be reached.
bool is_connectivity_failure(std::string_view code);
void nack_pending_intent(const store::EncryptedStore& store, const PendingIntent& row, std::vector<Json>& frames,
                         std::string_view code, bool connectivity = false);

boost::asio::awaitable<DrainOutcome> drain_outbox(OutboxRuntime& rt);

// --- logout purge and delivery epoch ----------------------------------------------
inline constexpr std::string_view kEpochKey = "runtime.internal.remote_delivery_epoch";
inline constexpr std::uint64_t kEpochMax = (1ULL << 53) - 1;
Result<void> check_remote_delivery_epoch(std::uint64_t epoch);
Result<std::uint64_t> load_remote_delivery_epoch(store::Connection& c, const SecretBytes& mk,
                                                 const Clock& clock = system_clock());
Result<void> store_remote_delivery_epoch(store::Connection& c, const SecretBytes& mk, std::uint64_t epoch,
                                         const Clock& clock = system_clock());
Result<std::uint64_t> purge_on_logout(store::Connection& c, const SecretBytes& mk, const Clock& clock = system_clock());

// --- queued-event backfill ----------------------------------------------------------
inline constexpr std::string_view kBackfillKey = "runtime.internal.queued_event_backfill_v1";
struct QueuedEventBackfillMarker {
  std::uint8_t version = 1;
  bool complete = false;
  std::optional<std::int64_t> last_created_at;
  std::optional<std::string> last_id;
  std::int64_t updated_at = 0;
};
Result<void> validate_backfill_marker(const QueuedEventBackfillMarker& m);
Result<void> store_backfill_marker(store::Connection& c, const SecretBytes& mk, const QueuedEventBackfillMarker& m,
                                   const Clock& clock = system_clock());
Result<std::optional<QueuedEventBackfillMarker>> load_backfill_marker(store::Connection& c, const SecretBytes& mk);
// One step inside the caller's transaction; answers the events stored.
Result<std::size_t> backfill_queued_events(store::Connection& c, const SecretBytes& mk,
                                           const Clock& clock = system_clock());
// The start-up step in a transaction of its own on the connection the store
// was brought up with: a failure is rolled back and reported on stderr
// ("OUTBOX_BACKFILL_DEFERRED: <code>"), never stopping the start; the
// acknowledgements take the step up again.
void run_startup_backfill(store::Connection& c, const SecretBytes& mk, const Clock& clock);
// The acknowledgement's step under "SAVEPOINT backfill": a failure rolls back
// to the savepoint so that the acknowledgement itself still commits.
Result<std::size_t> backfill_in_savepoint(store::Connection& c, const SecretBytes& mk,
                                          const Clock& clock = system_clock());

}  // namespace quorvel::outbox
