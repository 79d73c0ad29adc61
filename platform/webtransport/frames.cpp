/*
 * Encodes and decodes HTTP/3 SETTINGS and the session close capsule, splits type-length-value
 * streams into elements, and maps error codes. The encoders write a complete element with type and
 * length, while the decoders take the bare payload, as TlvReader hands it out. Failures are built
 * by h3_fail, which stores a code as its name from kNames; h3_code_of turns the name back into a
 * number. TlvReader keeps partial headers and bodies between feed calls, so on_header and the
 * callback for each mode it returns must be set before feeding; finish belongs at the end of the
 * stream.
 */
#include "platform/webtransport/frames.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/webtransport/varint.hpp"

namespace quorvel::webtransport {
namespace {

struct CodeName {
  std::uint64_t code;
  std::string_view name;
};
// Searched in both directions, so codes and names must each stay unique. The array size has to
// follow the entries: a size larger than the list leaves a zero code with an empty name, which
// would then match code 0.
constexpr std::array<CodeName, 21> kNames{{
    {h3::no_error, "H3_NO_ERROR"},
    {h3::general_protocol_error, "H3_GENERAL_PROTOCOL_ERROR"},
    {h3::internal_error, "H3_INTERNAL_ERROR"},
    {h3::stream_creation_error, "H3_STREAM_CREATION_ERROR"},
    {h3::closed_critical_stream, "H3_CLOSED_CRITICAL_STREAM"},
    {h3::frame_unexpected, "H3_FRAME_UNEXPECTED"},
    {h3::frame_error, "H3_FRAME_ERROR"},
    {h3::excessive_load, "H3_EXCESSIVE_LOAD"},
    {h3::id_error, "H3_ID_ERROR"},
    {h3::settings_error, "H3_SETTINGS_ERROR"},
    {h3::missing_settings, "H3_MISSING_SETTINGS"},
    {h3::request_rejected, "H3_REQUEST_REJECTED"},
    {h3::request_cancelled, "H3_REQUEST_CANCELLED"},
    {h3::request_incomplete, "H3_REQUEST_INCOMPLETE"},
    {h3::message_error, "H3_MESSAGE_ERROR"},
    {h3::connect_error, "H3_CONNECT_ERROR"},
    {h3::qpack_decompression_failed, "QPACK_DECOMPRESSION_FAILED"},
    {h3::qpack_encoder_stream_error, "QPACK_ENCODER_STREAM_ERROR"},
    {h3::qpack_decoder_stream_error, "QPACK_DECODER_STREAM_ERROR"},
    {h3::datagram_error, "H3_DATAGRAM_ERROR"},
    {wt_session_gone, "WT_SESSION_GONE"},
}};

}  // namespace

std::string_view h3_code_name(std::uint64_t code) {
  for (const auto& n : kNames)
    if (n.code == code) return n.name;
  // A code without an entry loses its number here: after h3_fail, h3_code_of reports it as
  // h3::internal_error.
  return "H3_INTERNAL_ERROR";
}

std::uint64_t h3_code_of(const Error& e) {
  for (const auto& n : kNames)
    if (e.code() == n.name) return n.code;
  return h3::internal_error;
}

Error h3_fail(std::uint64_t code, std::string_view why) { return fail(h3_code_name(code), why); }

// Adds one extra step per 30 codes to jump over the reserved values. Code 29 maps to first + 29,
// but code 30 maps to first + 31, because first + 30 is reserved.
std::uint64_t wt_code_to_h3(std::uint32_t code) {
  // Every 0x1f-th value is a reserved (grease) code, skipped.
  const std::uint64_t first = 0x52e4a40fa8db;
  return first + code + code / 0x1e;
}

// Inverse of wt_code_to_h3: an offset of 31 gives 31 - 1 = 30. Values outside the range and
// reserved ones give 0, which is also the result for first itself. The upper bound is the image of
// code 0xffffffff.
std::uint32_t h3_to_wt_code(std::uint64_t h3_code) {
  const std::uint64_t first = 0x52e4a40fa8db;
  const std::uint64_t last = 0x52e5ac983162;
  if (h3_code < first || h3_code > last) return 0;
  if ((h3_code - 0x21) % 0x1f == 0) return 0;  // a reserved value
  const std::uint64_t shifted = h3_code - first;
  return static_cast<std::uint32_t>(shifted - shifted / 0x1f);
}

void append_frame(Bytes& out, std::uint64_t type, ByteView payload) {
  append_varint(out, type);
  append_varint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes encode_settings(const std::vector<Setting>& settings) {
  Bytes payload;
  for (const auto& s : settings) {
    append_varint(payload, s.id);
    append_varint(payload, s.value);
  }
  Bytes out;
  append_frame(out, frame_type::settings, payload);
  return out;
}

// An empty payload is valid and gives an empty list. Ids with no rule here are kept, in the order
// they arrived, for the caller to judge.
Result<std::vector<Setting>> decode_settings(ByteView payload) {
  std::vector<Setting> out;
  while (!payload.empty()) {
    auto id = read_varint(payload);
    if (!id) return h3_fail(h3::frame_error, "truncated setting");
    payload = payload.subspan(id->size);
    auto value = read_varint(payload);
    if (!value) return h3_fail(h3::frame_error, "truncated setting");
    payload = payload.subspan(value->size);
    if (id->value >= 0x02 && id->value <= 0x05) return h3_fail(h3::settings_error, "HTTP/2 setting");
    for (const auto& s : out)
      if (s.id == id->value) return h3_fail(h3::settings_error, "repeated setting");
    if ((id->value == setting::enable_connect_protocol || id->value == setting::h3_datagram) && value->value > 1)
      return h3_fail(h3::settings_error, "boolean setting above 1");
    out.push_back({id->value, value->value});
  }
  return out;
}

Bytes encode_close_capsule(std::uint32_t code, std::string_view reason) {
  // The limit counts bytes. Cutting here keeps the value within the 4 + 1024 bytes that
  // decode_close_capsule accepts.
  if (reason.size() > kCloseReasonMax) reason = reason.substr(0, kCloseReasonMax);
  Bytes value{static_cast<std::uint8_t>(code >> 24), static_cast<std::uint8_t>(code >> 16),
              static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  value.insert(value.end(), reason.begin(), reason.end());
  Bytes out;
  append_frame(out, capsule_type::close_webtransport_session, value);
  return out;
}

Result<CloseCapsule> decode_close_capsule(ByteView value) {
  // Must come before the next check, where size() - 4 would wrap around for a shorter value.
  if (value.size() < 4) return h3_fail(h3::message_error, "short close capsule");
  if (value.size() - 4 > kCloseReasonMax) return h3_fail(h3::message_error, "close reason too long");
  CloseCapsule c;
  c.code = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) | (std::uint32_t{value[2]} << 8) |
           std::uint32_t{value[3]};
  c.reason.assign(reinterpret_cast<const char*>(value.data()) + 4, value.size() - 4);
  return c;
}

Result<void> TlvReader::feed(ByteView data) {
  while (!data.empty()) {
    if (!in_body_) {
      // Type and length together take at most 16 bytes.
      const std::size_t take = std::min<std::size_t>(data.size(), 16 - head_.size());
      // The bytes already in head_ were not enough for a header, so used is greater than before
      // and the subtraction below cannot wrap. With 1 byte held and a 2-byte header, data advances
      // by 1 even if more was copied; the surplus copy is dropped with head_.
      const std::size_t before = head_.size();
      head_.insert(head_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      ByteView h(head_);
      auto type = read_varint(h);
      std::optional<Varint> length;
      if (type) length = read_varint(h.subspan(type->size));
      if (!type || !length) {
        data = data.subspan(take);
        continue;
      }
      const std::size_t used = type->size + length->size;
      data = data.subspan(used - before);
      head_.clear();
      type_ = type->value;
      remaining_ = length->value;
      auto mode = on_header(type_, remaining_);
      if (!mode) return std::move(mode).error();
      mode_ = *mode;
      // Checks the declared length, before any of the body is buffered. Streamed elements have no
      // such limit.
      if (mode_ == Mode::collect && remaining_ > collect_limit) return h3_fail(too_large_code, "element too large");
      body_.clear();
      in_body_ = true;
      // An empty element is delivered at once: if data ends here the loop stops, and the element
      // would stay unreported with finish seeing it as cut short.
      if (remaining_ == 0) {
        in_body_ = false;
        auto r = mode_ == Mode::collect ? on_element(type_, ByteView()) : on_chunk(type_, ByteView(), true);
        if (!r) return r;
      }
      continue;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
    ByteView piece = data.subspan(0, take);
    data = data.subspan(take);
    remaining_ -= take;
    const bool last = remaining_ == 0;
    // Cleared before the callback runs, so between_elements() is already true during the last one.
    if (last) in_body_ = false;
    if (mode_ == Mode::stream) {
      auto r = on_chunk(type_, piece, last);
      if (!r) return r;
    } else {
      body_.insert(body_.end(), piece.begin(), piece.end());
      if (last) {
        // The callback's view points into this local, not into body_, so it stays valid for the
        // whole call whatever happens to the reader's buffer.
        Bytes whole = std::move(body_);
        body_.clear();
        auto r = on_element(type_, whole);
        if (!r) return r;
      }
    }
  }
  return {};
}

Result<void> TlvReader::finish() const {
  if (!between_elements()) return h3_fail(truncated_code, "stream ended inside an element");
  return {};
}

}  // namespace quorvel::webtransport
