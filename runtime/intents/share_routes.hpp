#pragma once
// "get:share/inbox" and "put:share/ack" over the runtime's share state.
#include <optional>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/intents/context.hpp"

namespace quorvel::intents {

// 1 to 160 of A-Z a-z 0-9 "-" "." ":" "_", else "SHARE_ID_INVALID".
Result<void> validate_share_id(std::string_view id);

Result<Json> share_inbox(ShareState& share);
Result<Json> share_ack(ShareState& share, const std::optional<Json>& params);

}  // namespace quorvel::intents
