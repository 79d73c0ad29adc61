#pragma once
// Requests waiting for their answer, matched with what arrives on the realtime
// session, and the checks that tie an answer body to its request.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/core/result.hpp"
#include "runtime/transport/vospex/client_error.hpp"
#include "runtime/transport/vospex/time/deadline_clock.hpp"
#include "runtime/transport/vospex/wire/protocol.hpp"

namespace quorvel::vospex {

inline constexpr std::size_t kMaxMessageBytes = 1'048'576;
inline constexpr std::size_t kMaxAnswerFrames = 256;
inline constexpr std::size_t kMaxActionFingerprints = 128;
inline constexpr std::chrono::milliseconds kAnswerWait{60'000};
inline constexpr std::chrono::milliseconds kHardWait{300'000};

enum class OperationClass { logout, read_only, mutation };
OperationClass operation_class(std::string_view operation);
bool is_session_restore(std::string_view operation);
bool is_logout_operation(std::string_view operation);
std::optional<std::string> idempotency_key(const IntentRequestFrame& frame);
// The code an answer without a response frame gets for this operation.
ClientError missing_answer_code(std::string_view operation);

struct Reply {
  std::optional<ClientError> error;
  std::vector<ServerFrame> frames;
};
// A one-shot reply: filled once by whichever task settles the entry, awaited by
// the request's task. Filling never blocks.
class ReplyChannel : public std::enable_shared_from_this<ReplyChannel> {
 public:
  explicit ReplyChannel(const asio::any_io_executor& executor) : timer_(executor, Monotonic::max()) {}
  void send(Reply reply);
  void close();
  // The reply, or nothing when the channel closed without one (or the wait was cancelled).
  asio::awaitable<std::optional<Reply>> receive();

 private:
  void wake();
  std::mutex m_;
  std::optional<Reply> value_;
  bool done_ = false;  // a value was sent or the channel closed
  asio::steady_timer timer_;  // touched only on its executor
};

struct PendingEntry {
  std::shared_ptr<ReplyChannel> reply;  // null once a reply went out
  IntentRequestFrame request;
  std::vector<ServerFrame> frames;
  std::optional<std::string> idempotency_key;
  Monotonic answer_deadline;
  Monotonic hard_deadline;
  std::optional<Monotonic> replay_deadline;
  std::unordered_set<std::string> action_fingerprints;
  std::uint64_t session_token = 0;
  std::uint64_t transport_token = 0;
  bool replayed = false;

  PendingEntry() = default;
  PendingEntry(PendingEntry&&) = default;
  PendingEntry& operator=(PendingEntry&&) = default;
  ~PendingEntry();  // an entry dropped without a reply closes its channel
};

struct ReplayRecord {
  IntentRequestFrame request;
  std::optional<std::string> idempotency_key;
  Monotonic replay_deadline;
  std::uint64_t session_token = 0;
  std::uint64_t transport_token = 0;
};

using FrameCallback = std::function<void(const ServerFrame&)>;

class DeliveryQueue {
 public:
  explicit DeliveryQueue(std::shared_ptr<DeadlineClock> clock);

  // Locks. The returned channel yields exactly one Reply, or closes.
  std::shared_ptr<ReplyChannel> enqueue_pending(const IntentRequestFrame& frame, std::uint64_t session_token,
                                                std::uint64_t transport_token, bool replayed,
                                                const asio::any_io_executor& executor);
  bool is_request_pending(const std::string& id);  // locks
  void replay_pending_entry(const std::string& id, std::uint64_t session_token,
                            std::uint64_t transport_token);  // locks

  // The queue lock, for the calls below.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(m_); }
  PendingEntry* find_pending_entry(const std::string& id);
  static Monotonic pending_deadline(const PendingEntry& entry);
  void settle_pending(const std::string& id, ClientError code);
  bool expired(const PendingEntry& entry) const { return pending_deadline(entry) <= clock_->now(); }

  // A text message of the realtime session; ignored when it is not an answer we wait for.
  void handle_inbound_text(std::string_view text, const FrameCallback& callback);
  // After a transport loss: settle or replay each entry present now.
  void sweep_after_transport_loss(std::uint64_t session_token, std::uint64_t transport_token);

  std::int64_t wall_clock_ms() const { return std::max<std::int64_t>(0, clock_->wall_ms()); }
  DeadlineClock& clock() const { return *clock_; }
  std::vector<ReplayRecord> replay_records();  // locks; a copy
  std::size_t size();                          // locks

 private:
  void remove_locked(const std::string& id);

  std::shared_ptr<DeadlineClock> clock_;
  std::mutex m_;
  std::unordered_map<std::string, PendingEntry> table_;
  std::deque<ReplayRecord> replay_list_;
  std::unordered_set<std::string> replay_set_;
};

// Answer bodies: one JSON value (a list of at most 256 frames, or one frame).
Result<std::vector<ServerFrame>> decode_server_frames(std::string_view body);
Result<void> check_answer_correlation(const IntentRequestFrame& request, const std::vector<ServerFrame>& frames);
// The fingerprint that makes a repeated pending.action count once.
std::string pending_action_fingerprint(const PendingActionFrame& frame);

}  // namespace quorvel::vospex
