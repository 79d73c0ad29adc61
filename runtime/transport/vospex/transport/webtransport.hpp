#pragma once
// The WebTransport way to the stream service. This build carries no QUIC client
// yet, so connecting reports that no realtime transport is available and the
// request path keeps to HTTP.
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/core/result.hpp"
#include "runtime/transport/vospex/transport/transport.hpp"

namespace quorvel::vospex {

// Always "STREAM_TRANSPORT_UNAVAILABLE" in this build.
asio::awaitable<Result<std::shared_ptr<Transport>>> connect_webtransport(std::string_view base_url);

}  // namespace quorvel::vospex
