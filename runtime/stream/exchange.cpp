#include "runtime/stream/exchange.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/crypto/sealed_blob.hpp"
#include "common/core/text.hpp"
#include "runtime/stream/emission.hpp"
#include "runtime/stream/stream_log.hpp"
#include "runtime/transport/vospex/session/guard.hpp"

namespace quorvel::stream {
namespace {

using store::Connection;
using store::Statement;
using store::Transaction;

bool is_true_member(const Json& o, const char* name) {
  if (!o.is_object()) return false;
  auto it = o.find(name);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The session texts sealed under "stream.session", written from the wiping
// buffer without passing through a JSON tree.
Result<void> write_session_record(Connection& c, const SecretBytes& mk, const SecretString& text, std::int64_t now) {
  auto sealed = seal_blob(mk.view(), text.bytes(), kRowBlobCodes);
  if (!sealed) return std::move(sealed).error();
  auto st = Statement::prepare(c,
                               "INSERT INTO local_state (key, encrypted_value, updated_at, optimistic) VALUES (?1, ?2, ?3, 0) "
                               "ON CONFLICT(key) DO UPDATE SET encrypted_value = excluded.encrypted_value, "
                               "updated_at = excluded.updated_at, optimistic = excluded.optimistic");
  if (!st) return Error(st.error().text);
  Result<void> b = st->bind_text(1, kSessionKey);
  if (b) b = st->bind_blob(2, *sealed);
  if (b) b = st->bind_int64(3, now);
  if (!b) return Error(b.error().text);
  auto done = st->step();
  if (!done) return Error(done.error().text);
  return {};
}

RemoteOutcome outcome_with_events(StreamCore& core, std::vector<Json> frames, std::optional<std::string> error,
                                  Json data, std::optional<Json> upstream, std::string source) {
  core.outbox->collect_reconciliation_events(frames);
  RemoteOutcome o;
  o.frames = std::move(frames);
  o.error = std::move(error);
  o.data = std::move(data);
  o.response = std::move(upstream);
  o.source = std::move(source);
  return o;
}

Result<bool> outbox_row_queued(StreamCore& core, const std::string& outbox_id) {
  return store::run_store_operation(*core.store(), [&](Connection& c, const SecretBytes&) -> Result<bool> {
    auto st = Statement::prepare(c, "SELECT EXISTS(SELECT 1 FROM pending_intents WHERE id = ?1)");
    if (!st) return fail("OUTBOX_PENDING_EXISTS_FAILED", st.error().text);
    if (auto b = st->bind_text(1, outbox_id); !b) return fail("OUTBOX_PENDING_EXISTS_FAILED", b.error().text);
    auto row = st->step();
    if (!row) return fail("OUTBOX_PENDING_EXISTS_FAILED", row.error().text);
    if (!*row) return fail("OUTBOX_PENDING_EXISTS_FAILED", "no row");
    return st->column_int64(0) != 0;
  });
}

boost::asio::awaitable<Result<RemoteOutcome>> alarm_answer(StreamCore& core, const std::string& command,
                                                           const Json& payload) {
  auto receipt = core.outbox->enqueue_outbox_command(command, payload, std::nullopt);
  if (!receipt) co_return std::move(receipt).error();
  auto id_it = receipt->is_object() ? receipt->find("outbox_id") : receipt->end();
  if (!receipt->is_object() || id_it == receipt->end() || !id_it->is_string())
    co_return fail("ALARM_RESPONSE_OUTBOX_ID_MISSING");
  const std::string outbox_id = id_it->get<std::string>();
  auto drained = co_await core.outbox->drain_outbox();
  std::vector<Json> frames = std::move(drained.frames);
  const std::size_t first_event = frames.size();
  core.outbox->collect_reconciliation_events(frames);
  auto queued = outbox_row_queued(core, outbox_id);
  if (!queued) co_return std::move(queued).error();

  const Json* match = nullptr;
  for (std::size_t i = first_event; i < frames.size() && !match; ++i) {
    const Json& e = frames[i];
    if (!e.is_object()) continue;
    auto src = e.find("source");
    auto data = e.find("data");
    if (src == e.end() || *src != "runtime_reconciliation" || data == e.end() || !data->is_object()) continue;
    auto oid = data->find("outbox_id");
    if (oid != data->end() && oid->is_string() && *oid == outbox_id) match = &e;
  }
  RemoteOutcome o;
  Json r = *receipt;
  if (*queued) {
    r["persisted"] = true;
    r["durability"] = "local_outbox";
    r["status"] = "queued";
    r["queued"] = true;
    o.data = std::move(r);
    o.source = "encrypted_outbox";
  } else {
    std::string event = match && match->contains("event") && (*match)["event"].is_string()
                            ? (*match)["event"].get<std::string>() : std::string();
    const Json* data = match ? &(*match)["data"] : nullptr;
    if (event == "reconciliation.confirmed" || event == "reconciliation.corrected") {
      r["persisted"] = true;
      r["durability"] = "authoritative_remote";
      auto oc = data->find("outcome");
      r["status"] = oc != data->end() && oc->is_string() ? oc->get<std::string>() : std::string("confirmed");
      r["queued"] = false;
      o.data = std::move(r);
      o.source = "stream_vospex";
    } else if (event == "reconciliation.rolled_back") {
      auto reason = data->find("reason");
      o.error = reason != data->end() && reason->is_string() ? reason->get<std::string>()
                                                             : std::string("ALARM_RESPONSE_REJECTED");
      o.data = nullptr;
      o.source = "stream_vospex";
    } else {
      o.error = "ALARM_RESPONSE_DURABILITY_UNPROVEN";
      o.data = nullptr;
      o.source = "encrypted_outbox";
    }
  }
  o.frames = std::move(frames);
  co_return o;
}

// "put:" commands queued instead of sent: drain frames, stored events, receipt.
Result<RemoteOutcome> queue_instead(StreamCore& core, const std::string& command, const Json& payload,
                                    std::vector<Json> drain_frames, const std::optional<OutboxIds>& ids) {
  auto receipt = core.outbox->enqueue_outbox_command(command, payload, ids);
  if (!receipt) return std::move(receipt).error();
  return outcome_with_events(core, std::move(drain_frames), std::nullopt, std::move(*receipt), std::nullopt,
                             "encrypted_outbox");
}

// The payload's own request id when it is a clean identifier, else the outbox id.
std::string clean_request_id(const Json& payload, const std::string& outbox_id) {
  if (payload.is_object()) {
    auto it = payload.find("request_id");
    if (it != payload.end() && it->is_string()) {
      std::string t(trim_white_space(it->get_ref<const std::string&>()));
      if (vospex::is_identifier(t)) return t;
    }
  }
  return outbox_id;
}

void note_realtime_attempt(RealtimeBackoff& backoff, const Clock& clock, const Result<void>& connected) {
  if (connected) {
    backoff.succeeded();
    return;
  }
  backoff.failed(clock.monotonic());
  stream_log("realtime connection not made", connected.error().code());
}

// Holds its own copies: the exchange that started it does not wait for it.
boost::asio::awaitable<void> background_realtime_attempt(std::function<boost::asio::awaitable<Result<void>>()> connect,
                                                         std::shared_ptr<RealtimeBackoff> backoff, const Clock* clock) {
  auto connected = co_await connect();
  note_realtime_attempt(*backoff, *clock, connected);
}

}  // namespace

Error purge_identity_state(StreamCore& core, std::string_view code) {
  auto invalidated = invalidate_stream_session(core.client());
  auto reset = reset_runtime_after_logout(core);
  auto purged = store::run_store_operation(*core.store(), [&](Connection& c, const SecretBytes& mk) -> Result<void> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("IDENTITY_STATE_PURGE_TRANSACTION_FAILED", tx.error().text);
    if (auto r = core.outbox->purge_on_logout(c, mk); !r) return r;
    auto commit = tx->commit();
    if (!commit) return fail("IDENTITY_STATE_PURGE_COMMIT_FAILED", commit.error().text);
    return {};
  });
  core.advance_epoch();
  std::string text(code);
  if (!invalidated) text += "; STREAM_SESSION_INVALIDATION_FAILED: " + invalidated.error().text;
  if (!purged) text += "; IDENTITY_STATE_PURGE_FAILED: " + purged.error().text;
  if (!reset) text += "; RUNTIME_STATE_PURGE_FAILED: " + reset.error().text;
  return Error(text);
}

boost::asio::awaitable<Result<RemoteOutcome>> exchange_remote_command(StreamCore& core, std::string command,
                                                                      std::optional<Json> payload,
                                                                      std::uint64_t expected_epoch) {
  StreamClient& client = core.client();
  // 1. The session the caller saw must still be the current one.
  if (core.epoch() != expected_epoch) co_return fail("STREAM_SESSION_INVALIDATED");

  // 2. A realtime transport, when none is held; its failure leaves HTTP, and
  // after a failure the next attempts wait out a back-off in the background.
  auto has_transport = [&] { return client.transport() && client.transport()->transport() != nullptr; };
  if (core.connect_realtime && client.transport() && !has_transport()) {
    const auto& backoff = core.realtime_backoff;
    switch (backoff->decide(core.clock().monotonic())) {
      case RealtimeBackoff::Step::front: {
        AsyncLockGuard connecting = co_await core.connect_lock().acquire();
        // A connect that failed while this one waited for the lock starts the back-off.
        if (!has_transport() && backoff->clear()) {
          auto connected = co_await core.connect_realtime();
          note_realtime_attempt(*backoff, core.clock(), connected);
        }
        break;
      }
      case RealtimeBackoff::Step::background:
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              background_realtime_attempt(core.connect_realtime, backoff, &core.clock()),
                              boost::asio::detached);
        break;
      case RealtimeBackoff::Step::skip:
        break;
    }
  }

  // 3. Logouts.
  if (is_logout_operation(command)) co_return co_await remote_logout(core, std::move(command), std::move(payload));

  // 4. A blocked session passes only the authentication operations.
  if (client.session_blocked.load()) {
    if (!vospex::is_auth_operation(command)) co_return fail("STREAM_SESSION_BLOCKED");
    if (auto c = check_logout_state(core); !c) co_return std::move(c).error();
  }

  Json body = payload ? *payload : Json::object();
  // Sign-in parameters carry passwords: every copy held here is wiped on the way out.
  struct WipeOnExit {
    std::optional<Json>& payload;
    Json& body;
    bool armed;
    ~WipeOnExit() {
      if (!armed) return;
      if (payload) wipe_json_strings(*payload);
      wipe_json_strings(body);
    }
  } wipe_on_exit{payload, body, vospex::is_auth_operation(command)};
  // 5. The alarm answer is always queued first.
  if (command == "put:alarm/response") co_return co_await alarm_answer(core, command, body);

  // 6. Other "put:" commands: the due rows go first.
  const bool put = command.starts_with("put:");
  std::vector<Json> drain_frames;
  if (put) {
    if (auto ok = check_stream_command(command, payload); !ok) co_return std::move(ok).error();
    auto drained = co_await core.outbox->drain_outbox();
    drain_frames = std::move(drained.frames);
    if (!drained.delivered_all) co_return queue_instead(core, command, body, std::move(drain_frames), std::nullopt);
  }

  // 7. Send. A "put:" carries the ids its outbox row would have, so a resend
  // after a lost answer can be told apart from a new command.
  std::optional<OutboxIds> ids;
  if (put) {
    ids = OutboxIds{core.outbox->new_outbox_id(), ""};
    ids->request_id = clean_request_id(body, ids->outbox_id);
  }
  std::optional<std::string> request_id = ids ? std::optional<std::string>(ids->request_id) : std::nullopt;
  auto answer = co_await send_stream_command(client, command, payload, std::nullopt, request_id);

  // 8. One refresh and one resend after "UNAUTHORIZED" while the session lasts.
  if (answer && is_unauthorized_answer(answer->answer) && !vospex::is_auth_operation(command) &&
      !vospex::is_session_issuing_operation(command) && !is_logout_operation(command) && command != "session.restore") {
    auto expiry = session_expiry(client);
    if (expiry && *expiry > now_unix_seconds()) {
      auto refreshed = co_await exchange_remote_command(core, "auth.refresh", Json::object(), expected_epoch);
      if (refreshed && !refreshed->error)
        answer = co_await send_stream_command(client, command, payload, std::nullopt, request_id);
    }
  }

  // 9. A failed send.
  if (!answer) {
    if (answer.error().text == "STREAM_SESSION_RESTORE_CONFIRMATION_INVALID")
      co_return purge_identity_state(core, answer.error().text);
    if (put) {
      stream_log("direct send failed; command queued", answer.error().code());
      co_return queue_instead(core, command, body, std::move(drain_frames), ids);
    }
    co_return std::move(answer).error();
  }
  const Json& response = answer->answer;
  std::vector<Json> frames = std::move(drain_frames);
  for (auto& f : answer->frames) frames.push_back(std::move(f));

  // 10. A rejected answer.
  if (!is_true_member(response, "ok")) {
    co_return outcome_with_events(core, std::move(frames), core.outbox->rejection_code(response), nullptr,
                                  core.outbox->reconciliation_outcome(response), "stream_vospex");
  }

  // 11. An accepted answer.
  const bool restore = command == "session.restore";
  const bool issuing = vospex::is_session_issuing_operation(command);
  if ((command.starts_with("auth.") || restore) && !is_true_member(response, "authoritative")) {
    std::string error;
    if (restore) error = purge_identity_state(core, "SESSION_RESPONSE_NOT_AUTHORITATIVE").text;
    else if (issuing) error = purge_identity_state(core, "AUTH_RESPONSE_NOT_AUTHORITATIVE").text;
    else error = "AUTH_RESPONSE_NOT_AUTHORITATIVE";
    co_return outcome_with_events(core, std::move(frames), error, nullptr, std::nullopt, "stream_vospex");
  }
  if (command == "get:device/sync" && !is_true_member(response, "authoritative"))
    co_return outcome_with_events(core, std::move(frames), "SYNC_RESPONSE_NOT_AUTHORITATIVE", nullptr, std::nullopt,
                                  "stream_vospex");
  auto patch = core.outbox->take_reconciliation_patch(response);
  if (!patch)
    co_return outcome_with_events(core, std::move(frames), patch.error().text, nullptr, std::nullopt, "stream_vospex");
  if (*patch) {
    const std::string sent_id = answer->request.meta && answer->request.meta->request_id
                                    ? *answer->request.meta->request_id : answer->request.id;
    if (auto applied = core.outbox->run_reconciliation_transaction(command, sent_id, **patch); !applied)
      co_return outcome_with_events(core, std::move(frames), "RECONCILIATION_APPLY_FAILED: " + applied.error().text,
                                    nullptr, std::nullopt, "stream_vospex");
  }
  std::optional<Json> upstream = core.outbox->reconciliation_outcome(response);

  if (restore) {
    const Json* sid = payload && payload->is_object() && payload->contains("session_id") ? &(*payload)["session_id"] : nullptr;
    if (!sid || !sid->is_string() || !is_confirmed_restore(response, answer->data, sid->get<std::string>()))
      co_return purge_identity_state(core, "STREAM_SESSION_RESTORE_CONFIRMATION_INVALID");
  }
  if (restore || issuing) {
    auto adopted = restore ? adopt_session_from_answer(client, body, false)
                           : adopt_session_from_answer(client, answer->data, true);
    if (!adopted) co_return std::move(adopted).error();
    if (!*adopted)
      co_return purge_identity_state(core, restore ? "STREAM_SESSION_INCOMPLETE" : "AUTH_SESSION_INCOMPLETE");
    if (client.session_blocked.load()) co_return purge_identity_state(core, "STREAM_SESSION_INCOMPLETE");
    SecretString record;
    {
      auto guard = client.session_lock.lock();
      if (!guard) co_return purge_identity_state(core, "STREAM_SESSION_SNAPSHOT_FAILED: STREAM_SESSION_LOCK_POISONED");
      auto text = session_record_text(client.session);
      if (!text) {
        guard->unlock();
        co_return purge_identity_state(core, "STREAM_SESSION_INCOMPLETE");
      }
      record = std::move(*text);
    }
    auto written = store::run_store_operation(*core.store(), [&](Connection& c, const SecretBytes& mk) -> Result<void> {
      auto tx = Transaction::begin(c);
      if (!tx) return Error(tx.error().text);
      if (auto w = write_session_record(c, mk, record, core.clock().now_ms()); !w) return w;
      auto commit = tx->commit();
      if (!commit) return Error(commit.error().text);
      return {};
    });
    record.wipe();
    if (!written) co_return purge_identity_state(core, "STREAM_SESSION_PERSISTENCE_FAILED: " + written.error().text);
    core.advance_epoch();
  }

  if (!put && !vospex::is_auth_operation(command) && !client.session_blocked.load()) {
    auto drained = co_await core.outbox->drain_outbox();
    for (auto& f : drained.frames) frames.push_back(std::move(f));
  }
  co_return outcome_with_events(core, std::move(frames), std::nullopt, std::move(answer->data), std::move(upstream),
                                "stream_vospex");
}

Result<RemoteOutcome> persist_session_subject(StreamCore& core, std::vector<Json> frames, Json data,
                                              std::optional<std::string> error, const std::string& email) {
  auto outcome = [&] {
    RemoteOutcome o;
    o.frames = std::move(frames);
    o.data = std::move(data);
    o.error = std::move(error);
    o.source = "yin_yang_ceremony";
    return o;
  };
  if (error) return outcome();
  auto read = [&](const char* name) -> std::optional<std::string> {
    if (!data.is_object()) return std::nullopt;
    auto it = data.find(name);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    std::string t(trim_white_space(it->get_ref<const std::string&>()));
    if (t.empty()) return std::nullopt;
    return t;
  };
  auto identity = read("identity_id");
  auto user = read("user_id");
  auto session = read("session_id");
  if (!identity || !session) return purge_identity_state(core, "AUTH_SESSION_SUBJECT_MISSING");
  Json subject = Json::object();
  subject["identity_id"] = *identity;
  subject["user_id"] = user ? *user : *identity;
  subject["session_id"] = *session;
  subject["email"] = email;
  if (auto w = store::store_local_state(*core.store(), kSubjectKey, subject); !w)
    return purge_identity_state(core, "AUTH_SESSION_SUBJECT_PERSISTENCE_FAILED: " + w.error().text);
  return outcome();
}

Result<void> load_persisted_session(StreamCore& core) {
  auto stored = store::read_local_state(*core.store(), kSessionKey);
  if (!stored) return std::move(stored).error();
  if (!*stored) return {};
  auto session = take_session_from_answer(**stored, false);
  // The parsed tree held the texts in plain strings.
  for (auto& [name, value] : (*stored)->items())
    if (value.is_string()) secure_zero(value.get_ref<std::string&>().data(), value.get_ref<std::string&>().size());
  if (!session) return std::move(session).error();
  auto guard = core.client().session_lock.lock();
  if (!guard) return std::move(guard).error();
  core.client().session.wipe();
  core.client().session = std::move(*session);
  core.client().session_confirmed.store(false);
  return {};
}

// --- dispatch seam -------------------------------------------------------------------

boost::asio::awaitable<AsyncLockGuard> StreamServices::acquire_runtime_lock() {
  co_return co_await core_->exchange_lock().acquire();
}

boost::asio::awaitable<Result<intents::ReplayOutcome>> StreamServices::replay_emission_debts() {
  co_return stream::replay_emission_debts(*core_, false);
}

boost::asio::awaitable<Result<RemoteOutcome>> StreamServices::exchange_remote_command(std::string command,
                                                                                      std::optional<Json> params,
                                                                                      std::uint64_t epoch) {
  co_return co_await stream::exchange_remote_command(*core_, std::move(command), std::move(params), epoch);
}

boost::asio::awaitable<Result<void>> StreamServices::emit_stream_frames(const std::vector<Json>& frames,
                                                                        intents::EmissionSummary& summary, bool durable,
                                                                        std::uint64_t epoch,
                                                                        const std::vector<Json>& replayed) {
  co_return stream::emit_stream_frames(*core_, frames, summary, durable, epoch, replayed);
}

Result<void> StreamServices::schedule_retry_wakeup() { return stream::schedule_retry_wakeup(*core_); }

boost::asio::awaitable<Result<RemoteOutcome>> StreamServices::run_auth_ceremony(std::string command,
                                                                                std::optional<Json> params,
                                                                                const AsyncLockGuard&) {
  if (!ceremony) co_return fail("STREAM_TRANSPORT_UNAVAILABLE");
  co_return co_await ceremony(std::move(command), std::move(params));
}

}  // namespace quorvel::stream
