#include "runtime/intents/native_result.hpp"

#include "common/core/json_record.hpp"

namespace quorvel::intents {
namespace {

constexpr FieldSpec kPayloadFields[] = {
    {"command", FieldKind::string, true},
    {"params", FieldKind::any, false},
};
constexpr RecordSpec kPayloadSpec{.fields = kPayloadFields, .allow_positional = true};

Error payload_error(std::string_view what) {
  return fail("ARGUMENT_INVALID", std::string("resolve_intent.payload: ") + std::string(what));
}

}  // namespace

Result<ResolvePayload> read_resolve_payload(const Json& payload) {
  if (payload.is_array() && payload.size() != 2)
    return payload_error("expected struct ResolvePayload, an array of 2 elements");
  if (!payload.is_object() && !payload.is_array()) return payload_error("expected struct ResolvePayload");
  auto rec = read_record_tree(payload, kPayloadSpec);
  if (!rec) {
    const Error& e = rec.error();
    if (e.is("RECORD_FIELD_MISSING")) return payload_error("missing field `command`");
    if (e.is("RECORD_FIELD_TYPE")) return payload_error("field `command` is not a string");
    if (e.is("RECORD_FIELD_REPEATED")) return payload_error(std::string("duplicate field `") +
                                                            std::string(e.detail()) + "`");
    return payload_error("expected struct ResolvePayload");
  }
  ResolvePayload out;
  out.command = rec->get<std::string>("command");
  if (rec->has("params")) out.params = rec->value("params");
  return out;
}

NativeResult NativeResult::success(std::string command, std::string source, Json data) {
  NativeResult r;
  r.ok = true;
  r.command = std::move(command);
  r.source = std::move(source);
  r.data = std::move(data);
  return r;
}

NativeResult NativeResult::failure(std::string command, std::string source, std::string error) {
  NativeResult r;
  r.ok = false;
  r.command = std::move(command);
  r.source = std::move(source);
  r.error = std::move(error);
  return r;
}

void NativeResult::set_upstream_status(const Json& status) {
  upstream_status.reset();
  if (!status.is_number_integer()) return;
  if (status.is_number_unsigned()) {
    auto v = status.get<std::uint64_t>();
    if (v >= 100 && v <= 599) upstream_status = static_cast<std::uint32_t>(v);
  } else {
    auto v = status.get<std::int64_t>();
    if (v >= 100 && v <= 599) upstream_status = static_cast<std::uint32_t>(v);
  }
}

void NativeResult::set_upstream_error(const Json& error_value) {
  upstream_error.reset();
  if (!error_value.is_object()) return;
  auto it = error_value.find("code");
  if (it == error_value.end() || !it->is_string()) return;
  upstream_error = error_value;
}

Json NativeResult::to_json() const {
  Json j = Json::object();
  j["ok"] = ok;
  j["command"] = command;
  j["source"] = source;
  j["data"] = ok ? data : Json(nullptr);
  j["error"] = ok || !error ? Json(nullptr) : Json(*error);
  if (delivery) j["delivery"] = *delivery;
  if (delivery_error) j["delivery_error"] = *delivery_error;
  if (upstream_status) j["upstream_status"] = *upstream_status;
  if (upstream_error) j["upstream_error"] = *upstream_error;
  return j;
}

Result<std::string> write_native_result(const NativeResult& result) { return write_ordered_json(result.to_json()); }

}  // namespace quorvel::intents
