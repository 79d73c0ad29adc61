#pragma once
// Small tests on operation names, tokens and session fields shared with the stream layer.
#include <optional>
#include <string>
#include <string_view>

#include "runtime/transport/vospex/wire/json_text.hpp"

namespace quorvel::vospex {

bool is_session_issuing_operation(std::string_view op);
bool is_auth_operation(std::string_view op);
// 1 to 4096 bytes, no surrounding white space, no control character.
bool is_clean_token(std::string_view text);

struct SessionFields {
  std::string session_id;
  std::string device_id;
  std::string restore_token;
  std::string crypto_session;
};
std::optional<SessionFields> read_session_fields(const JsonValue& object, bool allow_id);

}  // namespace quorvel::vospex
