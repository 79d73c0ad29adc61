#include "runtime/transport/vospex/transport/webtransport.hpp"

#include "runtime/transport/vospex/client_error.hpp"

namespace quorvel::vospex {

std::string_view transport_kind_name(TransportKind k) {
  switch (k) {
    case TransportKind::webtransport: return "webtransport";
    case TransportKind::websocket: return "websocket";
    case TransportKind::http: return "http";
  }
  return "webtransport";
}

asio::awaitable<Result<std::shared_ptr<Transport>>> connect_webtransport(std::string_view) {
  co_return client_fail(ClientError::STREAM_TRANSPORT_UNAVAILABLE);
}

}  // namespace quorvel::vospex
