#pragma once
// The ngtcp2-backed Connection shared by the client and the server side.
// Internal to the quic library.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "platform/quic/connection.hpp"

namespace quorvel::quic::detail {

using udp = boost::asio::ip::udp;

// Owns a GnuTLS certificate credential.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

struct TransportLimits {
  std::uint64_t max_datagram_frame_size = 0;
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds keep_alive{0};
};

// Length of the connection ids we issue; the server routes short headers by it.
inline constexpr std::size_t kCidLen = 18;

std::uint64_t now_ns();
void random_bytes(std::uint8_t* dest, std::size_t n);

class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(boost::asio::any_io_executor ex, bool client, std::shared_ptr<udp::socket> socket,
           udp::endpoint local, udp::endpoint remote);
  ~ConnImpl() override;

  Result<void> init_client(const std::string& server_name, const std::vector<std::string>& alpn,
                           std::shared_ptr<Credentials> cred, const TransportLimits& limits);
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const std::vector<std::string>& alpn,
                           std::shared_ptr<Credentials> cred, const TransportLimits& limits);

  // One UDP datagram from `from`; processes it and sends what follows.
  void on_packet(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  // Sends whatever is ready (the client's first flight, for one).
  void kick() { flush(); }
  // Closes at once (outside any ngtcp2 call) with application error 0.
  void shutdown_now();

  // Hooks for the owner (client waiter or server registry).
  std::function<void()> on_established;                // handshake done
  std::function<void(const Error&)> on_gone;           // closed for good
  std::function<void(const std::string& cid)> on_cid_added;
  std::function<void(const std::string& cid)> on_cid_removed;
  std::vector<std::string> own_cids() const;

  // Connection
  void set_events(ConnectionEvents* events) override;
  bool is_client() const override { return client_; }
  bool is_open() const override { return !closed_ && !closing_; }
  Result<StreamId> open_bidi_stream() override;
  Result<StreamId> open_uni_stream() override;
  Result<void> send_stream(StreamId id, ByteView data, bool fin) override;
  std::size_t unacked_bytes(StreamId id) const override;
  Result<void> send_datagram(ByteView payload) override;
  std::size_t max_datagram_payload() const override;
  void reset_stream(StreamId id, std::uint64_t app_error) override;
  void stop_sending(StreamId id, std::uint64_t app_error) override;
  void close(std::uint64_t app_error, std::string_view reason) override;
  boost::asio::any_io_executor executor() const override { return ex_; }

 private:
  struct SendStream {
    std::deque<Bytes> chunks;      // ngtcp2 keeps pointers into these until acked
    std::uint64_t front_offset = 0;  // stream offset of chunks.front()[0]
    std::uint64_t acked = 0;
    std::uint64_t sent = 0;
    std::uint64_t total = 0;
    bool fin_queued = false;
    bool fin_sent = false;
    bool write_closed = false;
  };
  using Event = std::function<void(ConnectionEvents&)>;

  friend struct Callbacks;

  Result<void> init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                           const ngtcp2_pkt_hd* hd, const std::vector<std::string>& alpn,
                           std::shared_ptr<Credentials> cred, const TransportLimits& limits,
                           const std::string& server_name);
  void flush();
  void schedule_flush();
  void run_deferred();
  void arm_timer();
  void on_timer();
  void send_packet(const std::uint8_t* data, std::size_t len);
  void fail_with_liberr(int liberr);
  void close_with(const ngtcp2_connection_close_error& ccerr, Error why);
  void finish(Error why);
  void emit(Event ev);
  void replay();
  void acked(StreamId id, std::uint64_t offset, std::uint64_t len);
  Error handshake_error() const;

  boost::asio::any_io_executor ex_;
  bool client_;
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint local_ep_, remote_ep_;
  sockaddr_storage local_sa_{}, remote_sa_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  boost::asio::steady_timer timer_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::shared_ptr<Credentials> cred_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::vector<gnutls_datum_t> alpn_datums_;
  std::vector<std::string> alpn_;
  // GnuTLS keeps pointers to these for the session's life.
  std::string verify_host_;
  std::array<gnutls_typed_vdata_st, 2> vdata_{};

  std::map<StreamId, SendStream> send_;
  StreamId last_stream_ = -1;
  std::deque<Bytes> datagrams_;
  std::vector<std::function<void()>> deferred_;
  std::vector<std::string> cids_;

  ConnectionEvents* events_ = nullptr;
  bool events_set_ = false;
  bool replaying_ = false;
  bool overflowed_ = false;  // events were refused before anyone listened
  std::deque<Event> pending_events_;

  bool in_ngtcp2_ = false;
  bool flush_posted_ = false;
  bool handshake_done_ = false;
  bool established_reported_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace quorvel::quic::detail
