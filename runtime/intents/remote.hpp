#pragma once
// What intent dispatch needs of the remote stream: the exchange lock, the
// session epoch, the replay and emission of page frames, the remote exchange,
// the retry wake-up and the sign-in ceremonies. The stream subsystem
// implements it; until then DispatchEnv carries none and these routes answer
// "STREAM_TRANSPORT_UNAVAILABLE".
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/async_lock.hpp"
#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel::intents {

struct EmissionSummary {
  std::optional<std::string> error;  // the first delivery failure code
  bool deferred = false;
  bool quarantined = false;
  bool degraded = false;
};

// "quarantined", else "degraded", else "deferred", else "complete".
std::string_view delivery_status_word(const EmissionSummary& summary);

struct RemoteOutcome {
  std::vector<Json> frames;
  std::optional<std::string> error;
  Json data;
  std::optional<Json> response;  // the service's answer record; ceremonies leave it unset
  std::string source;
};

struct ReplayOutcome {
  std::vector<Json> frames;
  EmissionSummary summary;
};

class RemoteServices {
 public:
  virtual ~RemoteServices() = default;
  virtual std::uint64_t session_epoch() = 0;
  virtual bool session_blocked() = 0;
  virtual boost::asio::awaitable<AsyncLockGuard> acquire_runtime_lock() = 0;
  virtual boost::asio::awaitable<Result<ReplayOutcome>> replay_emission_debts() = 0;
  virtual boost::asio::awaitable<Result<RemoteOutcome>> exchange_remote_command(std::string command,
                                                                                std::optional<Json> params,
                                                                                std::uint64_t epoch) = 0;
  // Adds its results to `summary`.
  virtual boost::asio::awaitable<Result<void>> emit_stream_frames(const std::vector<Json>& frames,
                                                                  EmissionSummary& summary, bool durable,
                                                                  std::uint64_t epoch,
                                                                  const std::vector<Json>& replayed) = 0;
  virtual Result<void> schedule_retry_wakeup() = 0;
  // Runs under the caller's exchange lock (the guard stays with the caller;
  // the driver never takes the lock itself).
  virtual boost::asio::awaitable<Result<RemoteOutcome>> run_auth_ceremony(std::string command,
                                                                          std::optional<Json> params,
                                                                          const AsyncLockGuard& held) = 0;
};

}  // namespace quorvel::intents
