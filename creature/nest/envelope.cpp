/*
 * Reads and writes the JSON envelopes, with one table of kinds deciding for both directions which
 * names exist and which body fields they need. decode takes a received text apart into an
 * Envelope, and the two encoders check the kind and body first, then build the text through
 * opening and closed. encode writes a body from a tree, while encode_text and body_text keep the
 * body's own text, so its numbers are not respelled.
 */
#include "creature/nest/envelope.hpp"

#include <array>

#include "creature/home/json_doc.hpp"

namespace quorvel::nest {
namespace {

struct KindRule {
  std::string_view kind;
  bool sealed;
  std::array<std::string_view, 4> required;  // empty names end the list
};

// An unused place in required is an empty view, and has_required stops at the first one, so the
// names must stand without gaps. A kind missing here can be neither read nor written.
constexpr std::array<KindRule, 12> kKinds{{
    {"hello", false, {"device_static", "commit", "kem_key", "name"}},
    {"hello_nest", false, {"nest_static", "nest_ephemeral", "kem_ciphertext"}},
    {"hello_reveal", false, {"device_ephemeral"}},
    {"pair_pending", true, {}},
    {"pair_denied", true, {}},
    {"pair_welcome", true, {"device_id", "nest", "member"}},
    {"wu", true, {"fingerprint", "units_sha512", "wu", "ji"}},
    {"part", true, {"data"}},
    {"ping", true, {"seq"}},
    {"pong", true, {"seq"}},
    {"bye", true, {}},
    {"wu_request", true, {}},
}};

const KindRule* rule_of(std::string_view kind) {
  for (const auto& r : kKinds)
    if (r.kind == kind) return &r;
  return nullptr;
}

Error not_nest() { return Error(std::string(kNotNestMessage)); }

bool has_required(const KindRule& rule, const Json& body) {
  for (auto name : rule.required) {
    if (name.empty()) break;
    auto it = body.find(name);
    // Null counts as missing, but false, 0, "" and {} count as present: a "wu" body with
    // "ji":false passes.
    if (it == body.end() || it->is_null()) return false;
  }
  return true;
}

std::size_t limit_of(const KindRule& rule) {
  return rule.sealed ? kSealedEnvelopeMax : kEnvelopeMax;
}

// {"v":1,"kind":K[,"id":I],"body": with room for `room` more bytes; the body
// and the closing brace follow.
Result<std::string> opening(const KindRule& rule, std::string_view id, std::size_t room) {
  // An empty id is allowed and means that the member is left out, which decode reads back as an
  // empty id.
  if (!id.empty() && (id.size() > kEnvelopeIdMax || !home::valid_utf8(id))) return not_nest();
  std::string out;
  // The fixed text with the quotes and the closing brace takes 33 bytes, so 40 covers it. Escapes
  // in the id may need more, and the string then simply grows.
  out.reserve(rule.kind.size() + id.size() + 40 + room);
  out += R"({"v":1,"kind":)";
  home::append_json_string(out, rule.kind);
  if (!id.empty()) {
    out += R"(,"id":)";
    home::append_json_string(out, id);
  }
  out += R"(,"body":)";
  return out;
}

Result<std::string> closed(const KindRule& rule, std::string out) {
  out += '}';
  // Measured on the finished text, since escaping can lengthen it. A sealed kind may have 4194288
  // bytes, an open one 4194304.
  if (out.size() > limit_of(rule)) return not_nest();
  return out;
}

}  // namespace

bool is_envelope_kind(std::string_view kind) { return rule_of(kind) != nullptr; }

bool is_sealed_kind(std::string_view kind) {
  auto* r = rule_of(kind);
  return r && r->sealed;
}

Result<Envelope> decode(std::string_view bytes) {
  // The size is checked before parsing, so an oversized message costs no parse. The limit is the
  // larger one for every kind, as the kind is not known yet.
  if (bytes.empty() || bytes.size() > kEnvelopeMax) return not_nest();
  auto parsed = parse_json(bytes);
  if (!parsed) return not_nest();
  Json& top = *parsed;
  if (!top.is_object()) return not_nest();

  auto v = top.find("v");
  // The type test comes first because 1.0 would compare equal to 1.
  if (v == top.end() || !v->is_number_integer() || *v != 1) return not_nest();
  Envelope env;
  if (auto id = top.find("id"); id != top.end() && !id->is_null()) {
    if (!id->is_string()) return not_nest();
    env.id = id->get<std::string>();
    if (env.id.size() > kEnvelopeIdMax) return not_nest();
  }
  auto kind = top.find("kind");
  if (kind == top.end() || !kind->is_string()) return not_nest();
  const KindRule* rule = rule_of(kind->get_ref<const std::string&>());
  if (!rule) return not_nest();
  env.kind = std::string(rule->kind);
  auto body = top.find("body");
  if (body == top.end() || !body->is_object()) return not_nest();
  if (!has_required(*rule, *body)) return not_nest();
  // Moved out last, after has_required has looked at it; body points into top, which is not used
  // again.
  env.body = std::move(*body);
  return env;
}

Result<std::string> body_text(std::string_view bytes) {
  auto doc = home::parse_json(bytes);
  // Asks only for an object with an object as its body. The version, kind, required fields and
  // size are checked by decode, not here.
  if (!doc || !doc->is_object()) return not_nest();
  const auto* body = doc->find("body");
  if (!body || !body->is_object()) return not_nest();
  return home::compact_json(body->raw);
}

Result<std::string> encode(std::string_view kind, std::string_view id, const Json& body) {
  const KindRule* rule = rule_of(kind);
  if (!rule || !body.is_object() || !has_required(*rule, body)) return not_nest();
  auto out = opening(*rule, id, 0);
  if (!out) return out;
  // The body is written in place: a part's data is copied once.
  if (auto r = append_ordered_json(*out, body, 1); !r) return std::move(r).error();
  return closed(*rule, std::move(*out));
}

Result<std::string> encode_text(std::string_view kind, std::string_view id,
                                std::string_view body_json) {
  const KindRule* rule = rule_of(kind);
  if (!rule) return not_nest();
  auto compact = home::compact_json(body_json);
  if (!compact) return not_nest();
  // The same reading a receiver does: one object, no repeated members, the
  // kind's fields present.
  auto tree = parse_json(*compact);
  if (!tree || !tree->is_object() || !has_required(*rule, *tree)) return not_nest();
  // The extra byte is for the closing brace, so appending a large body need not reallocate.
  auto out = opening(*rule, id, compact->size() + 1);
  if (!out) return out;
  *out += *compact;
  return closed(*rule, std::move(*out));
}

}  // namespace quorvel::nest
