#pragma once
// The text helpers of the transport library, over the common text and encoding layers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/bytes.hpp"

namespace quorvel::transport_text {

std::string to_hex(ByteView bytes);
// Either letter case; nothing for an odd length or a non-hex digit.
std::optional<Bytes> from_hex(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Removes Unicode White_Space at both ends (the text must be valid UTF-8).
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);
// Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);
// Any of U+0000..U+001F or U+007F..U+009F.
bool has_control_char(std::string_view text);

}  // namespace quorvel::transport_text
