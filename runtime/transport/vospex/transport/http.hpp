#pragma once
// HTTPS POST of one request frame to the stream endpoint, over Boost.Beast and
// OpenSSL with the system's roots. One connection per request, no redirects,
// answer bodies bounded while they are read.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "common/core/result.hpp"
#include "runtime/transport/vospex/time/deadline_clock.hpp"
#include "runtime/transport/vospex/wire/protocol.hpp"

namespace quorvel::vospex {

inline constexpr std::string_view kRuntimeUserAgent = "quorvel-runtime/3";

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds request_timeout{60'000};
  std::string user_agent{kRuntimeUserAgent};
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

class HttpClient {
 public:
  // Fails "STREAM_CLIENT_BUILD_FAILED: <detail>" when TLS cannot be set up.
  static Result<std::shared_ptr<HttpClient>> build(HttpSettings settings, std::shared_ptr<DeadlineClock> clock);

  // POST to `url` exactly; the body is bounded to 1 MiB. Failures:
  // "STREAM_FETCH_FAILED", "STREAM_RESPONSE_TOO_LARGE".
  asio::awaitable<Result<HttpAnswer>> post(const std::string& url, const std::string& request_id,
                                           const std::string& body);

  const HttpSettings& settings() const { return settings_; }

 private:
  HttpClient(HttpSettings s, std::shared_ptr<DeadlineClock> c);
  HttpSettings settings_;
  std::shared_ptr<DeadlineClock> clock_;
  std::shared_ptr<asio::ssl::context> tls_;
};

// The request frame POSTed, its answer decoded and correlated.
asio::awaitable<Result<std::vector<ServerFrame>>> http_transport_send(HttpClient& client, const std::string& base_url,
                                                                     const IntentRequestFrame& frame);

}  // namespace quorvel::vospex
