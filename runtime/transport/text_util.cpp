/*
 * Thin wrappers that give transport code its own names for the common hex, UTF-8 and text helpers;
 * they keep no state.
 */
#include "runtime/transport/text_util.hpp"

#include "common/core/encoding.hpp"
#include "common/core/text.hpp"

namespace quorvel::transport_text {

std::string to_hex(ByteView bytes) { return hex_encode(bytes); }

std::optional<Bytes> from_hex(std::string_view text) {
  auto b = hex_decode(text, HexCase::either);
  if (!b) return std::nullopt;
  return std::move(b).value();
}

bool is_valid_utf8(std::string_view text) { return utf8_valid(text); }
std::string_view trim_white_space(std::string_view text) { return quorvel::trim_white_space(text); }
bool is_blank(std::string_view text) { return quorvel::trim_white_space(text).empty(); }

std::size_t count_scalars(std::string_view text) {
  // Text that scalar_count cannot count is measured in bytes instead, so the caller gets a number
  // either way.
  auto n = scalar_count(text);
  return n ? *n : text.size();
}

bool has_control_char(std::string_view text) { return quorvel::has_control_char(text); }

}  // namespace quorvel::transport_text
