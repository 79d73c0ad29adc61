#include "runtime/transport/vospex/transport/http.hpp"

#include <poll.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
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


// One kept-alive connection. Plain http uses the TCP layer of the same stream.
struct Connection {
  Connection(const asio::any_io_executor& ex, asio::ssl::context& tls) : stream(ex, tls), idle_timer(ex) {}
  asio::ssl::stream<tcp::socket> stream;
  asio::steady_timer idle_timer;
  // The stay in the pool it is on, 0 while a request holds it (under the pool's lock).
  std::uint64_t parked = 0;
};

void close_connection(Connection& c) {
  error_code ignored;
  c.idle_timer.cancel();
  c.stream.next_layer().close(ignored);
}

// An idle connection with anything to read has been closed by the server (a
// FIN or a TLS close_notify) or sent bytes nobody asked for: not reusable.
bool quiet(Connection& c) {
  auto& socket = c.stream.next_layer();
  if (!socket.is_open()) return false;
  pollfd p{socket.native_handle(), static_cast<short>(POLLIN | POLLRDHUP), 0};
  return ::poll(&p, 1, 0) == 0;
}

struct Sent {
  Result<HttpAnswer> result = client_fail(ClientError::STREAM_FETCH_FAILED);
  bool reusable = false;
  // Failed before any byte of the request was written: safe to send on a new connection.
  bool unsent = false;
};

template <class Stream>
asio::awaitable<Sent> exchange(Stream& stream, const Target& t, const HttpSettings& s, http::verb verb,
                               const std::string& request_id, std::string_view body) {
  Sent out;
  // The body is sent from the caller's buffer (a wiping one for secrets), never copied.
  http::request<http::span_body<const char>> req{verb, t.path, 11};
  req.set(http::field::host, t.host_header);
  req.set(http::field::user_agent, s.user_agent);
  req.set(http::field::accept, "application/json");
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.set("X-Request-Id", request_id);
    req.body() = http::span_body<const char>::value_type(body.data(), body.size());
  }
  req.prepare_payload();
  error_code ec;
  std::size_t written = co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.unsent = written == 0;
    co_return out;
  }

  beast::flat_buffer buffer(64 * 1024 + kMaxMessageBytes);
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxMessageBytes);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A declared length over the limit stops the parser at the head.
  if (ec == http::error::body_limit) {
    out.result = client_fail(ClientError::STREAM_RESPONSE_TOO_LARGE);
    co_return out;
  }
  if (ec) co_return out;
  if (auto len = parser.content_length(); len && *len > kMaxMessageBytes) {
    out.result = client_fail(ClientError::STREAM_RESPONSE_TOO_LARGE);
    co_return out;
  }
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == http::error::body_limit) {
    out.result = client_fail(ClientError::STREAM_RESPONSE_TOO_LARGE);
    co_return out;
  }
  if (ec) co_return out;
  // Kept only when the server allows it and left nothing unread behind the answer.
  out.reusable = parser.is_done() && parser.keep_alive() && buffer.size() == 0;
  auto res = parser.release();
  out.result = HttpAnswer{res.result_int(), std::move(res.body())};
  co_return out;
}

}  // namespace

struct HttpClient::Pool {
  std::mutex m;
  std::map<std::string, std::vector<std::weak_ptr<Connection>>> idle;
  std::uint64_t stays = 0;
  HttpPoolStats stats;

  // The newest quiet idle connection of this endpoint on this executor.
  std::shared_ptr<Connection> take(const std::string& key, const asio::any_io_executor& ex) {
    std::lock_guard l(m);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    for (std::size_t i = list.size(); i-- > 0;) {
      auto c = list[i].lock();
      if (!c || c->parked == 0) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      // A socket belongs to its io_context: only its own executor may use it.
      if (c->stream.get_executor() != ex) continue;
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
      c->parked = 0;
      error_code ignored;
      c->idle_timer.cancel();
      c->stream.next_layer().cancel(ignored);
      if (!quiet(*c)) {
        c->stream.next_layer().close(ignored);
        continue;
      }
      ++stats.requests_on_reused;
      return c;
    }
    return nullptr;
  }

  // Back into the pool, watched: the idle time-out or any byte from the
  // server closes it. The pending waits own it, so it goes with its io_context.
  static void park(const std::shared_ptr<Pool>& pool, const std::string& key, std::shared_ptr<Connection> c,
                    const HttpSettings& s) {
    std::lock_guard l(pool->m);
    auto& list = pool->idle[key];
    std::erase_if(list, [](const std::weak_ptr<Connection>& w) {
      auto p = w.lock();
      return !p || p->parked == 0;
    });
    if (list.size() >= s.max_idle_per_endpoint || !quiet(*c)) {
      close_connection(*c);
      return;
    }
    const std::uint64_t stay = ++pool->stays;
    c->parked = stay;
    list.push_back(c);
    std::weak_ptr<Pool> weak = pool;
    auto end_stay = [weak, c, stay](const error_code&) {
      if (auto p = weak.lock()) {
        std::lock_guard l2(p->m);
        if (c->parked != stay) return;
        c->parked = 0;
        close_connection(*c);
        return;
      }
      close_connection(*c);
    };
    c->idle_timer.expires_after(s.idle_timeout);
    c->idle_timer.async_wait(end_stay);
    c->stream.next_layer().async_wait(tcp::socket::wait_read, end_stay);
  }
};

HttpClient::HttpClient(HttpSettings s, std::shared_ptr<DeadlineClock> c)
    : settings_(std::move(s)), clock_(std::move(c)), pool_(std::make_shared<Pool>()) {}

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

HttpPoolStats HttpClient::pool_stats() const {
  std::lock_guard l(pool_->m);
  return pool_->stats;
}

std::size_t HttpClient::idle_connections() const {
  std::lock_guard l(pool_->m);
  std::size_t n = 0;
  for (const auto& [key, list] : pool_->idle)
    for (const auto& w : list)
      if (auto c = w.lock(); c && c->parked != 0) ++n;
  return n;
}

asio::awaitable<Result<HttpAnswer>> HttpClient::post(const std::string& url, const std::string& request_id,
                                                     std::string_view body) {
  co_return co_await request(http::verb::post, url, request_id, body);
}

asio::awaitable<Result<HttpAnswer>> HttpClient::get(const std::string& url) {
  co_return co_await request(http::verb::get, url, std::string(), std::string_view());
}

asio::awaitable<Result<HttpAnswer>> HttpClient::request(boost::beast::http::verb verb, const std::string& url,
                                                        const std::string& request_id, std::string_view body) {
  auto target = parse_target(url);
  if (!target) co_return client_fail(ClientError::STREAM_FETCH_FAILED);
  auto executor = co_await asio::this_coro::executor;
  Monotonic start = clock_->now();
  // The name checked in the certificate is part of the key: a connection is
  // reused only for the host it was verified for.
  const std::string key = (target->tls ? "https://" : "http://") + target->host + ":" + target->port;

  for (bool fresh_only = false;;) {
    std::shared_ptr<Connection> conn = fresh_only ? nullptr : pool_->take(key, executor);
    const bool reused = conn != nullptr;
    if (!conn) {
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
      conn = std::make_shared<Connection>(executor, *tls_);
      // Connect, bounded by the connect time-out.
      auto connect = [&]() -> asio::awaitable<error_code> {
        error_code e;
        co_await asio::async_connect(conn->stream.next_layer(), endpoints, asio::redirect_error(asio::use_awaitable, e));
        co_return e;
      };
      auto r = co_await (connect() || clock_->sleep_until(start + settings_.connect_timeout));
      if (r.index() == 1 || std::get<0>(r)) {
        close_connection(*conn);
        co_return client_fail(ClientError::STREAM_FETCH_FAILED);
      }
      {
        std::lock_guard l(pool_->m);
        ++pool_->stats.connections_opened;
      }
    }

    auto run = [&]() -> asio::awaitable<Sent> {
      if (!target->tls)
        co_return co_await exchange(conn->stream.next_layer(), *target, settings_, verb, request_id, body);
      if (!reused) {
        // Host name and certificate are checked on every new connection.
        SSL* ssl = conn->stream.native_handle();
        if (!SSL_set_tlsext_host_name(ssl, target->host.c_str()) || !SSL_set1_host(ssl, target->host.c_str()))
          co_return Sent{};
        error_code ec;
        co_await conn->stream.async_handshake(asio::ssl::stream_base::client,
                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Sent{};
      }
      co_return co_await exchange(conn->stream, *target, settings_, verb, request_id, body);
    };
    auto r = co_await (run() || clock_->sleep_until(start + settings_.request_timeout));
    if (r.index() == 1) {
      close_connection(*conn);
      co_return client_fail(ClientError::STREAM_FETCH_FAILED);
    }
    Sent sent = std::move(std::get<0>(r));
    if (sent.result && sent.reusable) {
      Pool::park(pool_, key, std::move(conn), settings_);
      co_return std::move(sent.result);
    }
    close_connection(*conn);
    // A kept connection the server had closed: the request never left, so it
    // goes once more on a new one. Anything written may have been applied.
    if (!sent.result && reused && sent.unsent) {
      fresh_only = true;
      continue;
    }
    co_return std::move(sent.result);
  }
}

asio::awaitable<Result<std::vector<ServerFrame>>> http_transport_send(HttpClient& client, const std::string& base_url,
                                                                     const IntentRequestFrame& frame) {
  auto body = encode_intent_request_frame_secret(frame);
  if (!body) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
  auto answer = co_await client.post(base_url, frame.id, body->view());
  body->wipe();
  if (!answer) co_return answer.error();
  auto frames = decode_server_frames(answer->body);
  if (!frames) co_return frames.error();
  auto corr = check_answer_correlation(frame, *frames);
  if (!corr) co_return corr.error();
  co_return std::move(frames).value();
}

}  // namespace quorvel::vospex
