#pragma once
// One QUIC connection as the HTTP/3 layer sees it: streams, datagrams and the
// events that move them. Every call and every event happens on the
// connection's executor; callers never block it.
#include <cstdint>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"

namespace quorvel::quic {

using StreamId = std::int64_t;

// Stream id bits (RFC 9000 section 2.1).
inline bool is_client_initiated(StreamId id) { return (id & 0x1) == 0; }
inline bool is_unidirectional(StreamId id) { return (id & 0x2) != 0; }

class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() = default;
  // The handshake finished and the peer's certificate (client side) was accepted.
  virtual void on_handshake_done() = 0;
  // In-order bytes of a stream; a stream the peer opened first shows up here.
  // `fin` marks the end of the peer's side (data may be empty then).
  virtual void on_stream_data(StreamId id, ByteView data, bool fin) = 0;
  // The peer reset its sending side (RESET_STREAM).
  virtual void on_stream_reset(StreamId id, std::uint64_t app_error) = 0;
  // The peer asked us to stop sending (STOP_SENDING).
  virtual void on_stop_sending(StreamId id, std::uint64_t app_error) = 0;
  virtual void on_datagram(ByteView payload) = 0;
  // Both directions of a stream are over and the QUIC stack has let it go:
  // nothing more arrives on it, so whatever is kept for it can go too.
  virtual void on_stream_closed(StreamId) {}
  // The connection ended (closed by either side, idle time-out, I/O failure).
  // No call on the connection is valid afterwards.
  virtual void on_closed(const Error& why) = 0;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Events go to `events` until it is replaced or the connection closes;
  // nullptr drops them.
  virtual void set_events(ConnectionEvents* events) = 0;
  virtual bool is_client() const = 0;
  virtual bool is_open() const = 0;
  virtual Result<StreamId> open_bidi_stream() = 0;
  virtual Result<StreamId> open_uni_stream() = 0;
  // Queued and sent as flow control allows; `fin` ends our side. Bytes are
  // copied, so the caller's buffer may go at once.
  virtual Result<void> send_stream(StreamId id, ByteView data, bool fin) = 0;
  // Bytes queued on a stream that the peer has not yet acknowledged.
  virtual std::size_t unacked_bytes(StreamId id) const = 0;
  // One unreliable datagram (RFC 9221); refused when larger than the room.
  virtual Result<void> send_datagram(ByteView payload) = 0;
  virtual std::size_t max_datagram_payload() const = 0;
  virtual void reset_stream(StreamId id, std::uint64_t app_error) = 0;
  virtual void stop_sending(StreamId id, std::uint64_t app_error) = 0;
  // Closes with an application error; on_closed follows.
  virtual void close(std::uint64_t app_error, std::string_view reason) = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
};

}  // namespace quorvel::quic
