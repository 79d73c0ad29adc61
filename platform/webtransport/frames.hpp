#pragma once
// HTTP/3 frames (RFC 9114 section 7), SETTINGS, stream types, and the capsules
// of the CONNECT stream (RFC 9297 section 3.2) as WebTransport uses them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "platform/webtransport/session.hpp"

namespace quorvel::webtransport {

namespace frame_type {
inline constexpr std::uint64_t data = 0x00;
inline constexpr std::uint64_t headers = 0x01;
inline constexpr std::uint64_t cancel_push = 0x03;
inline constexpr std::uint64_t settings = 0x04;
inline constexpr std::uint64_t push_promise = 0x05;
inline constexpr std::uint64_t goaway = 0x07;
inline constexpr std::uint64_t max_push_id = 0x0d;
// Frame types of HTTP/2 that HTTP/3 reserves (RFC 9114 section 11.2.1).
inline bool is_reserved_h2(std::uint64_t t) { return t == 0x02 || t == 0x06 || t == 0x08 || t == 0x09; }
}  // namespace frame_type

namespace stream_type {
inline constexpr std::uint64_t control = 0x00;
inline constexpr std::uint64_t push = 0x01;
inline constexpr std::uint64_t qpack_encoder = 0x02;
inline constexpr std::uint64_t qpack_decoder = 0x03;
inline constexpr std::uint64_t webtransport = 0x54;
}  // namespace stream_type

// First varint of a bidirectional WebTransport stream, before the session id.
inline constexpr std::uint64_t kWebTransportBidiSignal = 0x41;

namespace setting {
inline constexpr std::uint64_t qpack_max_table_capacity = 0x01;
inline constexpr std::uint64_t max_field_section_size = 0x06;
inline constexpr std::uint64_t qpack_blocked_streams = 0x07;
inline constexpr std::uint64_t enable_connect_protocol = 0x08;
inline constexpr std::uint64_t h3_datagram = 0x33;
inline constexpr std::uint64_t enable_webtransport = 0x2b603742;
inline constexpr std::uint64_t wt_max_sessions = 0x14e9cd29;
inline constexpr std::uint64_t wt_max_sessions_draft07 = 0xc671706a;
}  // namespace setting

namespace capsule_type {
inline constexpr std::uint64_t datagram = 0x00;
inline constexpr std::uint64_t close_webtransport_session = 0x2843;
inline constexpr std::uint64_t drain_webtransport_session = 0x78ae;
}  // namespace capsule_type

inline constexpr std::uint64_t wt_buffered_stream_rejected = 0x3994bd84;
inline constexpr std::size_t kCloseReasonMax = 1024;

// Protocol failures travel as Error texts "H3_<NAME>: why"; these map between
// the names and the codes.
std::string_view h3_code_name(std::uint64_t code);
std::uint64_t h3_code_of(const Error& e);  // h3::internal_error for unknown names
Error h3_fail(std::uint64_t code, std::string_view why);

// type, length, payload.
void append_frame(Bytes& out, std::uint64_t type, ByteView payload);
Bytes encode_settings(const std::vector<Setting>& settings);
// H3_FRAME_ERROR for a truncated payload; H3_SETTINGS_ERROR for a repeated id,
// an HTTP/2 id, or a boolean setting that is not 0 or 1.
Result<std::vector<Setting>> decode_settings(ByteView payload);

// CLOSE_WEBTRANSPORT_SESSION as it goes into a DATA frame's payload.
Bytes encode_close_capsule(std::uint32_t code, std::string_view reason);
struct CloseCapsule {
  std::uint32_t code = 0;
  std::string reason;
};
// H3_MESSAGE_ERROR when shorter than 4 bytes or the reason exceeds 1024 bytes.
Result<CloseCapsule> decode_close_capsule(ByteView value);

// Type-length-value elements that arrive in pieces: HTTP/3 frames on a stream,
// or capsules in the DATA of a CONNECT stream. Each element is either
// collected whole (up to a limit) or passed on in chunks as it arrives.
class TlvReader {
 public:
  enum class Mode { collect, stream };
  // Decides what to do with an element once its type and length are known;
  // an error stops the reader.
  std::function<Result<Mode>(std::uint64_t type, std::uint64_t length)> on_header;
  std::function<Result<void>(std::uint64_t type, ByteView value)> on_element;  // collect
  std::function<Result<void>(std::uint64_t type, ByteView chunk, bool last)> on_chunk;  // stream

  // Largest element collected whole; larger ones are `too_large_code` errors.
  std::size_t collect_limit = 16384;
  std::uint64_t too_large_code = h3::excessive_load;
  std::uint64_t truncated_code = h3::frame_error;

  Result<void> feed(ByteView data);
  // The stream ended: an element cut short is a `truncated_code` error.
  Result<void> finish() const;
  bool between_elements() const { return !in_body_ && head_.empty(); }

 private:
  Bytes head_;  // bytes of an incomplete type + length
  bool in_body_ = false;
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  Mode mode_ = Mode::collect;
  Bytes body_;
};

}  // namespace quorvel::webtransport
