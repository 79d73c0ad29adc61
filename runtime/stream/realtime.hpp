#pragma once
// The realtime connection: the service's kes key from its health address, the
// connection's own key pair, trust roots, the WebTransport session on the
// endpoint, and the task that reads the session's datagrams.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "runtime/transport/vospex/client.hpp"

namespace quorvel::stream {

// The endpoint without every trailing "/vospex", then every trailing "/", plus "/health".
std::string health_address(std::string_view endpoint);

// The service key of a health answer body: none when the body is not a JSON
// object with a non-blank text `kes_kem_public_key`; "STREAM_FRAME_INVALID"
// when that text is not 1568 bytes of hex forming a valid ML-KEM-1024 key.
Result<std::optional<Bytes>> service_key_from_health(std::string_view body);

// GET the health address with the transport client's HTTP client (its pool,
// user agent and time-outs; Accept: application/json); the body of a 2xx answer.
boost::asio::awaitable<Result<std::string>> fetch_health(vospex::HttpClient& http, std::string url);

// SSL_CERT_FILE / SSL_CERT_DIR, when set, must name readable roots.
Result<void> check_trust_roots();

boost::asio::awaitable<Result<void>> connect_realtime_transport(vospex::TransportClient& client);
std::optional<std::string> active_transport_name(vospex::TransportClient& client);

// The session's datagrams, one at a time; an error ends the task.
class DatagramSource {
 public:
  virtual ~DatagramSource() = default;
  virtual boost::asio::awaitable<Result<Bytes>> next() = 0;
  virtual std::optional<std::uint64_t> session_id() const = 0;
};

// RFC 9000 variable-length integer at the start; its value and length.
std::optional<std::pair<std::uint64_t, std::size_t>> read_quic_varint(ByteView bytes);

// Reads until the session fails, then settles the loss, but only while the
// slot still holds this task's own transport.
boost::asio::awaitable<void> stream_receive_task(std::shared_ptr<vospex::TransportClient> client,
                                                 std::shared_ptr<vospex::Transport> transport,
                                                 std::shared_ptr<DatagramSource> source);

}  // namespace quorvel::stream
