#include "runtime/intents/ceremony_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/stream/emission_debt.hpp"
#include "runtime/stream/exchange.hpp"
#include "runtime/stream/stream_log.hpp"

namespace quorvel::intents {

namespace asio = boost::asio;

asio::awaitable<Result<RemoteOutcome>> StreamCeremonyHost::exchange(std::string operation, Json params,
                                                                    std::uint64_t epoch) {
  std::optional<Json> payload(std::move(params));
  co_return co_await stream::exchange_remote_command(*core_, std::move(operation), std::move(payload), epoch);
}

Result<RemoteOutcome> StreamCeremonyHost::persist_session_subject(std::vector<Json> frames, Json data,
                                                                  std::optional<std::string> error,
                                                                  const std::string& email) {
  return stream::persist_session_subject(*core_, std::move(frames), std::move(data), std::move(error), email);
}

Error StreamCeremonyHost::purge_identity_state(std::string_view code) {
  return stream::purge_identity_state(*core_, code);
}

void StreamCeremonyHost::defer_frames(const std::vector<Json>& frames) {
  auto delivery = core_->emission_delivery().lock();
  if (!delivery) {
    stream::stream_log("ceremony frames kept no debt", delivery.error().code());
    return;
  }
  for (const Json& frame : frames) {
    auto r = stream::record_emission_debt_at(*core_->store(), frame, kCeremonyDeliveryDeferred, core_->clock());
    if (!r) stream::stream_log("ceremony frame kept no debt", r.error().code());
    else if (r->capacity_exceeded) stream::stream_log("ceremony frame kept no debt", "EMISSION_DEBT_CAPACITY_EXCEEDED");
  }
}

asio::awaitable<void> StreamCeremonyHost::run_heavy(std::function<void()> work) {
  if (!pool_) {
    work();
    co_return;
  }
  // Everything named and shared: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto task = std::make_shared<std::function<void()>>(std::move(work));
  auto body = [task]() -> asio::awaitable<void> {
    (*task)();
    co_return;
  };
  auto spawned = asio::co_spawn(pool_->get_executor(), std::move(body), asio::use_awaitable);
  co_await std::move(spawned);
}

namespace {

// Arguments by value: the frame owns everything the ceremony uses.
asio::awaitable<Result<RemoteOutcome>> run_bound(std::shared_ptr<stream::StreamCore> core,
                                                 std::shared_ptr<asio::thread_pool> pool, std::string command,
                                                 std::optional<Json> params) {
  StreamCeremonyHost host(std::move(core), std::move(pool));
  co_return co_await run_auth_ceremony(host, std::move(command), std::move(params));
}

}  // namespace

CeremonyHook stream_auth_ceremony(std::shared_ptr<stream::StreamCore> core, std::shared_ptr<asio::thread_pool> pool) {
  return [core = std::move(core), pool = std::move(pool)](std::string command, std::optional<Json> params) {
    return run_bound(core, pool, std::move(command), std::move(params));
  };
}

}  // namespace quorvel::intents
