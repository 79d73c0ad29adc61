#include "runtime/intents/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/intents/resolve_sync.hpp"
#include "runtime/intents/module_fetch.hpp"
#include "runtime/intents/output_save.hpp"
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

// The runner, and the module download it may ask for (only with an anchor).
boost::asio::awaitable<Result<Json>> runner_task_branch(const DispatchEnv& env, const std::optional<Json>& params) {
  IntentContext& ctx = *env.context;
  auto id = read_task_policy_id(params);
  if (!id) co_return std::move(id).error();
  std::optional<Json> policy;
  auto evaluate = [&]() -> Result<Json> {
    TaskOutcome out = evaluate_task(ctx.data_dir, policy, *params, ctx.task_anchor);
    if (out.result) return std::move(*out.result);
    if (out.error) return std::move(*out.error);
    return Json(Json::object({{"module_url", out.module->module_url}, {"module_sha256", out.module->module_sha256}}));
  };
  auto first = co_await off_executor(env, [&]() -> Result<Json> {
    if (!ctx.store) return fail("SQLCIPHER_UNAVAILABLE");
    auto stored = store::read_local_state(*ctx.store, task_policy_key(*id));
    if (!stored) return std::move(stored).error();
    policy = std::move(stored.value());
    return Json(nullptr);
  });
  if (!first) co_return std::move(first).error();
  // The runner answers a result only as an object without the request's two members.
  auto is_module_request = [](const Json& v) {
    return v.is_object() && v.size() == 2 && v.contains("module_url") && v.contains("module_sha256");
  };
  auto outcome = co_await off_executor(env, evaluate);
  if (!outcome || !is_module_request(*outcome)) co_return outcome;
  auto fetched = co_await fetch_module(ctx.module_fetch, ctx.data_dir, (*outcome)["module_url"].get<std::string>(),
                                       (*outcome)["module_sha256"].get<std::string>());
  if (!fetched) co_return std::move(fetched).error();
  auto second = co_await off_executor(env, evaluate);
  if (second && is_module_request(*second)) co_return fail("RUNNER_TASK_MODULE_UNAVAILABLE");
  co_return second;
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
    auto r = co_await runner_task_branch(env, payload.params);
    if (r) co_return NativeResult::success(command, std::string(kSourceRunner), std::move(r.value()));
    co_return NativeResult::failure(command, std::string(kSourceRunner), std::move(r).error().text);
  }

  // Route 1 on the desktop, except this one: no recovery letter could be kept otherwise.
  if (command == kOutputSaveCommand) {
    auto r = co_await save_output_file(ctx.choose_save_path, payload.params);
    if (r) co_return NativeResult::success(command, std::string(kSourceResolver), std::move(r.value()));
    co_return NativeResult::failure(command, std::string(kSourceResolver), std::move(r).error().text);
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
