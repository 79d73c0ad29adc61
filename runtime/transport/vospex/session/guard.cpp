#include "runtime/transport/vospex/session/guard.hpp"

#include <array>

#include "common/core/encoding.hpp"
#include "common/core/text.hpp"

namespace quorvel::vospex {

bool is_session_issuing_operation(std::string_view op) {
  static constexpr std::array<std::string_view, 5> kOps = {
      "auth.authenticate", "auth.register", "auth.login_password", "auth.recover_letter_complete", "auth.refresh"};
  for (auto o : kOps)
    if (o == op) return true;
  return false;
}

bool is_auth_operation(std::string_view op) {
  static constexpr std::array<std::string_view, 8> kOps = {
      "auth.handshake",      "auth.key_exchange",   "auth.request_code",   "auth.authenticate",
      "auth.register",       "auth.login_password", "auth.recover_letter", "auth.recover_letter_complete"};
  for (auto o : kOps)
    if (o == op) return true;
  return false;
}

bool is_clean_token(std::string_view t) {
  if (t.empty() || t.size() > 4096 || !utf8_valid(t)) return false;
  return trim_white_space(t) == t && !has_control_char(t);
}

std::optional<SessionFields> read_session_fields(const JsonValue& o, bool allow_id) {
  if (!o.is_object()) return std::nullopt;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = o.find(name);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto sid = text("session_id");
  if (!sid && allow_id) sid = text("id");
  auto dev = text("device_id"), rt = text("restore_token"), cs = text("crypto_session");
  if (!sid || !dev || !rt || !cs) return std::nullopt;
  for (const auto* v : {&*sid, &*dev, &*rt, &*cs})
    if (!is_clean_token(*v)) return std::nullopt;
  return SessionFields{*sid, *dev, *rt, *cs};
}

}  // namespace quorvel::vospex
