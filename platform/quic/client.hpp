#pragma once
// QUIC client connection over a UDP socket (ngtcp2 + GnuTLS).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/core/result.hpp"
#include "platform/quic/connection.hpp"

namespace quorvel::quic {

struct ClientOptions {
  std::string host;          // resolved (honours QUORVEL_TEST_RESOLVE)
  std::uint16_t port = 443;
  std::string server_name;   // SNI and the name the certificate must carry; empty: host
  std::vector<std::string> alpn{"h3"};
  // Our max_datagram_frame_size transport parameter; 0 turns datagrams off.
  std::uint64_t max_datagram_frame_size = 65535;
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds handshake_timeout{10000};
  // A PING after this much quiet keeps an idle session from timing out; 0: none.
  std::chrono::milliseconds keep_alive{10000};
  // PEM file of extra trust anchors used instead of the system roots (tests);
  // empty: SSL_CERT_FILE / SSL_CERT_DIR when set, else the system roots.
  std::string ca_file;
};

// Resolves, handshakes and verifies the server certificate (chain and host
// name). Errors: "QUIC_RESOLVE", "QUIC_HANDSHAKE", "QUIC_CERTIFICATE",
// "QUIC_TIMEOUT", "QUIC_REFUSED" (nothing listens on the port), "QUIC_IO".
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
    boost::asio::any_io_executor ex, ClientOptions options);

}  // namespace quorvel::quic
