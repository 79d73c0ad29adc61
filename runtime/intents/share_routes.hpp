#pragma once
// "get:share/inbox" and "put:share/ack" over the runtime's share state.
#include <cstdint>
#include <optional>

#include "common/core/json.hpp"
#include "common/core/result.hpp"
#include "runtime/intents/context.hpp"

namespace quorvel::intents {

// 1 to 160 of A-Z a-z 0-9 "-" "." ":" "_", else "SHARE_ID_INVALID".
Result<void> validate_share_id(std::string_view id);

Result<Json> share_inbox(ShareState& share);
// `now_ms`: the acknowledgement time a share store records.
Result<Json> share_ack(ShareState& share, const std::optional<Json>& params, std::int64_t now_ms);

}  // namespace quorvel::intents
