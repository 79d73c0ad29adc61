#include "runtime/stream/keeper.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/stream/exchange.hpp"
#include "runtime/stream/stream_log.hpp"

namespace quorvel::stream {
namespace {

bool stops_refreshing(std::string_view code) {
  return code == "UNAUTHORIZED" || code.rfind("AUTH_", 0) == 0 || code == "STREAM_SESSION_BLOCKED";
}

}  // namespace

boost::asio::awaitable<KeeperTick> keeper_tick(StreamCore& core, KeeperState& state,
                                               const std::function<std::int64_t()>& now_seconds) {
  auto expiry = session_expiry(core.client());
  if (!expiry) co_return KeeperTick::idle;
  if (state.tried_expiry && *state.tried_expiry == *expiry) co_return KeeperTick::skipped;
  const std::int64_t now = now_seconds();
  // Saturating: a clock read as 0 makes the remainder huge, which skips.
  const std::int64_t remaining = now < 0 || *expiry < now ? -1 : *expiry - now;
  if (!(remaining > 0 && remaining < 901)) co_return KeeperTick::skipped;
  AsyncLockGuard lock = co_await core.exchange_lock().acquire();
  auto again = session_expiry(core.client());
  if (!again || *again != *expiry) co_return KeeperTick::skipped;
  auto outcome = co_await exchange_remote_command(core, "auth.refresh", Json::object(), core.epoch());
  std::optional<std::string> code;
  if (!outcome) code = outcome.error().text;
  else if (outcome->error) code = *outcome->error;
  if (!code) co_return KeeperTick::refreshed;
  stream_log("session refresh failed", Error(*code).code());
  if (stops_refreshing(*code)) {
    state.tried_expiry = *expiry;
    co_return KeeperTick::given_up;
  }
  co_return KeeperTick::failed;
}

void start_session_keeper(std::shared_ptr<StreamCore> core, boost::asio::any_io_executor executor) {
  boost::asio::co_spawn(
      executor,
      [core]() -> boost::asio::awaitable<void> {
        KeeperState state;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        for (;;) {
          timer.expires_after(std::chrono::seconds(60));
          co_await timer.async_wait(boost::asio::use_awaitable);
          (void)co_await keeper_tick(*core, state, now_unix_seconds);
        }
      },
      boost::asio::detached);
}

}  // namespace quorvel::stream
