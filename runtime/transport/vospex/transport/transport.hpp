#pragma once
// The seams between the transport client and the network: one realtime session
// (Transport), one bidirectional byte stream of it (FrameStream).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "runtime/transport/vospex/wire/protocol.hpp"

namespace quorvel::vospex {

namespace asio = boost::asio;

enum class TransportKind : std::uint8_t { webtransport = 0, websocket = 1, http = 2 };
std::string_view transport_kind_name(TransportKind k);

// Failures are ClientError code texts. Callers keep arguments alive until the
// operation completes. Operations honour asio cancellation.
class FrameStream {
 public:
  virtual ~FrameStream() = default;
  virtual asio::awaitable<Result<void>> write(ByteView bytes) = 0;
  // Exactly n bytes, or "STREAM_TRANSPORT_FAILED" when the stream ends first.
  virtual asio::awaitable<Result<Bytes>> read(std::size_t n) = 0;
  virtual asio::awaitable<Result<void>> finish() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual TransportKind kind() const = 0;
  virtual bool is_open() const = 0;
  virtual std::size_t datagram_room() const = 0;
  virtual asio::awaitable<Result<void>> send_frame(const IntentRequestFrame& frame) = 0;
  virtual asio::awaitable<Result<std::shared_ptr<FrameStream>>> open_frame_stream() = 0;
  virtual void close_session() = 0;
};

}  // namespace quorvel::vospex
