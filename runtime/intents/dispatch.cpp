/*
 * Picks the part of the runtime that answers a page command and folds what it returns into one
 * NativeResult. resolve_intent reads the payload and hands it to dispatch_intent, whose checks run
 * in a fixed order and end in the synchronous resolver. The two remote branches take the runtime
 * lock before they exchange anything and keep it until the frames are emitted and the answer is
 * built. Two kinds of failure stay apart: a command that failed is a NativeResult with an error
 * text, while an Error refuses the call as a whole.
 */
#include "runtime/intents/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/intents/resolve_sync.hpp"
#include "runtime/intents/module_fetch.hpp"
#include "runtime/intents/output_save.hpp"
#include "runtime/intents/task_runner.hpp"

namespace quorvel::intents {
namespace {

// Runs work on the pool and resumes the caller on its own executor with the value. Work may
// capture the caller's locals by reference, because the caller's coroutine frame stays suspended
// until the work is done.
template <class Work, class T = std::invoke_result_t<Work&>>
boost::asio::awaitable<T> off_executor(const DispatchEnv& env, Work work) {
  // Without a pool the work blocks the thread that runs the coroutine.
  if (!env.cpu_pool) co_return work();
  // co_spawn hands back a default-constructible value; Result is not one.
  auto r = co_await boost::asio::co_spawn(
      env.cpu_pool->get_executor(),
      [w = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<T>> { co_return w(); },
      boost::asio::use_awaitable);
  // The optional is filled whenever this line is reached, since an exception from the work is
  // rethrown by the co_await above.
  co_return std::move(*r);
}

void set_delivery(NativeResult& r, const EmissionSummary& summary) {
  r.delivery = std::string(delivery_status_word(summary));
  r.delivery_error = summary.error;
}

// The answer of an outcome whose frames were emitted (or failed to be).
NativeResult from_outcome(const std::string& command, RemoteOutcome& outcome, const EmissionSummary& summary,
                          const Result<void>& emitted) {
  // Moves the data out of a successful outcome, so callers must not read outcome.data afterwards.
  // On an error the data is dropped.
  NativeResult r = outcome.error ? NativeResult::failure(command, outcome.source, *outcome.error)
                                 : NativeResult::success(command, outcome.source, std::move(outcome.data));
  set_delivery(r, summary);
  if (!emitted) {
    // The command was delivered: report the lost frames, not a failed command.
    r.delivery = "degraded";
    r.delivery_error = std::string(emitted.error().code());
  }
  return r;
}

// The lock is taken before the ceremony and the guard is passed in, so ceremony and emission run
// under one hold. A ceremony that fails has no frames to emit, and its answer carries no delivery
// word.
boost::asio::awaitable<Result<NativeResult>> ceremony_branch(RemoteServices& remote, const std::string& command,
                                                             std::optional<Json> params) {
  AsyncLockGuard guard = co_await remote.acquire_runtime_lock();
  auto outcome = co_await remote.run_auth_ceremony(command, std::move(params), guard);
  if (!outcome) co_return NativeResult::failure(command, std::string(kSourceCeremony), outcome.error().text);
  EmissionSummary summary;
  // The epoch is read after the ceremony, so a change the ceremony made to it is already counted.
  auto emitted = co_await remote.emit_stream_frames(outcome->frames, summary, true, remote.session_epoch(), {});
  NativeResult r = from_outcome(command, *outcome, summary, emitted);
  guard.release();
  co_return r;
}

boost::asio::awaitable<Result<NativeResult>> remote_branch(RemoteServices& remote, const std::string& command,
                                                           std::optional<Json> params) {
  // Covers "auth.logout" and names below it such as "auth.logout.x", but not "auth.logoutx".
  const bool logout = command == "auth.logout" || command.starts_with("auth.logout.");
  // Read before waiting for the lock. Comparing it again once the lock is held shows whether the
  // session changed during the wait, and the exchange is told which session the command was meant
  // for.
  const std::uint64_t epoch0 = remote.session_epoch();
  AsyncLockGuard guard = co_await remote.acquire_runtime_lock();
  ReplayOutcome replay;
  // Frames still owed are replayed before the new command, but only for the same session, and not
  // ahead of a logout or while the session is blocked. Otherwise replay stays empty and the
  // command goes on without it.
  if (remote.session_epoch() == epoch0 && !logout && !remote.session_blocked()) {
    auto r = co_await remote.replay_emission_debts();
    // A replay that fails refuses the call before the command is sent.
    if (!r) co_return std::move(r).error();
    replay = std::move(r.value());
  }
  auto outcome = co_await remote.exchange_remote_command(command, std::move(params), epoch0);
  if (!outcome) {
    // The exchange failed, so a later retry is scheduled first; if even that fails, the call is
    // refused. Otherwise the command fails, with the delivery state of the replay that did take
    // place.
    if (auto w = remote.schedule_retry_wakeup(); !w) co_return std::move(w).error();
    NativeResult r = NativeResult::failure(command, std::string(kSourceStream), outcome.error().text);
    set_delivery(r, replay.summary);
    co_return r;
  }
  std::optional<Json> status, upstream_error;
  if (outcome->response && outcome->response->is_object()) {
    // The members are copied as received. The setters further down decide whether they are well
    // formed enough to appear in the answer.
    if (auto it = outcome->response->find("status"); it != outcome->response->end()) status = *it;
    if (auto it = outcome->response->find("error"); it != outcome->response->end()) upstream_error = *it;
  }
  // A logout that succeeded hands its frames over without recording debts.
  const bool durable = !logout || outcome->error.has_value();
  // Starts from the replay's summary, so the delivery word covers replayed and new frames
  // together.
  EmissionSummary summary = replay.summary;
  auto emitted =
      co_await remote.emit_stream_frames(outcome->frames, summary, durable, remote.session_epoch(), replay.frames);
  NativeResult r = from_outcome(command, *outcome, summary, emitted);
  if (status) r.set_upstream_status(*status);
  if (upstream_error) r.set_upstream_error(*upstream_error);
  guard.release();
  co_return r;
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
  // The id is checked before the store is touched, so a malformed request costs no read.
  auto id = read_task_policy_id(params);
  if (!id) co_return std::move(id).error();
  auto stored = co_await off_executor(env, [&]() -> Result<std::optional<Json>> {
    if (!ctx.store) return fail("SQLCIPHER_UNAVAILABLE");
    return store::read_local_state(*ctx.store, task_policy_key(*id));
  });
  if (!stored) co_return std::move(stored).error();
  // Read once and used for both evaluations: a policy replaced in the store during the download
  // does not change the task halfway.
  const std::optional<Json> policy = std::move(stored.value());
  // Dereferencing params relies on read_task_policy_id having refused a request without them.
  auto evaluate = [&]() { return evaluate_task(ctx.data_dir, policy, *params, ctx.task_anchor); };
  // A result wins over an error; an outcome with neither still wants its module.
  auto answer = [](TaskOutcome& out) -> Result<Json> {
    if (out.result) return std::move(*out.result);
    if (out.error) return std::move(*out.error);
    return fail("RUNNER_TASK_MODULE_UNAVAILABLE");
  };
  TaskOutcome first = co_await off_executor(env, evaluate);
  // Without a module request the first evaluation is final and nothing is downloaded.
  if (!first.module) co_return answer(first);
  auto fetched = co_await fetch_module(ctx.module_fetch, ctx.data_dir, first.module->module_url,
                                       first.module->module_sha256);
  if (!fetched) co_return std::move(fetched).error();
  // A second request for the module ends the branch.
  TaskOutcome second = co_await off_executor(env, evaluate);
  co_return answer(second);
}

}  // namespace

// The gravest state wins: a summary that is both degraded and deferred reads "degraded".
std::string_view delivery_status_word(const EmissionSummary& s) {
  if (s.quarantined) return "quarantined";
  if (s.degraded) return "degraded";
  if (s.deferred) return "deferred";
  return "complete";
}

// Both parameters are taken by value and live in the coroutine frame, so the references to the
// command and the context stay valid across each co_await.
boost::asio::awaitable<Result<NativeResult>> dispatch_intent(DispatchEnv env, ResolvePayload payload) {
  const std::string& command = payload.command;
  if (!env.context) co_return fail("RUNTIME_STATE_UNAVAILABLE");
  IntentContext& ctx = *env.context;

  // Comes before the stream check, so a ceremony command runs as a ceremony even if the registry
  // also gives it a stream route.
  if (is_auth_ceremony_command(command)) {
    if (env.remote) co_return co_await ceremony_branch(*env.remote, command, payload.params);
    co_return NativeResult::failure(command, std::string(kSourceCeremony), std::string(kStreamUnavailable));
  }
  if (is_stream_route(command)) {
    if (env.remote) co_return co_await remote_branch(*env.remote, command, payload.params);
    co_return remote_unavailable(command);
  }

  if (is_runner_task_command(command)) {
    auto r = co_await runner_task_branch(env, payload.params);
    if (r) co_return NativeResult::success(command, std::string(kSourceRunner), std::move(r.value()));
    // Errors of the runner branch, including those from the store, become a failed command and not
    // a refused call.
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
  // Only refusals leave as an Error. A failed command goes on to the next line and reaches the
  // page as JSON with "ok" false.
  if (!result) co_return std::move(result).error();
  co_return result->to_json();
}

}  // namespace quorvel::intents
