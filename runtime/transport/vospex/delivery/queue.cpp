/*
 * Tracks requests from the moment they are sent until one outcome reaches the waiting task: the
 * collected frames, an error code, or a closed channel. An enqueued entry sits in a table keyed by
 * request id. Inbound messages add frames to it, extend its deadline or finish it, and a transport
 * loss either settles it with an error or marks it for replay. Finishing takes the entry out of
 * the table and replay bookkeeping, then fills its channel, which wakes the receiver on the
 * timer's executor. One mutex guards the table and replay data; callbacks run outside it.
 */
#include "runtime/transport/vospex/delivery/queue.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::vospex {

// The trailing dot keeps the prefix match to whole segments: "auth.logout.all" matches,
// "auth.logouts" does not.
bool is_logout_operation(std::string_view op) { return op == "auth.logout" || op.starts_with("auth.logout."); }
bool is_session_restore(std::string_view op) { return op == "session.restore"; }

// An operation not recognised as logout or read-only counts as a mutation, so unknown names are
// settled rather than replayed.
OperationClass operation_class(std::string_view op) {
  if (is_logout_operation(op)) return OperationClass::logout;
  if (is_session_restore(op) || is_read_only_operation(op)) return OperationClass::read_only;
  return OperationClass::mutation;
}

ClientError missing_answer_code(std::string_view op) {
  switch (operation_class(op)) {
    case OperationClass::logout: return ClientError::LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE;
    case OperationClass::read_only: return ClientError::STREAM_SAFE_RETRY_UNAVAILABLE;
    case OperationClass::mutation: return ClientError::STREAM_MUTATION_ACK_UNAVAILABLE;
  }
  return ClientError::STREAM_MUTATION_ACK_UNAVAILABLE;
}

// A key exists only when the request id in the metadata is a valid identifier and equals the frame
// id. With id "a1" and request_id "a2" there is none.
std::optional<std::string> idempotency_key(const IntentRequestFrame& f) {
  if (!f.meta || !f.meta->request_id) return std::nullopt;
  const std::string& key = *f.meta->request_id;
  if (!is_identifier(key) || key != f.id) return std::nullopt;
  return key;
}

// The first send or close wins and later ones do nothing. The wake comes after the value is
// stored, so a woken receiver finds it.
void ReplyChannel::send(Reply reply) {
  {
    std::lock_guard l(m_);
    if (done_) return;
    value_ = std::move(reply);
    done_ = true;
  }
  wake();
}

void ReplyChannel::close() {
  {
    std::lock_guard l(m_);
    if (done_) return;
    done_ = true;
  }
  wake();
}

// The timer may only be touched on its executor while senders can be on other threads, hence the
// post. The captured shared pointer keeps the channel alive until the handler has run.
void ReplyChannel::wake() {
  // A timer set to the past completes a pending wait and every later one.
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.expires_at(Monotonic::min()); });
}

// Checks done_ before each wait, so a reply sent before the call returns at once. After close()
// value_ is empty, and that is what the caller gets.
asio::awaitable<std::optional<Reply>> ReplyChannel::receive() {
  for (;;) {
    {
      std::lock_guard l(m_);
      if (done_) co_return std::move(value_);
    }
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Moving the expiry also aborts the wait, so the error code cannot tell a wake from a
    // cancellation. The coroutine's cancellation state can; after a plain wake the loop goes round
    // and reads the result.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
}

// Moving an entry leaves its reply pointer null, so moved-from entries close nothing.
PendingEntry::~PendingEntry() {
  if (reply) reply->close();
}

namespace {

// Hands the reply over without blocking; the receiver may be gone.
void send_reply(PendingEntry& e, Reply r) {
  if (!e.reply) return;
  e.reply->send(std::move(r));
  e.reply.reset();
}

Reply failure(ClientError code) { return Reply{code, {}}; }

}  // namespace

DeliveryQueue::DeliveryQueue(std::shared_ptr<DeadlineClock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<ReplyChannel> DeliveryQueue::enqueue_pending(const IntentRequestFrame& frame,
                                                             std::uint64_t session_token,
                                                             std::uint64_t transport_token, bool replayed,
                                                             const asio::any_io_executor& executor) {
  Monotonic now = clock_->now();
  PendingEntry e;
  e.reply = std::make_shared<ReplyChannel>(executor);
  e.request = frame;
  e.idempotency_key = idempotency_key(frame);
  e.answer_deadline = now + kAnswerWait;
  e.hard_deadline = now + kHardWait;
  e.session_token = session_token;
  e.transport_token = transport_token;
  e.replayed = replayed;
  auto channel = e.reply;
  // Declared before the lock scope so that it is destroyed after the unlock. A duplicate id
  // replaces the older entry, whose receiver then gets an empty result.
  PendingEntry dropped;
  {
    std::lock_guard l(m_);
    auto it = table_.find(frame.id);
    if (it != table_.end()) {
      dropped = std::move(it->second);  // closed outside the lock, when `dropped` ends
      it->second = std::move(e);
    } else {
      table_.emplace(frame.id, std::move(e));
    }
  }
  return channel;
}

bool DeliveryQueue::is_request_pending(const std::string& id) {
  std::lock_guard l(m_);
  return table_.count(id) != 0;
}

// The caller must hold the queue lock, and the pointer is good only until the entry is removed or
// the lock released.
PendingEntry* DeliveryQueue::find_pending_entry(const std::string& id) {
  auto it = table_.find(id);
  return it == table_.end() ? nullptr : &it->second;
}

Monotonic DeliveryQueue::pending_deadline(const PendingEntry& e) {
  return e.replayed && e.replay_deadline ? *e.replay_deadline : e.answer_deadline;
}

void DeliveryQueue::remove_locked(const std::string& id) {
  replay_set_.erase(id);
  replay_list_.erase(std::remove_if(replay_list_.begin(), replay_list_.end(),
                                    [&](const ReplayRecord& r) { return r.request.id == id; }),
                     replay_list_.end());
  table_.erase(id);
}

// Needs the queue lock held. The entry is moved out first because remove_locked erases its table
// slot, and an unknown id is a no-op. Sending under the lock works since it only takes the
// channel's own mutex and posts the wake.
void DeliveryQueue::settle_pending(const std::string& id, ClientError code) {
  auto it = table_.find(id);
  if (it == table_.end()) return;
  PendingEntry e = std::move(it->second);
  remove_locked(id);
  send_reply(e, failure(code));
}

// Takes the lock itself, so calling it with the lock held would deadlock. Only read-only requests
// other than a session restore, with matching tokens and an idempotency key, get past the checks;
// the first failing check picks the error code.
void DeliveryQueue::replay_pending_entry(const std::string& id, std::uint64_t session_token,
                                         std::uint64_t transport_token) {
  std::lock_guard l(m_);
  PendingEntry* e = find_pending_entry(id);
  if (!e) return;
  const std::string& op = e->request.intent;
  if (e->transport_token != transport_token) return settle_pending(id, ClientError::STREAM_CLIENT_CLOSED);
  if (e->session_token != session_token) return settle_pending(id, ClientError::STREAM_SESSION_INVALIDATED);
  OperationClass cls = operation_class(op);
  if (cls == OperationClass::mutation) return settle_pending(id, ClientError::STREAM_MUTATION_ACK_UNAVAILABLE);
  if (cls == OperationClass::logout) return settle_pending(id, ClientError::LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE);
  if (is_session_restore(op)) return settle_pending(id, ClientError::STREAM_SESSION_RESTORE_ACK_UNAVAILABLE);
  if (!e->idempotency_key && !idempotency_key(e->request))
    return settle_pending(id, ClientError::STREAM_RETRY_IDEMPOTENCY_KEY_REQUIRED);

  Monotonic now = clock_->now();
  Monotonic deadline;
  // A deadline set by an earlier replay is kept, so repeated transport losses cannot prolong a
  // request.
  if (e->replay_deadline) {
    deadline = *e->replay_deadline;
  } else {
    std::int64_t wall = wall_clock_ms();
    // Lifetime counts from the request's own timestamp, or from now if that is missing or in the
    // future. Sent 100 s ago with a ttl of 120,000 ms, it has 20 s left; without a smaller
    // positive ttl the limit is 300 s.
    std::int64_t base = (e->request.ts > 0 && e->request.ts < wall) ? e->request.ts : wall;
    std::int64_t ttl = 300'000;
    if (e->request.meta && e->request.meta->ttl_ms && *e->request.meta->ttl_ms > 0 &&
        *e->request.meta->ttl_ms < 300'000)
      ttl = *e->request.meta->ttl_ms;
    std::int64_t remaining = base + ttl - wall;
    if (remaining < 1) remaining = 0;
    deadline = now + std::chrono::milliseconds(remaining);
  }
  if (deadline <= now) return settle_pending(id, ClientError::STREAM_OFFLINE_EXPIRED);

  e->replayed = true;
  e->replay_deadline = deadline;
  e->idempotency_key = idempotency_key(e->request);
  // The set keeps a request replayed twice from being listed twice.
  if (replay_set_.insert(id).second)
    replay_list_.push_back(ReplayRecord{e->request, e->idempotency_key, deadline, e->session_token,
                                        e->transport_token});
}

std::vector<ReplayRecord> DeliveryQueue::replay_records() {
  std::lock_guard l(m_);
  return {replay_list_.begin(), replay_list_.end()};
}

std::size_t DeliveryQueue::size() {
  std::lock_guard l(m_);
  return table_.size();
}

void DeliveryQueue::sweep_after_transport_loss(std::uint64_t session_token, std::uint64_t transport_token) {
  struct Row {
    std::string id, op;
    std::uint64_t session;
  };
  std::vector<Row> rows;
  {
    // Copies the rows and releases the lock, because settling erases from the table and
    // replay_pending_entry locks for itself. An entry answered in the meantime is simply not found
    // later.
    std::lock_guard l(m_);
    for (auto& [id, e] : table_) rows.push_back({id, e.request.intent, e.session_token});
  }
  for (const auto& row : rows) {
    {
      std::lock_guard l(m_);
      PendingEntry* e = find_pending_entry(row.id);
      if (e && expired(*e)) {
        settle_pending(row.id, ClientError::STREAM_REQUEST_TIMEOUT);
        continue;
      }
      if (row.session != session_token) {
        settle_pending(row.id, ClientError::STREAM_SESSION_INVALIDATED);
        continue;
      }
      if (is_session_restore(row.op)) {
        settle_pending(row.id, ClientError::STREAM_SESSION_RESTORE_ACK_UNAVAILABLE);
        continue;
      }
      OperationClass cls = operation_class(row.op);
      if (cls == OperationClass::mutation) {
        settle_pending(row.id, ClientError::STREAM_MUTATION_ACK_UNAVAILABLE);
        continue;
      }
      if (cls == OperationClass::logout) {
        settle_pending(row.id, ClientError::LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE);
        continue;
      }
    }
    replay_pending_entry(row.id, session_token, transport_token);
  }
}

// Absent numbers become null, so no retry delay differs from a delay of 0, while an absent action
// or code equals an empty one. The timestamp is part of it, so the same action with a new ts
// counts as new.
std::string pending_action_fingerprint(const PendingActionFrame& f) {
  Json a = Json::array();
  a.push_back(f.id ? Json(*f.id) : Json(nullptr));
  a.push_back(f.ts);
  a.push_back(f.action.value_or(""));
  a.push_back(f.code.value_or(""));
  a.push_back(f.reason);
  a.push_back(f.retry_after_ms ? Json(*f.retry_after_ms) : Json(nullptr));
  a.push_back(f.progress ? Json(*f.progress) : Json(nullptr));
  auto text = write_canonical_json(a);
  return text ? *text : std::string();
}

void DeliveryQueue::handle_inbound_text(std::string_view text, const FrameCallback& callback) {
  if (text.size() > kMaxMessageBytes) return;
  auto frame = decode_server_frame_text(text);
  if (!frame) return;
  auto notify = [&](const ServerFrame& f) {
    if (callback) callback(f);
  };

  if (frame->kind() == ServerFrameKind::system_event) {
    notify(*frame);
    return;
  }

  if (const auto* resp = frame->response()) {
    // The entry is taken out under the lock, then the callback and the reply run without it, so
    // the callback may call the queue. If the callback throws, the destructor of `done` closes the
    // channel.
    PendingEntry done;
    {
      std::lock_guard l(m_);
      PendingEntry* e = find_pending_entry(resp->id);
      if (!e) return;
      if (expired(*e)) {
        settle_pending(resp->id, e->replayed ? ClientError::STREAM_OFFLINE_EXPIRED : ClientError::STREAM_REQUEST_TIMEOUT);
        return;
      }
      const std::string& op = e->request.intent;
      // Intent and command are optional in a response; only one that is present and different is a
      // mismatch.
      if ((resp->intent && *resp->intent != op) || (resp->command && *resp->command != op)) {
        settle_pending(resp->id, ClientError::STREAM_RESPONSE_CORRELATION_INVALID);
        return;
      }
      done = std::move(*e);
      remove_locked(resp->id);
    }
    done.frames.push_back(*frame);
    notify(*frame);
    send_reply(done, Reply{std::nullopt, std::move(done.frames)});
    return;
  }

  const PendingActionFrame& act = *frame->pending();
  if (!act.id) return;
  std::string fingerprint = pending_action_fingerprint(act);
  {
    std::lock_guard l(m_);
    PendingEntry* e = find_pending_entry(*act.id);
    if (!e || e->replayed) return;
    if (expired(*e)) {
      settle_pending(*act.id, ClientError::STREAM_REQUEST_TIMEOUT);
      return;
    }
    if (!e->action_fingerprints.insert(fingerprint).second) return;
    // Checked after the insert, so 128 distinct actions are accepted and the 129th settles the
    // request.
    if (e->action_fingerprints.size() > kMaxActionFingerprints) {
      settle_pending(*act.id, ClientError::STREAM_PENDING_FRAME_LIMIT);
      return;
    }
    e->frames.push_back(*frame);
  }
  {
    // The entry is looked up again because it may have been settled since the lock was released.
    std::lock_guard l(m_);
    if (PendingEntry* e = find_pending_entry(*act.id)) {
      std::int64_t ext = 60'000;
      // The new wait is the retry delay, held to 0 to 240 s, plus 60 s. A delay of 30,000 ms gives
      // 90 s from now, but an action arriving 250 s after enqueueing gains at most 50 s, since the
      // hard deadline is 300 s.
      if (act.retry_after_ms) ext = std::min<std::int64_t>(std::max<std::int64_t>(*act.retry_after_ms, 0), 240'000) + 60'000;
      e->answer_deadline = std::min(e->hard_deadline, clock_->now() + std::chrono::milliseconds(ext));
    }
  }
  notify(*frame);
}

// One bad frame rejects the whole body. An empty array decodes to an empty list, which
// check_answer_correlation then reports as a missing answer.
Result<std::vector<ServerFrame>> decode_server_frames(std::string_view body) {
  auto parsed = parse_server_json(body);
  if (!parsed) return client_fail(ClientError::STREAM_RESPONSE_FRAME_INVALID);
  std::vector<ServerFrame> out;
  if (parsed->is_array()) {
    if (parsed->size() > kMaxAnswerFrames) return client_fail(ClientError::STREAM_RESPONSE_TOO_LARGE);
    out.reserve(parsed->size());
    for (const auto& e : *parsed) {
      auto f = decode_server_frame(e);
      if (!f) return client_fail(ClientError::STREAM_RESPONSE_FRAME_INVALID);
      out.push_back(std::move(*f));
    }
    return out;
  }
  auto f = decode_server_frame(*parsed);
  if (!f) return client_fail(ClientError::STREAM_RESPONSE_FRAME_INVALID);
  out.push_back(std::move(*f));
  return out;
}

// Frames that are not responses are skipped, but each response must match the request and at least
// one must be there.
Result<void> check_answer_correlation(const IntentRequestFrame& request, const std::vector<ServerFrame>& frames) {
  bool any = false;
  for (const auto& f : frames) {
    const auto* r = f.response();
    if (!r) continue;
    any = true;
    if (r->id != request.id || (r->intent && *r->intent != request.intent) ||
        (r->command && *r->command != request.intent))
      return client_fail(ClientError::STREAM_RESPONSE_CORRELATION_INVALID);
  }
  if (!any) return client_fail(missing_answer_code(request.intent));
  return {};
}

}  // namespace quorvel::vospex
