#pragma once
// The remote exchange and everything it settles: session adoption and
// persistence, the identity purge, the two-phase logout with its barrier and
// recovery, and the services intent dispatch reaches the stream through.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/intents/remote.hpp"
#include "runtime/stream/stream_core.hpp"

namespace quorvel::stream {

using intents::RemoteOutcome;

inline constexpr std::string_view kSessionKey = "stream.session";
inline constexpr std::string_view kSubjectKey = "auth.subject";
inline constexpr std::string_view kLogoutBarrierKey = "runtime.internal.logout_pending";

// Caller holds the exchange lock for the whole call.
boost::asio::awaitable<Result<RemoteOutcome>> exchange_remote_command(StreamCore& core, std::string command,
                                                                      std::optional<Json> payload,
                                                                      std::uint64_t expected_epoch);

// Ends every trace of the signed-in identity; answers the text its caller fails with.
Error purge_identity_state(StreamCore& core, std::string_view code);

Result<RemoteOutcome> persist_session_subject(StreamCore& core, std::vector<Json> frames, Json data,
                                              std::optional<std::string> error, const std::string& email);

// Start-up: the stored session goes into the holder unconfirmed, so the first
// command restores it. An absent key leaves the session empty.
Result<void> load_persisted_session(StreamCore& core);

// --- logout -----------------------------------------------------------------------

// Inside the caller's transaction.
Result<bool> logout_pending(store::Connection& c);
Result<void> refuse_when_logout_pending(store::Connection& c);

Result<bool> read_logout_status(const store::EncryptedStore& store);
Result<bool> recover_pending_logout(const store::EncryptedStore& store, OutboxHooks& outbox);
Result<bool> check_logout_state(StreamCore& core);
Result<void> finalize_logout(StreamCore& core);
Result<RemoteOutcome> logout_outcome(StreamCore& core, std::string_view reason);
boost::asio::awaitable<Result<RemoteOutcome>> remote_logout(StreamCore& core, std::string command,
                                                            std::optional<Json> payload);

// What start-up does before the store is used: a logout left pending is
// finished. True when one was (the runtime then starts logged out).
Result<bool> recover_logout_at_start(StreamCore& core);

// --- the dispatch seam ------------------------------------------------------------

class StreamServices final : public intents::RemoteServices {
 public:
  explicit StreamServices(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
  std::uint64_t session_epoch() override { return core_->epoch(); }
  bool session_blocked() override { return core_->session_blocked(); }
  boost::asio::awaitable<AsyncLockGuard> acquire_runtime_lock() override;
  boost::asio::awaitable<Result<intents::ReplayOutcome>> replay_emission_debts() override;
  boost::asio::awaitable<Result<RemoteOutcome>> exchange_remote_command(std::string command, std::optional<Json> params,
                                                                        std::uint64_t epoch) override;
  boost::asio::awaitable<Result<void>> emit_stream_frames(const std::vector<Json>& frames,
                                                          intents::EmissionSummary& summary, bool durable,
                                                          std::uint64_t epoch,
                                                          const std::vector<Json>& replayed) override;
  Result<void> schedule_retry_wakeup() override;
  boost::asio::awaitable<Result<RemoteOutcome>> run_auth_ceremony(std::string command, std::optional<Json> params,
                                                                  const AsyncLockGuard& held) override;

  // The sign-in ceremonies, when wired; without them a ceremony answers
  // "STREAM_TRANSPORT_UNAVAILABLE".
  std::function<boost::asio::awaitable<Result<RemoteOutcome>>(std::string, std::optional<Json>)> ceremony;

 private:
  std::shared_ptr<StreamCore> core_;
};

}  // namespace quorvel::stream
