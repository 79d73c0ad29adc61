#pragma once
// The one error type of the transport client. Values travel by number through
// reply slots, so the order is fixed; only the code text leaves the library.
#include <cstdint>
#include <string_view>

#include "common/core/result.hpp"

namespace quorvel::vospex {

enum class ClientError : std::uint8_t {
  STREAM_CLIENT_CLOSED = 0,
  STREAM_FETCH_FAILED = 1,
  STREAM_FRAME_INVALID = 2,
  INVALID_PRODUCTION_STREAM_ENDPOINT = 3,
  INVALID_STREAM_ENDPOINT = 4,
  INVALID_STREAM_ENDPOINT_COMPONENTS = 5,
  INVALID_STREAM_ENDPOINT_CREDENTIALS = 6,
  INVALID_STREAM_ENDPOINT_SCHEME = 7,
  LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE = 8,
  STREAM_MUTATION_ACK_UNAVAILABLE = 9,
  STREAM_OFFLINE_EXPIRED = 10,
  STREAM_PENDING_FRAME_LIMIT = 11,
  STREAM_RESPONSE_FRAME_INVALID = 12,
  STREAM_REQUEST_ID_IN_FLIGHT = 13,
  STREAM_REQUEST_TIMEOUT = 14,
  STREAM_RESPONSE_CORRELATION_INVALID = 15,
  STREAM_RESPONSE_FRAME_LIMIT = 16,
  STREAM_RESPONSE_TOO_LARGE = 17,
  STREAM_RETRY_CONTEXT_INVALID = 18,
  STREAM_RETRY_IDEMPOTENCY_KEY_REQUIRED = 19,
  STREAM_SAFE_RETRY_UNAVAILABLE = 20,
  STREAM_SESSION_BLOCKED = 21,
  STREAM_SESSION_INVALIDATED = 22,
  STREAM_SESSION_RESTORE_ACK_UNAVAILABLE = 23,
  STREAM_SESSION_RESTORE_BLOCKED = 24,
  STREAM_SESSION_RESTORE_PENDING = 25,
  STREAM_TRANSPORT_DOWN = 26,
  STREAM_TRANSPORT_FAILED = 27,
  STREAM_TRANSPORT_UNAVAILABLE = 28,
};

inline constexpr std::size_t kClientErrorCount = 29;

// The fixed code text; never allocates.
std::string_view client_error_code(ClientError e);
// The value whose code text is `code`, if any.
bool client_error_from_code(std::string_view code, ClientError& out);

inline Error client_fail(ClientError e) { return fail(client_error_code(e)); }

}  // namespace quorvel::vospex
