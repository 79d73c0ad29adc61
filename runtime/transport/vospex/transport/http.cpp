#include "runtime/transport/vospex/transport/http.hpp"

#include <cstdlib>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "runtime/transport/vospex/client_error.hpp"
#include "runtime/transport/vospex/delivery/queue.hpp"
#include "common/core/test_resolve.hpp"

namespace quorvel::vospex {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

struct Target {
  bool tls = true;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

std::optional<Target> parse_target(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return std::nullopt;
  Target t;
  if (u->scheme() == "https") t.tls = true;
  else if (u->scheme() == "http") t.tls = false;
  else return std::nullopt;
  t.host = u->encoded_host();
  if (t.host.empty()) return std::nullopt;
  if (t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  std::string default_port = t.tls ? "443" : "80";
  t.port = u->has_port() ? std::string(u->port()) : default_port;
  t.host_header = std::string(u->encoded_host());
  if (t.port != default_port) t.host_header += ":" + t.port;
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  return t;
}


struct Outcome {
  Result<HttpAnswer> result = client_fail(ClientError::STREAM_FETCH_FAILED);
};

template <class Stream>
asio::awaitable<Result<HttpAnswer>> exchange(Stream& stream, const Target& t, const HttpSettings& s,
                                             const std::string& request_id, const std::string& body) {
  http::request<http::string_body> req{http::verb::post, t.path, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::user_agent, s.user_agent);
  req.set(http::field::accept, "application/json");
  req.set(http::field::content_type, "application/json");
  req.set("X-Request-Id", request_id);
  req.set(http::field::connection, "close");
  req.body() = body;
  req.prepare_payload();
  error_code ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return client_fail(ClientError::STREAM_FETCH_FAILED);

  beast::flat_buffer buffer(64 * 1024 + kMaxMessageBytes);
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxMessageBytes);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A declared length over the limit stops the parser at the head.
  if (ec == http::error::body_limit) co_return client_fail(ClientError::STREAM_RESPONSE_TOO_LARGE);
  if (ec) co_return client_fail(ClientError::STREAM_FETCH_FAILED);
  if (auto len = parser.content_length(); len && *len > kMaxMessageBytes)
    co_return client_fail(ClientError::STREAM_RESPONSE_TOO_LARGE);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) co_return client_fail(ClientError::STREAM_RESPONSE_TOO_LARGE);
  if (ec) co_return client_fail(ClientError::STREAM_FETCH_FAILED);
  auto res = parser.release();
  co_return HttpAnswer{res.result_int(), std::move(res.body())};
}

}  // namespace

HttpClient::HttpClient(HttpSettings s, std::shared_ptr<DeadlineClock> c) : settings_(std::move(s)), clock_(std::move(c)) {}

Result<std::shared_ptr<HttpClient>> HttpClient::build(HttpSettings settings, std::shared_ptr<DeadlineClock> clock) {
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(settings), std::move(clock)));
  try {
    client->tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    client->tls_->set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
    client->tls_->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(client->tls_->native_handle(), TLS1_2_VERSION);
  } catch (const std::exception& e) {
    return fail("STREAM_CLIENT_BUILD_FAILED", e.what());
  }
  return client;
}

asio::awaitable<Result<HttpAnswer>> HttpClient::post(const std::string& url, const std::string& request_id,
                                                     const std::string& body) {
  auto target = parse_target(url);
  if (!target) co_return client_fail(ClientError::STREAM_FETCH_FAILED);
  auto executor = co_await asio::this_coro::executor;
  Monotonic start = clock_->now();

  // Resolve.
  tcp::resolver resolver(executor);
  std::vector<tcp::endpoint> endpoints;
  if (auto pinned = test_resolution(target->host, target->port)) {
    error_code ec;
    auto addr = asio::ip::make_address(*pinned, ec);
    if (ec) co_return client_fail(ClientError::STREAM_FETCH_FAILED);
    endpoints.emplace_back(addr, static_cast<unsigned short>(std::atoi(target->port.c_str())));
  } else {
    error_code ec;
    auto results = co_await resolver.async_resolve(target->host, target->port,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return client_fail(ClientError::STREAM_FETCH_FAILED);
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  auto ssl_stream = std::make_shared<asio::ssl::stream<tcp::socket>>(executor, *tls_);
  auto& socket = ssl_stream->next_layer();
  auto close_socket = [ssl_stream] {
    error_code ignored;
    ssl_stream->next_layer().close(ignored);
  };

  // Connect, bounded by the connect time-out.
  {
    error_code ec;
    auto connect = [&]() -> asio::awaitable<error_code> {
      error_code e;
      co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, e));
      co_return e;
    };
    auto r = co_await (connect() || clock_->sleep_until(start + settings_.connect_timeout));
    if (r.index() == 1) {
      close_socket();
      co_return client_fail(ClientError::STREAM_FETCH_FAILED);
    }
    if (std::get<0>(r)) co_return client_fail(ClientError::STREAM_FETCH_FAILED);
  }

  auto run = [&]() -> asio::awaitable<Result<HttpAnswer>> {
    if (target->tls) {
      SSL* ssl = ssl_stream->native_handle();
      if (!SSL_set_tlsext_host_name(ssl, target->host.c_str()) || !SSL_set1_host(ssl, target->host.c_str()))
        co_return client_fail(ClientError::STREAM_FETCH_FAILED);
      error_code ec;
      co_await ssl_stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return client_fail(ClientError::STREAM_FETCH_FAILED);
      co_return co_await exchange(*ssl_stream, *target, settings_, request_id, body);
    }
    co_return co_await exchange(socket, *target, settings_, request_id, body);
  };
  auto r = co_await (run() || clock_->sleep_until(start + settings_.request_timeout));
  close_socket();
  if (r.index() == 1) co_return client_fail(ClientError::STREAM_FETCH_FAILED);
  co_return std::move(std::get<0>(r));
}

asio::awaitable<Result<std::vector<ServerFrame>>> http_transport_send(HttpClient& client, const std::string& base_url,
                                                                     const IntentRequestFrame& frame) {
  auto body = encode_intent_request_frame(frame);
  if (!body) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
  auto answer = co_await client.post(base_url, frame.id, *body);
  if (!answer) co_return answer.error();
  auto frames = decode_server_frames(answer->body);
  if (!frames) co_return frames.error();
  auto corr = check_answer_correlation(frame, *frames);
  if (!corr) co_return corr.error();
  co_return std::move(frames).value();
}

}  // namespace quorvel::vospex
