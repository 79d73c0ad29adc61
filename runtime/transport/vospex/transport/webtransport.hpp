#pragma once
// The WebTransport way to the stream service: one session on a QUIC
// connection, requests as datagrams, kes exchanges on bidirectional streams,
// and the session's datagrams for the receive task.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/result.hpp"
#include "platform/webtransport/session.hpp"
#include "runtime/transport/vospex/transport/transport.hpp"

namespace quorvel::vospex {

// Operations may be awaited from any executor; the session's own work runs on
// its executor (a strand).
class WebTransportTransport final : public Transport, public std::enable_shared_from_this<WebTransportTransport> {
 public:
  // Takes the session's events; call on the session's executor.
  static std::shared_ptr<WebTransportTransport> adopt(std::shared_ptr<webtransport::Session> session);
  ~WebTransportTransport() override;

  TransportKind kind() const override { return TransportKind::webtransport; }
  bool is_open() const override;
  std::size_t datagram_room() const override;
  asio::awaitable<Result<void>> send_frame(const IntentRequestFrame& frame) override;
  asio::awaitable<Result<std::shared_ptr<FrameStream>>> open_frame_stream() override;
  void close_session() override;

  // The next datagram of the session as it arrived, the quarter stream id
  // first; "STREAM_TRANSPORT_FAILED" once the session has ended.
  asio::awaitable<Result<Bytes>> next_datagram();
  // The id that every datagram of this session begins with.
  std::uint64_t quarter_stream_id() const;

  struct State;  // the session's side, shared with the frame streams

 private:
  explicit WebTransportTransport(std::shared_ptr<webtransport::Session> session);
  std::shared_ptr<State> state_;
};

// Opens the session at the endpoint URL (an https URL; its path and query are
// the session's path, port 443 unless given), verifying the server
// certificate against SSL_CERT_FILE / SSL_CERT_DIR or the system roots and
// the host name. Every failure is "STREAM_TRANSPORT_UNAVAILABLE".
asio::awaitable<Result<std::shared_ptr<WebTransportTransport>>> connect_webtransport(std::string_view base_url);

}  // namespace quorvel::vospex
