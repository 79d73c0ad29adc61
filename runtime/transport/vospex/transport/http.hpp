#pragma once
// HTTPS POST of one request frame to the stream endpoint, over Boost.Beast and
// OpenSSL with the system's roots. Connections are kept alive and reused from a
// small pool per endpoint; no redirects; answer bodies bounded while they are read.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include "common/core/result.hpp"
#include "runtime/transport/vospex/time/deadline_clock.hpp"
#include "runtime/transport/vospex/wire/protocol.hpp"

namespace quorvel::vospex {

inline constexpr std::string_view kRuntimeUserAgent = "quorvel-runtime/3";

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds request_timeout{60'000};
  std::string user_agent{kRuntimeUserAgent};
  // Idle connections kept per endpoint, and how long one may wait: below the
  // keep-alive time servers commonly give (5 s), so a reused one is rarely
  // closed under a request.
  std::size_t max_idle_per_endpoint = 4;
  std::chrono::milliseconds idle_timeout{4'000};
};

// What the pool did, for tests and the benchmark.
struct HttpPoolStats {
  std::uint64_t connections_opened = 0;
  std::uint64_t requests_on_reused = 0;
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
  // The body is read from the caller's buffer while the request runs.
  asio::awaitable<Result<HttpAnswer>> post(const std::string& url, const std::string& request_id,
                                           std::string_view body);
  // GET `url` on the same pool, time-outs and user agent (Accept: application/json).
  asio::awaitable<Result<HttpAnswer>> get(const std::string& url);

  const HttpSettings& settings() const { return settings_; }
  HttpPoolStats pool_stats() const;
  std::size_t idle_connections() const;

  struct Pool;

 private:
  HttpClient(HttpSettings s, std::shared_ptr<DeadlineClock> c);
  asio::awaitable<Result<HttpAnswer>> request(boost::beast::http::verb verb, const std::string& url,
                                              const std::string& request_id, std::string_view body);
  HttpSettings settings_;
  std::shared_ptr<DeadlineClock> clock_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::shared_ptr<Pool> pool_;
};

// The request frame POSTed, its answer decoded and correlated.
asio::awaitable<Result<std::vector<ServerFrame>>> http_transport_send(HttpClient& client, const std::string& base_url,
                                                                     const IntentRequestFrame& frame);

}  // namespace quorvel::vospex
