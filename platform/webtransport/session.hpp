#pragma once
// WebTransport sessions over HTTP/3 on one QUIC connection, in both roles.
// The client opens the HTTP/3 control and QPACK streams, sends SETTINGS,
// waits for the peer's, then opens one session with an extended CONNECT. The
// server answers CONNECTs for the paths it routes. Once open, both roles share
// the same data plane: datagrams carrying the quarter stream id, and streams
// that begin with the session's stream signal.
//
// Threading: every call and every event happens on the QUIC connection's
// executor (Session::executor()); nothing here blocks it.
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "platform/quic/connection.hpp"

namespace quorvel::webtransport {

using quic::StreamId;

// HTTP/3 error codes (RFC 9114 section 8.1, RFC 9204 section 6, RFC 9297).
namespace h3 {
inline constexpr std::uint64_t no_error = 0x100;
inline constexpr std::uint64_t general_protocol_error = 0x101;
inline constexpr std::uint64_t internal_error = 0x102;
inline constexpr std::uint64_t stream_creation_error = 0x103;
inline constexpr std::uint64_t closed_critical_stream = 0x104;
inline constexpr std::uint64_t frame_unexpected = 0x105;
inline constexpr std::uint64_t frame_error = 0x106;
inline constexpr std::uint64_t excessive_load = 0x107;
inline constexpr std::uint64_t id_error = 0x108;
inline constexpr std::uint64_t settings_error = 0x109;
inline constexpr std::uint64_t missing_settings = 0x10a;
inline constexpr std::uint64_t request_rejected = 0x10b;
inline constexpr std::uint64_t request_cancelled = 0x10c;
inline constexpr std::uint64_t request_incomplete = 0x10d;
inline constexpr std::uint64_t message_error = 0x10e;
inline constexpr std::uint64_t connect_error = 0x10f;
inline constexpr std::uint64_t qpack_decompression_failed = 0x200;
inline constexpr std::uint64_t qpack_encoder_stream_error = 0x201;
inline constexpr std::uint64_t qpack_decoder_stream_error = 0x202;
inline constexpr std::uint64_t datagram_error = 0x33;
}  // namespace h3

// Stream reset code for streams of a session that has gone.
inline constexpr std::uint64_t wt_session_gone = 0x170d7b68;
// WebTransport application codes (32 bits) live in a reserved HTTP/3 range.
std::uint64_t wt_code_to_h3(std::uint32_t code);
// The application code of an HTTP/3 reset code, or 0 when it lies outside the range.
std::uint32_t h3_to_wt_code(std::uint64_t h3_code);

struct Setting {
  std::uint64_t id = 0;
  std::uint64_t value = 0;
};

// Why a session ended. `error` is one of
//   "WEBTRANSPORT_SESSION_CLOSED"   the peer closed it (capsule or end of the CONNECT stream),
//   "WEBTRANSPORT_CONNECTION_LOST"  the QUIC connection ended (detail: its reason),
//   "WEBTRANSPORT_PROTOCOL_ERROR"   the peer broke HTTP/3 or WebTransport rules (detail: the H3 code and why);
//                                   the connection is closed with that H3 code.
struct SessionClose {
  std::uint32_t code = 0;  // the peer's CLOSE_WEBTRANSPORT_SESSION code, else 0
  std::string reason;      // the peer's reason text, else empty
  Error error;
};

class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // One HTTP datagram of this session, the quarter stream id removed.
  virtual void on_datagram(ByteView payload) = 0;
  // Client: a QUIC datagram that carries another quarter stream id, given
  // whole. (A datagram without a readable id is a connection error,
  // H3_DATAGRAM_ERROR.)
  virtual void on_stray_datagram(ByteView datagram) { (void)datagram; }
  // A stream the peer opened in this session; its data follows through
  // on_stream_data (the stream header is already removed).
  virtual void on_incoming_stream(StreamId id, bool bidirectional) = 0;
  virtual void on_stream_data(StreamId id, ByteView data, bool fin) = 0;
  virtual void on_stream_reset(StreamId id, std::uint32_t code) { (void)id; (void)code; }
  virtual void on_stop_sending(StreamId id, std::uint32_t code) { (void)id; (void)code; }
  // Once, when the session ends by the peer or by the connection; a local
  // close() does not call it.
  virtual void on_closed(const SessionClose& why) = 0;
};

class Session {
 public:
  virtual ~Session() = default;
  // Events that arrived before a handler was set are kept and handed over
  // here, in order, before this returns. nullptr drops later events.
  virtual void set_events(SessionEvents* events) = 0;
  // The CONNECT stream's id (the session id).
  virtual StreamId id() const = 0;
  virtual bool is_open() const = 0;
  // The request that opened the session (authority, path, origin, ...).
  virtual std::string_view path() const = 0;
  virtual std::string_view authority() const = 0;

  // "WEBTRANSPORT_SESSION_CLOSED" after the end; "WEBTRANSPORT_DATAGRAM_TOO_LARGE"
  // above max_datagram_payload(); the QUIC layer's refusal otherwise.
  virtual Result<void> send_datagram(ByteView payload) = 0;
  // The room of one datagram after the quarter stream id; 0 without datagrams.
  virtual std::size_t max_datagram_payload() const = 0;

  // New streams of this session; the stream header is written first.
  virtual Result<StreamId> open_bidi_stream() = 0;
  virtual Result<StreamId> open_uni_stream() = 0;
  virtual Result<void> send_stream(StreamId id, ByteView data, bool fin) = 0;
  virtual std::size_t unacked_bytes(StreamId id) const = 0;
  virtual void reset_stream(StreamId id, std::uint32_t code) = 0;
  virtual void stop_sending(StreamId id, std::uint32_t code) = 0;

  // Sends CLOSE_WEBTRANSPORT_SESSION (reason cut to 1024 bytes) and ends the
  // CONNECT stream; the session's streams are reset. A client session also
  // closes its QUIC connection once the capsule has been acknowledged (or at
  // once when the connection is already going). Idempotent.
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
  virtual boost::asio::any_io_executor executor() const = 0;
};

// The SETTINGS this layer sends by default: ENABLE_CONNECT_PROTOCOL, H3_DATAGRAM,
// and the WebTransport settings of the draft generations in use.
std::vector<Setting> default_settings();

// ---- client --------------------------------------------------------------

struct ClientOptions {
  std::string authority;  // ":authority", host[:port]
  std::string path = "/";
  std::string origin;     // "origin" header; left out when empty
  std::vector<Setting> settings = default_settings();
};

// Starts HTTP/3 on `connection` (handshake done or still running; this takes
// over its events) and opens one session. `done` runs once on the connection's
// executor with the session after a 2xx answer, or an error:
//   "WEBTRANSPORT_REFUSED"          the CONNECT was answered outside 2xx (detail: the status),
//   "WEBTRANSPORT_UNSUPPORTED"      the peer's SETTINGS lack extended CONNECT, datagrams or WebTransport,
//   "WEBTRANSPORT_CONNECTION_LOST"  the connection ended first,
//   "WEBTRANSPORT_PROTOCOL_ERROR"   the peer broke the protocol (the connection is closed).
// The session owns the connection: dropping the last reference closes both.
void open_session(std::shared_ptr<quic::Connection> connection, ClientOptions options,
                  std::function<void(Result<std::shared_ptr<Session>>)> done);

// The same as a coroutine; may be awaited from any executor.
boost::asio::awaitable<Result<std::shared_ptr<Session>>> open_session(std::shared_ptr<quic::Connection> connection,
                                                                      ClientOptions options);

// ---- server --------------------------------------------------------------

struct SessionRequest {
  std::string method;    // "CONNECT"
  std::string protocol;  // ":protocol", "webtransport"
  std::string scheme;
  std::string authority;
  std::string path;
  std::string origin;
  std::vector<std::pair<std::string, std::string>> headers;  // every field, in order
};

struct ServerOptions {
  // The status for a WebTransport CONNECT: 2xx opens the session, anything
  // else refuses it. Unset: 200 for every path. Other requests get 404.
  std::function<int(const SessionRequest&)> route;
  // Each new session, right after its 2xx went out. Set its events here.
  std::function<void(std::shared_ptr<Session>, const SessionRequest&)> on_session;
  // The connection ended (after every session's on_closed).
  std::function<void(const Error&)> on_closed;
  std::vector<Setting> settings = default_settings();
  // A client whose SETTINGS have not come by then is cut off: requests that
  // wait for them must not pile up on a connection that never sends them.
  std::chrono::milliseconds settings_timeout{10'000};
};

// The server side of one HTTP/3 connection.
class Server {
 public:
  virtual ~Server() = default;
  virtual bool is_open() const = 0;
  // Closes the connection with an HTTP/3 code (h3::no_error for a clean end).
  virtual void close(std::uint64_t h3_code, std::string_view reason) = 0;
};

// Takes over `connection`'s events. The server side lives until the
// connection ends; the handle is only needed to close it early.
std::shared_ptr<Server> serve(std::shared_ptr<quic::Connection> connection, ServerOptions options);

}  // namespace quorvel::webtransport
