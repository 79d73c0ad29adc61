#include "runtime/intents/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/intents/resolve_sync.hpp"
#include "runtime/intents/task_runner.hpp"

namespace quorvel::intents {
namespace {

template <class Work>
boost::asio::awaitable<Result<Json>> off_executor(const DispatchEnv& env, Work work) {
  if (!env.cpu_pool) co_return work();
  // co_spawn hands back a default-constructible value; Result is not one.
  auto r = co_await boost::asio::co_spawn(
      env.cpu_pool->get_executor(),
      [w = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result<Json>>> { co_return w(); },
      boost::asio::use_awaitable);
  co_return std::move(*r);
}

NativeResult remote_unavailable(const std::string& command) {
  NativeResult r = NativeResult::failure(command, std::string(kSourceStream), std::string(kStreamUnavailable));
  // Nothing was replayed or emitted: the empty summary's word.
  r.delivery = "complete";
  return r;
}

}  // namespace

boost::asio::awaitable<Result<NativeResult>> dispatch_intent(DispatchEnv env, ResolvePayload payload) {
  const std::string& command = payload.command;
  if (!env.context) co_return fail("RUNTIME_STATE_UNAVAILABLE");
  IntentContext& ctx = *env.context;

  if (is_auth_ceremony_command(command))
    co_return NativeResult::failure(command, std::string(kSourceCeremony), std::string(kStreamUnavailable));
  if (is_stream_route(command)) co_return remote_unavailable(command);

  if (is_runner_task_command(command)) {
    auto r = co_await off_executor(env, [&]() -> Result<Json> { return run_runner_task(payload.params, ctx.store.get()); });
    if (r) co_return NativeResult::success(command, std::string(kSourceRunner), std::move(r.value()));
    co_return NativeResult::failure(command, std::string(kSourceRunner), std::move(r).error().text);
  }

  auto r = co_await off_executor(env, [&]() { return resolve_sync(ctx, command, payload.params); });
  if (r) co_return NativeResult::success(command, std::string(kSourceResolver), std::move(r.value()));
  co_return NativeResult::failure(command, std::string(kSourceResolver), std::move(r).error().text);
}

boost::asio::awaitable<Result<Json>> resolve_intent(DispatchEnv env, Json payload) {
  auto p = read_resolve_payload(payload);
  if (!p) co_return std::move(p).error();
  auto result = co_await dispatch_intent(std::move(env), std::move(p.value()));
  if (!result) co_return std::move(result).error();
  co_return result->to_json();
}

}  // namespace quorvel::intents
