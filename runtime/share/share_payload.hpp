#pragma once
// What a share event must satisfy to be kept or handed to the page.
#include <string_view>

#include "common/core/result.hpp"
#include "common/core/text.hpp"
#include "runtime/share/share_records.hpp"

namespace quorvel::share {

inline constexpr std::size_t kSharePayloadMaxBytes = 262'144;

// First failing rule's code. Legacy resources: items behind a content URI.
Result<void> validate_share_payload(const QuorvelShareEvent& event, bool legacy_resources_allowed);
// 1 to 160 bytes of A-Z a-z 0-9 . _ : -, else "SHARE_ID_INVALID".
Result<void> validate_share_id(std::string_view id);
// A private spool handle: "rt_" and 32 lower-case hex digits.
bool is_share_id(std::string_view text);
// RFC 6838 restricted names "type/subtype" (subtype may be "*"), trimmed; "SHARE_MIME_TYPE_INVALID".
Result<void> check_mime_type(std::string_view text);
// "SHARE_TEXT_EMPTY" when blank; "SHARE_TEXT_INVALID" above 131,072 bytes or holding U+0000.
Result<void> check_share_text(std::string_view text);
using quorvel::contains_control_char;

}  // namespace quorvel::share
