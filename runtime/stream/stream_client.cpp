#include "runtime/stream/stream_client.hpp"

#include <chrono>
#include <limits>

#include "common/core/clock.hpp"

#include "runtime/intents/command_registry.hpp"
#include "runtime/transport/vospex/session/guard.hpp"
#include "runtime/transport/vospex/wire/protocol.hpp"

namespace quorvel::stream {
namespace {

std::optional<SecretString> secret_from(std::string& s) {
  SecretString out(s);
  secure_zero(s.data(), s.size());
  return out;
}

StreamSession from_fields(vospex::SessionFields f) {
  StreamSession s;
  s.session_id = secret_from(f.session_id);
  s.device_id = secret_from(f.device_id);
  s.restore_token = secret_from(f.restore_token);
  s.crypto_session = secret_from(f.crypto_session);
  return s;
}

std::optional<std::string> plain(const std::optional<SecretString>& s) {
  if (!s) return std::nullopt;
  return std::string(s->view());
}

void wipe_text(std::optional<std::string>& s) {
  if (s) secure_zero(s->data(), s->size());
  s.reset();
}

void wipe_frame(vospex::IntentRequestFrame& f) {
  if (!f.meta) return;
  wipe_text(f.meta->session_id);
  wipe_text(f.meta->device_id);
  wipe_text(f.meta->restore_token);
  wipe_text(f.meta->crypto_session);
}

bool is_command_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

bool is_i64_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

}  // namespace

void StreamSession::wipe() {
  for (auto* t : {&session_id, &device_id, &restore_token, &crypto_session}) {
    if (*t) (*t)->wipe();
    t->reset();
  }
}

bool is_complete_session(const StreamSession& s) {
  for (const auto* t : {&s.session_id, &s.device_id, &s.restore_token, &s.crypto_session})
    if (!*t || !vospex::is_clean_token((*t)->view())) return false;
  return true;
}

StreamSession copy_session_fields(const StreamSession& s) {
  StreamSession c;
  if (s.session_id) c.session_id = s.session_id->clone();
  if (s.device_id) c.device_id = s.device_id->clone();
  if (s.restore_token) c.restore_token = s.restore_token->clone();
  if (s.crypto_session) c.crypto_session = s.crypto_session->clone();
  return c;
}

Result<StreamSession> take_session_from_answer(const Json& value, bool issuing) {
  if (!value.is_object()) return fail("STREAM_SESSION_INCOMPLETE");
  if (auto f = vospex::read_session_fields(value, issuing)) return from_fields(std::move(*f));
  for (const char* name : {"data", "session"}) {
    auto it = value.find(name);
    if (it == value.end() || !it->is_object()) continue;
    if (auto f = vospex::read_session_fields(*it, issuing)) return from_fields(std::move(*f));
  }
  return fail("STREAM_SESSION_INCOMPLETE");
}

Result<void> invalidate_stream_session(StreamClient& client) {
  client.session_blocked.store(true);
  auto guard = client.session_lock.lock();
  if (!guard) return std::move(guard).error();
  client.session.wipe();
  client.session_confirmed.store(false);
  return {};
}

Result<bool> adopt_session_from_answer(StreamClient& client, const Json& answer, bool issuing) {
  auto taken = take_session_from_answer(answer, issuing);
  if (!taken) {
    if (taken.error().text == "STREAM_SESSION_INCOMPLETE") return false;
    return std::move(taken).error();
  }
  auto guard = client.session_lock.lock();
  if (!guard) {
    taken->wipe();
    return std::move(guard).error();
  }
  client.session.wipe();
  client.session = std::move(*taken);
  client.session_confirmed.store(true);
  client.session_blocked.store(false);
  return true;
}

std::optional<std::int64_t> restore_token_expiry(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(dot + 1);
  auto seg = rest.substr(0, rest.find('.'));
  if (seg.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (seg[0] == '+' || seg[0] == '-') {
    negative = seg[0] == '-';
    i = 1;
  }
  if (i == seg.size()) return std::nullopt;
  // Accumulate as a negative number so the i64 minimum fits too.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < seg.size(); ++i) {
    char c = seg[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  if (v <= 0) return std::nullopt;
  return v;
}

std::optional<std::int64_t> session_expiry(StreamClient& client) {
  if (client.session_blocked.load()) return std::nullopt;
  auto guard = client.session_lock.lock();
  if (!guard) return std::nullopt;
  if (!is_complete_session(client.session)) return std::nullopt;
  return restore_token_expiry(client.session.restore_token->view());
}

std::int64_t now_unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

Result<SecretString> session_record_text(const StreamSession& s) {
  if (!is_complete_session(s)) return fail("STREAM_SESSION_INCOMPLETE");
  // Built straight into a wiping buffer; clean tokens hold no controls, so
  // only the quotation mark and the backslash need escaping.
  SecretString out;
  auto add = [&](std::string_view name, const SecretString& value, bool last) {
    out.append("\"");
    out.append(name);
    out.append("\":\"");
    for (char c : value.view()) {
      if (c == '"' || c == '\\') out.append("\\");
      out.append(std::string_view(&c, 1));
    }
    out.append(last ? "\"" : "\",");
  };
  out.append("{");
  add("crypto_session", *s.crypto_session, false);
  add("device_id", *s.device_id, false);
  add("restore_token", *s.restore_token, false);
  add("session_id", *s.session_id, true);
  out.append("}");
  return out;
}

// --- command path ---------------------------------------------------------------

bool is_logout_operation(std::string_view command) {
  return command == "auth.logout" || command.rfind("auth.logout.", 0) == 0;
}

Result<void> check_stream_command(std::string_view command, const std::optional<Json>& payload) {
  if (!intents::is_stream_route(command)) return fail("STREAM_COMMAND_NOT_ALLOWED");
  if (command.empty() || command.size() > 160) return fail("STREAM_COMMAND_INVALID");
  for (unsigned char c : command)
    if (!is_command_byte(c)) return fail("STREAM_COMMAND_INVALID");
  if (!payload) return {};
  if (!payload->is_object()) return fail("STREAM_PAYLOAD_OBJECT_REQUIRED");
  auto text = write_ordered_json(*payload);
  if (!text) return fail("STREAM_PAYLOAD_INVALID");
  if (text->size() > 262'144) return fail("STREAM_PAYLOAD_TOO_LARGE");
  if (command != "put:alarm/response") return {};
  const Json& p = *payload;
  auto text_of = [&](const char* name) -> std::optional<std::string> {
    auto it = p.find(name);
    if (it == p.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto action = text_of("action_id");
  if (!action || !vospex::is_identifier(*action)) return fail("ALARM_RESPONSE_ACTION_ID_INVALID");
  auto request = text_of("request_id");
  if (!request || !vospex::is_identifier(*request)) return fail("ALARM_RESPONSE_REQUEST_ID_INVALID");
  if (*request != *action) return fail("ALARM_RESPONSE_REQUEST_ID_MISMATCH");
  auto section = text_of("section");
  if (!section || !(*section == "si" || *section == "ps" || *section == "ga" || *section == "om"))
    return fail("ALARM_RESPONSE_SECTION_INVALID");
  auto source = text_of("source");
  if (!source || !(*source == "action_alarm" || *source == "android_action_alarm"))
    return fail("ALARM_RESPONSE_SOURCE_INVALID");
  auto ts = p.find("ts");
  if (ts == p.end() || !is_i64_integer(*ts) || (ts->is_number_integer() && !ts->is_number_unsigned() && ts->get<std::int64_t>() < 0))
    return fail("ALARM_RESPONSE_TIMESTAMP_INVALID");
  return {};
}

bool intent_command_name(const Json& value, std::string_view command) {
  if (!value.is_object()) return false;
  bool any = false;
  for (const char* name : {"command", "intent"}) {
    auto it = value.find(name);
    if (it == value.end()) continue;
    if (!it->is_string() || it->get_ref<const std::string&>() != command) return false;
    any = true;
  }
  return any;
}

vospex::IntentRequestFrame build_intent_request(std::string_view command, const std::optional<Json>& payload,
                                                const std::optional<OutboxContext>& context,
                                                const StreamSession& session, std::int64_t now_ms,
                                                const std::optional<std::string>& request_id) {
  vospex::IntentRequestFrame f;
  f.type = "intent.request";
  f.id = vospex::new_prefixed_id("intent");
  f.ts = now_ms;
  f.intent = std::string(command);
  f.command = std::string(command);
  f.payload = payload ? *payload : Json::object();
  vospex::FrameMeta m;
  m.session_id = plain(session.session_id);
  m.device_id = plain(session.device_id);
  m.crypto_session = plain(session.crypto_session);
  if (command == "session.restore") m.restore_token = plain(session.restore_token);
  if (context) {
    m.outbox_id = context->outbox_id;
    if (context->optimistic) m.optimistic = true;
    m.request_id = context->request_id;
  } else {
    m.request_id = request_id ? *request_id : f.id;
  }
  if (payload && payload->is_object()) {
    auto ttl = payload->find("ttl_ms");
    if (ttl != payload->end() && is_i64_integer(*ttl)) m.ttl_ms = ttl->get<std::int64_t>();
  }
  m.request_ts = now_ms;
  m.trace_id = vospex::new_prefixed_id("trace");
  f.meta = std::move(m);
  return f;
}

boost::asio::awaitable<Result<StreamAnswer>> request_intent_over_stream(std::string command,
                                                                         std::optional<Json> payload,
                                                                         std::optional<OutboxContext> context,
                                                                         vospex::TransportClient& client,
                                                                         const StreamSession& session,
                                                                         std::optional<std::string> request_id) {
  StreamAnswer out;
  out.request = build_intent_request(command, payload, context, session, quorvel::now_ms(), request_id);
  vospex::IntentRequestFrame copy = out.request;
  auto sent = co_await client.submit_request(std::move(copy));
  wipe_frame(out.request);
  // Sign-in parameters carry passwords; nothing keeps them past the send.
  if (vospex::is_auth_operation(command)) {
    if (payload) wipe_json_strings(*payload);
    if (out.request.payload) wipe_json_strings(*out.request.payload);
  }
  if (!sent) co_return std::move(sent).error();
  std::optional<std::size_t> answer_at;
  for (auto& f : *sent) {
    if (!answer_at && f.kind() == vospex::ServerFrameKind::intent_response) answer_at = out.frames.size();
    out.frames.push_back(std::move(f.json));
  }
  if (!answer_at) co_return fail("STREAM_RESPONSE_NOT_CORRELATED");
  out.answer = out.frames[*answer_at];
  auto d = out.answer.find("data");
  out.data = d == out.answer.end() ? Json(nullptr) : *d;
  co_return out;
}

// --- session-aware send ---------------------------------------------------------

bool is_unauthorized_answer(const Json& r) {
  if (!r.is_object()) return false;
  auto ok = r.find("ok");
  if (ok == r.end() || !ok->is_boolean() || ok->get<bool>()) return false;
  auto e = r.find("error");
  if (e == r.end() || !e->is_object()) return false;
  auto c = e->find("code");
  return c != e->end() && c->is_string() && c->get_ref<const std::string&>() == "UNAUTHORIZED";
}

bool is_confirmed_restore(const Json& r, const Json& data, std::string_view session_id) {
  auto is_true = [](const Json& o, const char* name) {
    if (!o.is_object()) return false;
    auto it = o.find(name);
    return it != o.end() && it->is_boolean() && it->get<bool>();
  };
  if (!is_true(r, "ok") || !is_true(r, "authoritative") || !is_true(data, "restored")) return false;
  auto sid = data.find("session_id");
  return sid != data.end() && sid->is_string() && sid->get_ref<const std::string&>() == session_id;
}

boost::asio::awaitable<Result<StreamAnswer>> send_with_session_snapshot(StreamClient& client, std::string command,
                                                                         std::optional<Json> payload,
                                                                         std::optional<OutboxContext> context,
                                                                         std::optional<std::string> request_id) {
  if (!client.transport()) co_return fail("STREAM_TRANSPORT_UNAVAILABLE");
  StreamSession snapshot;
  if (!client.session_blocked.load()) {
    auto guard = client.session_lock.lock();
    if (!guard) co_return std::move(guard).error();
    snapshot = copy_session_fields(client.session);
  }
  auto r = co_await request_intent_over_stream(std::move(command), std::move(payload), std::move(context),
                                               *client.transport(), snapshot, std::move(request_id));
  snapshot.wipe();
  co_return r;
}

boost::asio::awaitable<Result<void>> restore_stream_session(StreamClient& client) {
  if (client.session_blocked.load() || client.session_confirmed.load()) co_return Result<void>{};
  Json payload = Json::object();
  std::string session_id;
  {
    auto guard = client.session_lock.lock();
    if (!guard) co_return std::move(guard).error();
    const StreamSession& s = client.session;
    if (!s.session_id || !s.device_id || !s.restore_token || !s.crypto_session) co_return Result<void>{};
    payload["session_id"] = std::string(s.session_id->view());
    payload["device_id"] = std::string(s.device_id->view());
    payload["restore_token"] = std::string(s.restore_token->view());
    payload["crypto_session"] = std::string(s.crypto_session->view());
    session_id = std::string(s.session_id->view());
  }
  auto answer = co_await send_with_session_snapshot(client, "session.restore", std::move(payload), std::nullopt);
  if (!answer) co_return std::move(answer).error();
  if (is_confirmed_restore(answer->answer, answer->data, session_id)) {
    client.session_confirmed.store(true);
    co_return Result<void>{};
  }
  co_return fail("STREAM_SESSION_RESTORE_CONFIRMATION_INVALID");
}

boost::asio::awaitable<Result<StreamAnswer>> send_stream_command(StreamClient& client, std::string command,
                                                                  std::optional<Json> payload,
                                                                  std::optional<OutboxContext> context,
                                                                  std::optional<std::string> request_id) {
  if (auto ok = check_stream_command(command, payload); !ok) co_return std::move(ok).error();
  const bool auth = vospex::is_auth_operation(command);
  if (client.session_blocked.load() && !auth) co_return fail("STREAM_SESSION_BLOCKED");
  if (!client.transport()) co_return fail("STREAM_TRANSPORT_UNAVAILABLE");
  if (command == "session.restore") {
    if (!payload) co_return fail("STREAM_SESSION_RESTORE_PAYLOAD_REQUIRED");
    auto session = take_session_from_answer(*payload, false);
    if (!session) co_return std::move(session).error();
    auto r = co_await request_intent_over_stream(command, std::move(payload), std::move(context), *client.transport(),
                                                 *session);
    session->wipe();
    co_return r;
  }
  if (auth)
    co_return co_await send_with_session_snapshot(client, std::move(command), std::move(payload), std::move(context),
                                                  std::move(request_id));

  if (auto restored = co_await restore_stream_session(client); !restored) co_return std::move(restored).error();
  std::optional<Json> resend_payload = payload;
  auto first = co_await send_with_session_snapshot(client, command, std::move(payload), context, request_id);
  const bool unauthorized = first ? is_unauthorized_answer(first->answer) : first.error().text == "UNAUTHORIZED";
  if (!unauthorized || client.session_blocked.load()) co_return first;
  {
    auto guard = client.session_lock.lock();
    if (!guard) co_return std::move(guard).error();
    if (!is_complete_session(client.session)) co_return first;
    client.session_confirmed.store(false);
  }
  if (auto restored = co_await restore_stream_session(client); !restored) co_return std::move(restored).error();
  co_return co_await send_with_session_snapshot(client, std::move(command), std::move(resend_payload),
                                                std::move(context), std::move(request_id));
}

}  // namespace quorvel::stream
