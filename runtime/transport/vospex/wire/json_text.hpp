#pragma once
// JSON of the intent protocol on top of the common reader and writers.
#include <string>
#include <string_view>

#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel::vospex {

// Free JSON values of the protocol (payloads, details, whole frames).
using JsonValue = Json;

// A server message: plain JSON (a repeated member keeps its last value), nesting
// below 128 levels, object members sorted in byte order of their names.
Result<JsonValue> parse_server_json(std::string_view text);
// Copy with object members in byte order of their names at every depth.
JsonValue sort_members(const JsonValue& value);

}  // namespace quorvel::vospex
