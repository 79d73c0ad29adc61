/*
 * Translates ClientError values into their code texts and back, using one table indexed by the
 * enum's number.
 */
#include "runtime/transport/vospex/client_error.hpp"

#include <array>

namespace quorvel::vospex {
namespace {

// Entry i must be the text of the value numbered i, so both lists change together. A surplus entry
// does not compile, but a missing one leaves an empty text at the end.
constexpr std::array<std::string_view, kClientErrorCount> kCodes = {
    "STREAM_CLIENT_CLOSED",
    "STREAM_FETCH_FAILED",
    "STREAM_FRAME_INVALID",
    "INVALID_PRODUCTION_STREAM_ENDPOINT",
    "INVALID_STREAM_ENDPOINT",
    "INVALID_STREAM_ENDPOINT_COMPONENTS",
    "INVALID_STREAM_ENDPOINT_CREDENTIALS",
    "INVALID_STREAM_ENDPOINT_SCHEME",
    "LOGOUT_AUTHORITATIVE_ACK_UNAVAILABLE",
    "STREAM_MUTATION_ACK_UNAVAILABLE",
    "STREAM_OFFLINE_EXPIRED",
    "STREAM_PENDING_FRAME_LIMIT",
    "STREAM_RESPONSE_FRAME_INVALID",
    "STREAM_REQUEST_ID_IN_FLIGHT",
    "STREAM_REQUEST_TIMEOUT",
    "STREAM_RESPONSE_CORRELATION_INVALID",
    "STREAM_RESPONSE_FRAME_LIMIT",
    "STREAM_RESPONSE_TOO_LARGE",
    "STREAM_RETRY_CONTEXT_INVALID",
    "STREAM_RETRY_IDEMPOTENCY_KEY_REQUIRED",
    "STREAM_SAFE_RETRY_UNAVAILABLE",
    "STREAM_SESSION_BLOCKED",
    "STREAM_SESSION_INVALIDATED",
    "STREAM_SESSION_RESTORE_ACK_UNAVAILABLE",
    "STREAM_SESSION_RESTORE_BLOCKED",
    "STREAM_SESSION_RESTORE_PENDING",
    "STREAM_TRANSPORT_DOWN",
    "STREAM_TRANSPORT_FAILED",
    "STREAM_TRANSPORT_UNAVAILABLE",
};

}  // namespace

std::string_view client_error_code(ClientError e) {
  auto i = static_cast<std::size_t>(e);
  // A number outside the table, possible after a cast, reads as STREAM_CLIENT_CLOSED.
  return i < kCodes.size() ? kCodes[i] : kCodes[0];
}

bool client_error_from_code(std::string_view code, ClientError& out) {
  // Compares whole texts, case included; `out` stays untouched when nothing matches.
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == code) {
      out = static_cast<ClientError>(i);
      return true;
    }
  }
  return false;
}

}  // namespace quorvel::vospex
