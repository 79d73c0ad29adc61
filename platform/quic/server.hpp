#pragma once
// QUIC server on one UDP socket (ngtcp2 + GnuTLS): accepts connections and
// hands each, once its handshake is done, to a callback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/core/result.hpp"
#include "platform/quic/connection.hpp"

namespace quorvel::quic {

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string cert_file;   // PEM chain
  std::string key_file;    // PEM private key
  std::vector<std::string> alpn{"h3"};
  std::uint64_t max_datagram_frame_size = 65535;
  std::chrono::milliseconds idle_timeout{30000};
};

class Server {
 public:
  // Called on the executor for each connection whose handshake finished.
  // The callee sets its events at once (data may already be waiting and is
  // delivered after the callback returns).
  using AcceptHandler = std::function<void(std::shared_ptr<Connection>)>;

  static Result<std::unique_ptr<Server>> listen(boost::asio::any_io_executor ex,
                                                ServerOptions options, AcceptHandler on_accept);
  virtual ~Server() = default;
  virtual std::uint16_t port() const = 0;
  // Stops accepting and closes every connection.
  virtual void stop() = 0;
};

}  // namespace quorvel::quic
