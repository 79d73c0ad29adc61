#pragma once
// The ceremonies bound to the stream: exchanges, session subject, identity
// purge and deferred frames go through the stream core; the recovery proofs
// run on the CPU pool when one is given.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/intents/ceremony.hpp"
#include "runtime/stream/stream_core.hpp"

namespace quorvel::intents {

class StreamCeremonyHost final : public CeremonyHost {
 public:
  StreamCeremonyHost(std::shared_ptr<stream::StreamCore> core, std::shared_ptr<boost::asio::thread_pool> pool)
      : core_(std::move(core)), pool_(std::move(pool)) {}
  const store::EncryptedStore& store() override { return *core_->store(); }
  std::int64_t now_ms() override { return core_->clock().now_ms(); }
  std::uint64_t session_epoch() override { return core_->epoch(); }
  boost::asio::awaitable<Result<RemoteOutcome>> exchange(std::string operation, Json params,
                                                         std::uint64_t epoch) override;
  Result<RemoteOutcome> persist_session_subject(std::vector<Json> frames, Json data, std::optional<std::string> error,
                                                const std::string& email) override;
  Error purge_identity_state(std::string_view code) override;
  void defer_frames(const std::vector<Json>& frames) override;
  boost::asio::awaitable<void> run_heavy(std::function<void()> work) override;

 private:
  std::shared_ptr<stream::StreamCore> core_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
};

using CeremonyHook = std::function<boost::asio::awaitable<Result<RemoteOutcome>>(std::string, std::optional<Json>)>;

// What StreamServices::ceremony is set to.
CeremonyHook stream_auth_ceremony(std::shared_ptr<stream::StreamCore> core,
                                  std::shared_ptr<boost::asio::thread_pool> pool);

}  // namespace quorvel::intents
