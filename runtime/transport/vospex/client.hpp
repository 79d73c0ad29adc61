#pragma once
// The transport client: the one object through which the runtime reaches the
// stream service. It checks request frames, chooses how each one travels (kes
// stream, datagram, HTTP), and holds the realtime transport, the kes keys and
// the delivery queue.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/core/result.hpp"
#include "runtime/transport/kestrum/pqc_frame.hpp"
#include "runtime/transport/vospex/client_error.hpp"
#include "runtime/transport/vospex/delivery/queue.hpp"
#include "runtime/transport/vospex/session/guard.hpp"
#include "runtime/transport/vospex/time/deadline_clock.hpp"
#include "runtime/transport/vospex/transport/http.hpp"
#include "runtime/transport/vospex/transport/transport.hpp"
#include "runtime/transport/vospex/wire/protocol.hpp"

namespace quorvel::vospex {

using kestrum::KesKeySet;

// "https://<QUORVEL_STREAM_ENDPOINT_HOST>/".
std::string builtin_stream_endpoint();
std::string_view builtin_stream_host();
inline constexpr std::string_view kDevelopmentEndpoint = "https://127.0.0.1:8443";

// Failure texts are ClientError codes 4 to 7.
Result<std::string> normalize_base_url(std::string_view text);

// Kes exchange constants.
inline constexpr std::string_view kKesKid = "stream";
inline constexpr std::size_t kKesChunkBytes = 32768;
inline constexpr std::size_t kKesMaxMessages = 4096;
inline constexpr std::size_t kKesMaxAnswerBytes = 4'194'304;

struct ClientOptions {
  std::shared_ptr<DeadlineClock> clock;  // the system clock when empty
  HttpSettings http;
};

using FrameList = std::vector<ServerFrame>;

class TransportClient : public std::enable_shared_from_this<TransportClient> {
 public:
  // Builds the client for the built-in endpoint text; refuses any other address
  // with "INVALID_PRODUCTION_STREAM_ENDPOINT".
  static Result<std::shared_ptr<TransportClient>> create(std::string_view endpoint, ClientOptions options = {});

  const std::string& base_url() const { return base_url_; }
  DeadlineClock& clock() const { return *clock_; }
  DeliveryQueue& queue() { return queue_; }
  HttpClient& http() { return *http_; }

  void set_connection_state(std::uint8_t state);
  std::uint8_t connection_state() const;
  std::pair<std::uint64_t, std::uint64_t> current_owner_tokens() const;
  std::uint64_t session_owner_token() const;

  // The connect step's side: a live transport goes in the slot and the state becomes 2.
  void attach_transport(std::shared_ptr<Transport> transport);
  std::shared_ptr<Transport> transport() const;
  void set_kes_keys(std::shared_ptr<const KesKeySet> keys);
  std::shared_ptr<const KesKeySet> kes_keys() const;

  // The client's link to the service.
  bool ready() const;
  asio::awaitable<Result<void>> send_realtime(const IntentRequestFrame& frame);
  asio::awaitable<Result<FrameList>> send_http(const IntentRequestFrame& frame);
  void reset_after_loss() { settle_pending_after_transport_loss(); }

  // Checks the frame and sends it; the frames received for it, in arrival order.
  asio::awaitable<Result<FrameList>> submit_request(IntentRequestFrame frame);
  asio::awaitable<Result<FrameList>> dispatch_request(const IntentRequestFrame& frame, std::uint64_t session_token,
                                                      std::uint64_t transport_token);
  asio::awaitable<Result<FrameList>> await_pending_reply(const std::string& id, std::shared_ptr<ReplyChannel> reply);

  void settle_pending_after_transport_loss();
  // A text message of the realtime session (the receive task calls this).
  void handle_inbound_text(std::string_view text, const FrameCallback& callback = {});

 private:
  TransportClient(std::string base_url, std::shared_ptr<HttpClient> http, std::shared_ptr<DeadlineClock> clock);

  asio::awaitable<Result<FrameList>> kes_exchange(const IntentRequestFrame& frame, std::shared_ptr<FrameStream> stream,
                                                  std::shared_ptr<const KesKeySet> keys);
  asio::awaitable<Result<FrameList>> datagram_way(const IntentRequestFrame& frame, std::uint64_t session_token,
                                                  std::uint64_t transport_token);
  asio::awaitable<Result<FrameList>> offline_replay(const IntentRequestFrame& frame, std::uint64_t session_token,
                                                    std::uint64_t transport_token);

  std::string base_url_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<DeadlineClock> clock_;

  mutable std::mutex transport_m_;
  std::optional<std::string> authorization_;
  std::shared_ptr<Transport> transport_;
  std::uint64_t transport_owner_token_ = 0;

  mutable std::mutex session_m_;
  std::uint64_t session_owner_token_ = 0;
  bool blocked_ = false;
  bool restore_pending_ = false;

  DeliveryQueue queue_;

  std::mutex in_flight_m_;
  std::unordered_set<std::string> in_flight_ids_;

  mutable std::mutex state_m_;
  std::uint8_t connection_state_ = 0;

  mutable std::mutex kes_m_;
  std::shared_ptr<const KesKeySet> kes_keys_;
};

}  // namespace quorvel::vospex
