#include "runtime/transport/vospex/wire/protocol.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/core/json_record.hpp"
#include "common/core/random.hpp"
#include "common/core/encoding.hpp"
#include "common/core/text.hpp"

namespace quorvel::vospex {
namespace {



// A positional or object view of a nested record inside a server frame.
class RecordView {
 public:
  RecordView(const JsonValue& v, const char* const* names, std::size_t count)
      : v_(v), names_(names), count_(count) {}
  const JsonValue* field(std::size_t i) const {
    if (v_.is_object()) {
      auto it = v_.find(names_[i]);
      return it == v_.end() ? nullptr : &*it;
    }
    return i < v_.size() ? &v_[i] : nullptr;
  }
  const JsonValue* optional_field(std::size_t i) const {
    const JsonValue* f = field(i);
    return f && f->is_null() ? nullptr : f;
  }
  bool shape_ok() const { return v_.is_object() || (v_.is_array() && v_.size() <= count_); }

 private:
  const JsonValue& v_;
  const char* const* names_;
  std::size_t count_;
};

bool read_text(const JsonValue* f, std::string& out) {
  if (!f || !f->is_string()) return false;
  out = f->get<std::string>();
  return true;
}
bool read_opt_text(const JsonValue* f, std::optional<std::string>& out) {
  if (!f) return true;
  if (!f->is_string()) return false;
  out = f->get<std::string>();
  return true;
}
bool read_i64(const JsonValue* f, std::int64_t& out) {
  if (!f) return false;
  if (f->is_number_unsigned()) {
    auto u = f->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (f->is_number_integer()) {
    out = f->get<std::int64_t>();
    return true;
  }
  return false;
}
bool read_opt_i64(const JsonValue* f, std::optional<std::int64_t>& out) {
  if (!f) return true;
  std::int64_t v;
  if (!read_i64(f, v)) return false;
  out = v;
  return true;
}
bool read_opt_bool(const JsonValue* f, std::optional<bool>& out) {
  if (!f) return true;
  if (!f->is_boolean()) return false;
  out = f->get<bool>();
  return true;
}
void read_opt_any(const JsonValue* f, std::optional<JsonValue>& out) {
  if (f) out = *f;
}

constexpr FieldSpec kMetaFields[] = {
    {"session_id", FieldKind::string},  {"device_id", FieldKind::string},
    {"restore_token", FieldKind::string}, {"crypto_session", FieldKind::string},
    {"outbox_id", FieldKind::string},   {"optimistic", FieldKind::boolean},
    {"ttl_ms", FieldKind::i64},         {"request_id", FieldKind::string},
    {"request_ts", FieldKind::i64},     {"trace_id", FieldKind::string},
    {"authorization", FieldKind::string}, {"auth_token", FieldKind::string},
    {"kem_public_key", FieldKind::string},
};
constexpr RecordSpec kMetaSpec{.fields = kMetaFields, .allow_positional = true};

constexpr FieldSpec kFrameFields[] = {
    {"type", FieldKind::string, true}, {"id", FieldKind::string, true},
    {"ts", FieldKind::i64, true},      {"intent", FieldKind::string, true},
    {"command", FieldKind::string},    {"payload", FieldKind::any},
    {"meta", FieldKind::any},
};
constexpr RecordSpec kFrameSpec{.fields = kFrameFields, .allow_positional = true};

FrameMeta meta_from(const Record& r) {
  FrameMeta m;
  m.session_id = r.find<std::string>("session_id");
  m.device_id = r.find<std::string>("device_id");
  m.restore_token = r.find<std::string>("restore_token");
  m.crypto_session = r.find<std::string>("crypto_session");
  m.outbox_id = r.find<std::string>("outbox_id");
  m.optimistic = r.find<bool>("optimistic");
  m.ttl_ms = r.find<std::int64_t>("ttl_ms");
  m.request_id = r.find<std::string>("request_id");
  m.request_ts = r.find<std::int64_t>("request_ts");
  m.trace_id = r.find<std::string>("trace_id");
  m.authorization = r.find<std::string>("authorization");
  m.auth_token = r.find<std::string>("auth_token");
  m.kem_public_key = r.find<std::string>("kem_public_key");
  return m;
}

void write_json_string(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void write_key(std::string_view k, bool& first, std::string& out) {
  if (!first) out.push_back(',');
  first = false;
  write_json_string(k, out);
  out.push_back(':');
}
void write_opt_text(std::string_view k, const std::optional<std::string>& v, bool& first, std::string& out) {
  if (!v) return;
  write_key(k, first, out);
  write_json_string(*v, out);
}
void write_opt_i64(std::string_view k, const std::optional<std::int64_t>& v, bool& first, std::string& out) {
  if (!v) return;
  write_key(k, first, out);
  out += std::to_string(*v);
}

}  // namespace

// --- writing --------------------------------------------------------------------

void write_frame_meta(const FrameMeta& m, std::string& out) {
  bool first = true;
  out.push_back('{');
  write_opt_text("session_id", m.session_id, first, out);
  write_opt_text("device_id", m.device_id, first, out);
  write_opt_text("restore_token", m.restore_token, first, out);
  write_opt_text("crypto_session", m.crypto_session, first, out);
  write_opt_text("outbox_id", m.outbox_id, first, out);
  if (m.optimistic) {
    write_key("optimistic", first, out);
    out += *m.optimistic ? "true" : "false";
  }
  write_opt_i64("ttl_ms", m.ttl_ms, first, out);
  write_opt_text("request_id", m.request_id, first, out);
  write_opt_i64("request_ts", m.request_ts, first, out);
  write_opt_text("trace_id", m.trace_id, first, out);
  write_opt_text("authorization", m.authorization, first, out);
  write_opt_text("auth_token", m.auth_token, first, out);
  write_opt_text("kem_public_key", m.kem_public_key, first, out);
  out.push_back('}');
}

void write_resolve_error(const ResolveError& e, std::string& out) {
  bool first = true;
  out.push_back('{');
  write_key("code", first, out);
  write_json_string(e.code, out);
  write_key("message", first, out);
  write_json_string(e.message, out);
  if (e.details && !e.details->is_null()) {
    write_key("details", first, out);
    auto text = write_canonical_json(*e.details);
    out += text ? *text : std::string("null");
  }
  out.push_back('}');
}

namespace {

std::size_t text_size(const std::optional<std::string>& s) { return s ? s->size() : 0; }

// The frame's text around an already written payload text.
void encode_frame_into(const IntentRequestFrame& f, std::optional<std::string_view> payload, std::string& out) {
  bool first = true;
  out.push_back('{');
  write_key("type", first, out);
  write_json_string(f.type, out);
  write_key("id", first, out);
  write_json_string(f.id, out);
  write_key("ts", first, out);
  out += std::to_string(f.ts);
  write_key("intent", first, out);
  write_json_string(f.intent, out);
  write_opt_text("command", f.command, first, out);
  if (payload) {
    write_key("payload", first, out);
    out += *payload;
  }
  if (f.meta) {
    write_key("meta", first, out);
    write_frame_meta(*f.meta, out);
  }
  out.push_back('}');
}

}  // namespace

Result<std::string> encode_intent_request_frame(const IntentRequestFrame& f) {
  std::string out;
  out.reserve(256);
  std::optional<std::string> payload;
  if (f.payload) {
    auto text = write_canonical_json(*f.payload);
    if (!text) return text.error();
    payload = std::move(*text);
  }
  encode_frame_into(f, payload, out);
  return out;
}

void wipe_request_frame(IntentRequestFrame& f) {
  if (f.payload) wipe_json_strings(*f.payload);
  if (!f.meta) return;
  for (auto* t : {&f.meta->authorization, &f.meta->auth_token, &f.meta->restore_token})
    if (*t) OPENSSL_cleanse((*t)->data(), (*t)->size());
}

Result<SecretString> encode_intent_request_frame_secret(const IntentRequestFrame& f) {
  SecretString payload;
  if (f.payload) {
    auto text = write_canonical_json_secret(*f.payload);
    if (!text) return text.error();
    payload = std::move(*text);
  }
  // Room for the worst escaping of every text, so the buffer never moves and
  // leaves no copy behind; it is cleared once copied into the wiping one.
  std::size_t texts = f.type.size() + f.id.size() + f.intent.size() + text_size(f.command);
  if (f.meta) {
    const FrameMeta& m = *f.meta;
    for (const auto* t : {&m.session_id, &m.device_id, &m.restore_token, &m.crypto_session, &m.outbox_id,
                          &m.request_id, &m.trace_id, &m.authorization, &m.auth_token, &m.kem_public_key})
      texts += text_size(*t);
  }
  std::string out;
  out.reserve(payload.size() + 6 * texts + 512);
  const std::size_t room = out.capacity();
  encode_frame_into(f, f.payload ? std::optional<std::string_view>(payload.view()) : std::nullopt, out);
  SecretString secret(out);
  OPENSSL_cleanse(out.data(), out.size());
  payload.wipe();
  if (out.capacity() != room) return fail("STREAM_FRAME_INVALID", "frame text outgrew its buffer");
  return secret;
}

// --- reading --------------------------------------------------------------------

Result<IntentRequestFrame> decode_intent_request_frame(std::string_view text) {
  auto r = read_record(text, kFrameSpec);
  if (!r) return r.error();
  IntentRequestFrame f;
  f.type = r->get<std::string>("type");
  f.id = r->get<std::string>("id");
  f.ts = r->get<std::int64_t>("ts");
  f.intent = r->get<std::string>("intent");
  f.command = r->find<std::string>("command");
  if (r->has("payload")) f.payload = r->get<Json>("payload");
  if (r->has("meta")) {
    auto meta = r->nested("meta", kMetaSpec);
    if (!meta) return meta.error();
    f.meta = meta_from(*meta);
  }
  return f;
}

Result<std::optional<FrameMeta>> decode_frame_meta(std::string_view text) {
  auto parsed = parse_json(text, {.duplicates = DuplicateMembers::keep});
  if (!parsed) return parsed.error();
  if (parsed->is_null()) return std::optional<FrameMeta>{};
  const Json& tree = *parsed;
  auto r = read_record_tree(tree, kMetaSpec);
  if (!r) return r.error();
  return std::optional<FrameMeta>(meta_from(*r));
}

bool check_request_frame(const IntentRequestFrame& f) {
  if (f.type != "intent.request") return false;
  if (!is_identifier(f.id)) return false;
  if (!utf8_valid(f.intent) || trim_white_space(f.intent).empty()) return false;
  if (f.command && *f.command != f.intent) return false;
  return true;
}

// --- patterns and ids ---------------------------------------------------------------

bool is_identifier(std::string_view t) {
  if (t.empty() || t.size() > 160) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

bool is_error_code(std::string_view t) {
  if (t.size() < 3 || t.size() > 64) return false;
  if (t[0] < 'A' || t[0] > 'Z') return false;
  return std::all_of(t.begin() + 1, t.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool is_read_only_operation(std::string_view op) { return op.starts_with("get:") || op.starts_with("head:"); }

std::string new_prefixed_id(std::string_view prefix) {
  std::array<std::uint8_t, 16> b{};
  random_fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_encode(b);
  std::string out(prefix);
  out.push_back('_');
  out += hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20);
  return out;
}

// --- server frames --------------------------------------------------------------------

namespace {

const JsonValue* member(const JsonValue& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}
const JsonValue* present(const JsonValue& obj, const char* name) {
  const JsonValue* m = member(obj, name);
  return m && !m->is_null() ? m : nullptr;
}
bool nonblank_text(const JsonValue* m) {
  return m && m->is_string() && !trim_white_space(m->get_ref<const std::string&>()).empty();
}

bool timestamp_rule(const JsonValue& obj) {
  const JsonValue* ts = member(obj, "ts");
  if (!ts || !ts->is_number()) return false;
  constexpr double kMax = 9007199254740991.0;
  if (ts->is_number_unsigned()) return ts->get<std::uint64_t>() <= 9007199254740991ull;
  if (ts->is_number_integer()) {
    auto v = ts->get<std::int64_t>();
    return v >= 0 && v <= 9007199254740991ll;
  }
  double d = ts->get<double>();
  return std::isfinite(d) && d >= 0 && d <= kMax && std::floor(d) == d;
}

bool finite_number(const JsonValue* m) {
  if (!m || !m->is_number()) return false;
  return !m->is_number_float() || std::isfinite(m->get<double>());
}
bool number_not_negative(const JsonValue* m) {
  if (m->is_number_unsigned()) return true;
  if (m->is_number_integer()) return m->get<std::int64_t>() >= 0;
  return m->get<double>() >= 0;
}

bool message_rule(const JsonValue* m) {
  if (!m || !m->is_string()) return false;
  const auto& s = m->get_ref<const std::string&>();
  std::size_t n = scalar_count(s).value_or(s.size());
  return n >= 1 && n <= 512 && trim_white_space(s) == std::string_view(s) && !has_control_char(s);
}

bool error_rule(const JsonValue& obj, bool ok) {
  const JsonValue* e = member(obj, "error");
  if (!e) return ok;
  if (ok) return e->is_null();
  if (!e->is_object() || e->size() < 2 || e->size() > 3) return false;
  for (auto it = e->begin(); it != e->end(); ++it)
    if (it.key() != "code" && it.key() != "message" && it.key() != "details") return false;
  const JsonValue* code = member(*e, "code");
  if (!code || !code->is_string() || !is_error_code(code->get_ref<const std::string&>())) return false;
  return message_rule(member(*e, "message"));
}

bool answer_rules(const JsonValue& o) {
  const JsonValue* id = member(o, "id");
  if (!id || !id->is_string() || !is_identifier(id->get_ref<const std::string&>())) return false;
  const JsonValue* ok = member(o, "ok");
  if (!ok || !ok->is_boolean()) return false;
  if (!is_optional_nonblank_text(member(o, "command")) || !is_optional_nonblank_text(member(o, "intent")))
    return false;
  if (const JsonValue* a = member(o, "authoritative"); a && !a->is_null() && !a->is_boolean()) return false;
  if (const JsonValue* r = member(o, "reconciliation"); r && !r->is_null() && !r->is_object()) return false;
  return error_rule(o, ok->get<bool>());
}

bool notice_rules(const JsonValue& o) {
  if (!is_optional_identifier(member(o, "id"))) return false;
  if (!nonblank_text(member(o, "reason"))) return false;
  if (!is_optional_nonblank_text(member(o, "action")) || !is_optional_nonblank_text(member(o, "code")))
    return false;
  if (const JsonValue* r = present(o, "retry_after_ms"); r && (!finite_number(r) || !number_not_negative(r)))
    return false;
  if (const JsonValue* p = present(o, "progress"); p && !finite_number(p)) return false;
  return true;
}

bool event_rules(const JsonValue& o) {
  return is_optional_identifier(member(o, "id")) && nonblank_text(member(o, "event")) &&
         is_optional_nonblank_text(member(o, "source"));
}

std::optional<ResolveError> read_error(const JsonValue& e) {
  ResolveError out;
  if (!e.is_object()) return std::nullopt;
  if (!read_text(member(e, "code"), out.code) || !read_text(member(e, "message"), out.message)) return std::nullopt;
  read_opt_any(present(e, "details"), out.details);
  return out;
}

constexpr const char* kChangeNames[] = {"key", "op", "value", "reason"};

std::optional<ReconciliationPatch> read_patch(const JsonValue& p) {
  ReconciliationPatch out;
  if (!p.is_object()) return std::nullopt;
  if (!read_text(member(p, "version"), out.version)) return std::nullopt;
  const JsonValue* a = member(p, "authoritative");
  if (!a || !a->is_boolean()) return std::nullopt;
  out.authoritative = a->get<bool>();
  const JsonValue* changes = member(p, "changes");
  if (!changes || !changes->is_array()) return std::nullopt;
  for (const auto& c : *changes) {
    if (!c.is_object() && !c.is_array()) return std::nullopt;
    RecordView r(c, kChangeNames, 4);
    if (!r.shape_ok()) return std::nullopt;
    ReconciliationChange ch;
    if (!read_text(r.field(0), ch.key) || !read_text(r.field(1), ch.op)) return std::nullopt;
    if (ch.op != "set" && ch.op != "delete" && ch.op != "rollback") return std::nullopt;
    read_opt_any(r.optional_field(2), ch.value);
    if (!read_opt_text(r.optional_field(3), ch.reason)) return std::nullopt;
    out.changes.push_back(std::move(ch));
  }
  return out;
}

std::optional<IntentResponseFrame> read_response(const JsonValue& o) {
  IntentResponseFrame f;
  const JsonValue* ok = member(o, "ok");
  if (!read_text(member(o, "type"), f.type) || !read_text(member(o, "id"), f.id) ||
      !read_i64(member(o, "ts"), f.ts) || !ok || !ok->is_boolean())
    return std::nullopt;
  f.ok = ok->get<bool>();
  if (!read_opt_text(present(o, "intent"), f.intent) || !read_opt_text(present(o, "command"), f.command) ||
      !read_opt_bool(present(o, "authoritative"), f.authoritative))
    return std::nullopt;
  read_opt_any(present(o, "data"), f.data);
  if (const JsonValue* e = present(o, "error")) {
    auto err = read_error(*e);
    if (!err) return std::nullopt;
    f.error = std::move(err);
  }
  if (const JsonValue* r = present(o, "reconciliation")) {
    auto patch = read_patch(*r);
    if (!patch) return std::nullopt;
    f.reconciliation = std::move(patch);
  }
  return f;
}

std::optional<PendingActionFrame> read_pending(const JsonValue& o) {
  PendingActionFrame f;
  if (!read_text(member(o, "type"), f.type) || !read_opt_text(present(o, "id"), f.id) ||
      !read_i64(member(o, "ts"), f.ts) || !read_opt_text(present(o, "action"), f.action) ||
      !read_opt_text(present(o, "code"), f.code) || !read_text(member(o, "reason"), f.reason) ||
      !read_opt_i64(present(o, "retry_after_ms"), f.retry_after_ms))
    return std::nullopt;
  if (const JsonValue* p = present(o, "progress")) {
    if (!p->is_number()) return std::nullopt;
    f.progress = p->get<double>();
  }
  read_opt_any(present(o, "visual_hint"), f.visual_hint);
  read_opt_any(present(o, "details"), f.details);
  return f;
}

std::optional<SystemEventFrame> read_event(const JsonValue& o) {
  SystemEventFrame f;
  if (!read_text(member(o, "type"), f.type) || !read_opt_text(present(o, "id"), f.id) ||
      !read_i64(member(o, "ts"), f.ts) || !read_text(member(o, "event"), f.event) ||
      !read_opt_text(present(o, "source"), f.source))
    return std::nullopt;
  read_opt_any(present(o, "data"), f.data);
  return f;
}

}  // namespace

bool is_optional_nonblank_text(const JsonValue* m) {
  if (!m || m->is_null()) return true;
  return nonblank_text(m);
}

bool is_optional_identifier(const JsonValue* m) {
  if (!m || m->is_null()) return true;
  return m->is_string() && is_identifier(m->get_ref<const std::string&>());
}

std::optional<std::string> ServerFrame::id() const {
  if (auto* r = response()) return r->id;
  if (auto* p = pending()) return p->id;
  return std::get<SystemEventFrame>(record).id;
}

std::optional<ServerFrame> decode_server_frame(const JsonValue& v) {
  if (!v.is_object() || !timestamp_rule(v)) return std::nullopt;
  const JsonValue* type = member(v, "type");
  if (!type || !type->is_string()) return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "intent.response") {
    if (!answer_rules(v)) return std::nullopt;
    auto f = read_response(v);
    if (!f) return std::nullopt;
    return ServerFrame{std::move(*f), v};
  }
  if (t == "pending.action") {
    if (!notice_rules(v)) return std::nullopt;
    auto f = read_pending(v);
    if (!f) return std::nullopt;
    return ServerFrame{std::move(*f), v};
  }
  if (t == "system.event") {
    if (!event_rules(v)) return std::nullopt;
    auto f = read_event(v);
    if (!f) return std::nullopt;
    return ServerFrame{std::move(*f), v};
  }
  return std::nullopt;
}

std::optional<ServerFrame> decode_server_frame_text(std::string_view text) {
  auto parsed = parse_server_json(text);
  if (!parsed) return std::nullopt;
  return decode_server_frame(*parsed);
}

}  // namespace quorvel::vospex
