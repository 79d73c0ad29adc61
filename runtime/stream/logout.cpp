// The two-phase logout: barrier, send, settle, and recovery of a logout that
// a crash or a failed finish left behind.
#include "runtime/stream/exchange.hpp"

#include "runtime/stream/emission.hpp"
#include "runtime/stream/stream_log.hpp"

namespace quorvel::stream {
namespace {

using store::Connection;
using store::Statement;
using store::Transaction;

Json already_blocked_answer(bool recovered) {
  Json d = Json::object();
  d["logged_out"] = true;
  d["remote_status"] = recovered ? "ambiguous" : "already_logged_out";
  d["recovered_pending_logout"] = recovered;
  return d;
}

RemoteOutcome local_outcome(Json data) {
  RemoteOutcome o;
  o.data = std::move(data);
  o.source = "runtime_logout";
  return o;
}

}  // namespace

Result<bool> logout_pending(Connection& c) {
  auto st = Statement::prepare(c, "SELECT EXISTS(SELECT 1 FROM local_state WHERE key = ?1)");
  if (!st) return fail("LOGOUT_BARRIER_QUERY_FAILED", st.error().text);
  if (auto b = st->bind_text(1, kLogoutBarrierKey); !b) return fail("LOGOUT_BARRIER_QUERY_FAILED", b.error().text);
  auto row = st->step();
  if (!row) return fail("LOGOUT_BARRIER_QUERY_FAILED", row.error().text);
  if (!*row) return fail("LOGOUT_BARRIER_QUERY_FAILED", "no row");
  return st->column_int64(0) != 0;
}

Result<void> refuse_when_logout_pending(Connection& c) {
  auto p = logout_pending(c);
  if (!p) return std::move(p).error();
  if (*p) return fail("LOGOUT_PENDING");
  return {};
}

Result<bool> read_logout_status(const store::EncryptedStore& store) {
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes&) -> Result<bool> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("LOGOUT_STATUS_TRANSACTION_FAILED", tx.error().text);
    auto p = logout_pending(c);
    if (!p) return p;
    auto commit = tx->commit();
    if (!commit) return fail("LOGOUT_STATUS_COMMIT_FAILED", commit.error().text);
    return p;
  });
}

Result<bool> recover_pending_logout(const store::EncryptedStore& store, OutboxHooks& outbox) {
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<bool> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("LOGOUT_RECOVERY_TRANSACTION_FAILED", tx.error().text);
    auto p = logout_pending(c);
    if (!p) return p;
    if (*p) {
      if (auto r = outbox.purge_on_logout(c, mk); !r) return std::move(r).error();
    } else if (auto r = outbox.load_remote_delivery_epoch(c, mk); !r) {
      return std::move(r).error();
    }
    auto commit = tx->commit();
    if (!commit) return fail("LOGOUT_RECOVERY_COMMIT_FAILED", commit.error().text);
    return p;
  });
}

namespace {

// A logout that stopped midway: the runtime reset it still owes, then the
// store's own recovery. True when a pending logout was finished.
Result<bool> finish_interrupted_logout(StreamCore& core) {
  auto status = read_logout_status(*core.store());
  if (!status) return status;
  if (*status)
    if (auto r = reset_runtime_after_logout(core); !r) return std::move(r).error();
  return recover_pending_logout(*core.store(), *core.outbox);
}

}  // namespace

Result<bool> check_logout_state(StreamCore& core) {
  auto guard = lock_emission_delivery(core);
  if (!guard) return std::move(guard).error();
  auto recovered = finish_interrupted_logout(core);
  if (!recovered) return recovered;
  if (*recovered) core.advance_epoch();
  return recovered;
}

Result<void> finalize_logout(StreamCore& core) {
  auto guard = lock_emission_delivery(core);
  if (!guard) return std::move(guard).error();
  if (auto r = reset_runtime_after_logout(core); !r) return r;
  auto purged = store::run_store_operation(*core.store(), [&](Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("LOGOUT_FINALIZE_TRANSACTION_FAILED", tx.error().text);
    auto p = logout_pending(c);
    if (!p) return std::move(p).error();
    if (!*p) return fail("LOGOUT_BARRIER_MISSING");
    if (auto r = core.outbox->purge_on_logout(c, mk); !r) return r;
    auto commit = tx->commit();
    if (!commit) return fail("LOGOUT_FINALIZE_COMMIT_FAILED", commit.error().text);
    return {};
  });
  if (!purged) return purged;
  core.advance_epoch();
  return {};
}

Result<RemoteOutcome> logout_outcome(StreamCore& core, std::string_view reason) {
  if (auto f = finalize_logout(core); !f) return fail("LOGOUT_LOCAL_FINALIZE_FAILED", f.error().text);
  if (auto i = invalidate_stream_session(core.client()); !i)
    return fail("LOGOUT_SESSION_INVALIDATION_FAILED", i.error().text);
  Json d = Json::object();
  d["logged_out"] = true;
  d["remote_status"] = "ambiguous";
  d["reason"] = std::string(reason);
  return local_outcome(std::move(d));
}

namespace {

// Completes a logout left behind and answers as for a blocked session.
Result<RemoteOutcome> answer_already_blocked(StreamCore& core) {
  auto recovered = check_logout_state(core);
  if (!recovered) return std::move(recovered).error();
  if (auto i = invalidate_stream_session(core.client()); !i) return std::move(i).error();
  return local_outcome(already_blocked_answer(*recovered));
}

}  // namespace

boost::asio::awaitable<Result<RemoteOutcome>> remote_logout(StreamCore& core, std::string command,
                                                            std::optional<Json> payload) {
  StreamClient& client = core.client();
  if (client.session_blocked.load()) co_return answer_already_blocked(core);

  // Prepare: the barrier goes to disk before anything is sent.
  bool barrier_found = false;
  auto prepared = store::run_store_operation(*core.store(), [&](Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("LOGOUT_PREPARE_TRANSACTION_FAILED", tx.error().text);
    auto p = logout_pending(c);
    if (!p) return std::move(p).error();
    if (*p) {
      barrier_found = true;
      return fail("LOGOUT_ALREADY_PENDING");
    }
    Json barrier = Json::object({{"state", "pending"}, {"prepared_at", core.clock().now_ms()}});
    if (auto w = store::upsert_local_state(c, mk, kLogoutBarrierKey, barrier, false, core.clock()); !w)
      return fail("LOGOUT_PREPARE_BARRIER_FAILED", w.error().text);
    auto commit = tx->commit();
    if (!commit) return fail("LOGOUT_PREPARE_COMMIT_FAILED", commit.error().text);
    return {};
  });
  // A barrier on an unblocked session (an earlier local finish failed before
  // its swap) would refuse every later logout: finish that one instead.
  if (barrier_found) co_return answer_already_blocked(core);
  if (!prepared) co_return fail("LOGOUT_PREPARE_FAILED", prepared.error().text);

  // Send. From here on the logout always ends in a local finish.
  auto send = [&]() -> boost::asio::awaitable<Result<StreamAnswer>> {
    if (!is_logout_operation(command)) co_return fail("STREAM_LOGOUT_COMMAND_REQUIRED");
    if (auto ok = check_stream_command(command, payload); !ok) co_return std::move(ok).error();
    bool expected = false;
    if (!client.session_blocked.compare_exchange_strong(expected, true)) co_return fail("STREAM_SESSION_BLOCKED");
    StreamSession copy;
    {
      auto guard = client.session_lock.lock();
      if (!guard) co_return std::move(guard).error();
      copy = copy_session_fields(client.session);
    }
    if (!client.transport()) co_return fail("STREAM_TRANSPORT_UNAVAILABLE");
    auto r = co_await request_intent_over_stream(command, payload, std::nullopt, *client.transport(), copy);
    copy.wipe();
    co_return r;
  };
  auto answer = co_await send();
  if (!answer) {
    stream_log("logout sent without an answer", answer.error().code());
    co_return logout_outcome(core, "LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE");
  }
  const Json& response = answer->answer;
  if (!intent_command_name(response, command)) co_return logout_outcome(core, "LOGOUT_RESPONSE_COMMAND_MISMATCH");
  auto is_true = [&](const char* name) {
    auto it = response.find(name);
    return it != response.end() && it->is_boolean() && it->get<bool>();
  };
  if (!is_true("authoritative")) co_return logout_outcome(core, "LOGOUT_RESPONSE_NOT_AUTHORITATIVE");

  if (is_true("ok")) {
    auto finished = finalize_logout(core);
    auto invalidated = invalidate_stream_session(client);
    if (!finished) {
      std::string text = "LOGOUT_FINALIZE_FAILED: " + finished.error().text;
      if (!invalidated) text += "; LOGOUT_SESSION_INVALIDATION_FAILED: " + invalidated.error().text;
      co_return Error(text);
    }
    if (!invalidated) co_return fail("LOGOUT_SESSION_INVALIDATION_FAILED", invalidated.error().text);
    RemoteOutcome o;
    o.frames = std::move(answer->frames);
    o.data = std::move(answer->data);
    o.source = "stream_vospex";
    co_return o;
  }

  // Refused: remove the barrier alone and resume the session.
  const std::string code = core.outbox->rejection_code(response);
  auto cancelled = store::run_store_operation(*core.store(), [&](Connection& c, const SecretBytes&) -> Result<void> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("LOGOUT_CANCEL_TRANSACTION_FAILED", tx.error().text);
    auto n = store::delete_local_state(c, kLogoutBarrierKey);
    if (!n) return fail("LOGOUT_CANCEL_DELETE_FAILED", n.error().text);
    if (*n != 1) return fail("LOGOUT_BARRIER_MISSING");
    auto commit = tx->commit();
    if (!commit) return fail("LOGOUT_CANCEL_COMMIT_FAILED", commit.error().text);
    return {};
  });
  if (!cancelled) {
    auto invalidated = invalidate_stream_session(client);
    std::string text = "LOGOUT_CANCEL_FAILED: " + cancelled.error().text;
    if (!invalidated) text += "; LOGOUT_SESSION_INVALIDATION_FAILED: " + invalidated.error().text;
    co_return Error(text);
  }
  {
    auto guard = client.session_lock.lock();
    if (!guard) co_return fail("LOGOUT_SESSION_RESUME_FAILED", guard.error().text);
    bool expected = true;
    if (!client.session_blocked.compare_exchange_strong(expected, false))
      co_return fail("LOGOUT_SESSION_RESUME_FAILED", "STREAM_SESSION_NOT_BLOCKED");
  }
  RemoteOutcome o;
  o.frames = std::move(answer->frames);
  o.error = code;
  o.data = nullptr;
  o.source = "stream_vospex";
  co_return o;
}

Result<bool> recover_logout_at_start(StreamCore& core) {
  auto recovered = finish_interrupted_logout(core);
  if (!recovered) return recovered;
  if (*recovered) {
    if (auto i = invalidate_stream_session(core.client()); !i) return std::move(i).error();
  }
  return recovered;
}

}  // namespace quorvel::stream
