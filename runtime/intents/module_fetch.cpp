/*
 * Downloads a task module over HTTPS and stores it in a cache folder under its SHA-256.
 * fetch_module checks the address and digest before any network use, then connects, handshakes and
 * reads with timers cut from one overall deadline. The body stays in memory until its size and
 * digest are accepted, so a failed download leaves nothing in the cache. Failures come back as
 * error codes in the result.
 */
#include "runtime/intents/module_fetch.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include "common/core/encoding.hpp"
#include "common/core/files.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::intents {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kUserAgent = "quorvel-runtime/3";

bool url_rest_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~' || c == '/';
}

// A deadline for the whole exchange, re-armed before every operation.
struct Deadline {
  std::chrono::steady_clock::time_point end;
  // Falls back to one clock tick once the end has passed, so a late step gets a timer that fires
  // almost at once instead of a zero or negative wait.
  std::chrono::steady_clock::duration left() const {
    auto d = end - std::chrono::steady_clock::now();
    return d > std::chrono::steady_clock::duration::zero() ? d : std::chrono::steady_clock::duration(1);
  }
};

}  // namespace

Result<void> check_module_url(std::string_view url, std::string_view origin) {
  // The prefix closes both the host and the folder: with an origin ending in cdn.example, the host
  // cdn.example.evil differs at the character after the origin, and /wasmx/ differs at the x.
  const std::string start = std::string(origin) + "/wasm/";
  if (url.size() > kModuleUrlMaxBytes || url.substr(0, start.size()) != start)
    return fail("RUNNER_TASK_MODULE_ORIGIN_FORBIDDEN");
  std::string_view rest = url.substr(start.size());
  if (rest.empty()) return fail("RUNNER_TASK_MODULE_URL_INVALID");
  for (char c : rest)
    if (c == '.' || c == '@' || c == '\\' || !url_rest_char(c)) return fail("RUNNER_TASK_MODULE_URL_INVALID");
  return {};
}

Result<void> check_module_sha256(std::string_view d) {
  // Lowercase is required because the digest is later compared as text with sha256_hex. It also
  // becomes the cache file's name, and hex digits cannot form a path step.
  if (d.size() != 64) return fail("RUNNER_TASK_MODULE_SHA256_INVALID");
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return fail("RUNNER_TASK_MODULE_SHA256_INVALID");
  return {};
}

std::string sha256_hex(ByteView bytes) { return hex_encode(crypto::sha256(bytes)); }

std::filesystem::path module_cache_path(const std::filesystem::path& data_dir, std::string_view digest) {
  return data_dir / kModuleCacheFolder / (std::string(digest) + ".wasm");
}

// The URL and digest are copies held in the coroutine. options and data_dir are references, so the
// caller must keep both alive until the awaited call ends.
asio::awaitable<Result<std::filesystem::path>> fetch_module(const ModuleFetchOptions& options,
                                                            const std::filesystem::path& data_dir,
                                                            std::string module_url, std::string module_sha256) {
  if (auto r = check_module_url(module_url, options.content_origin); !r) co_return std::move(r).error();
  if (auto r = check_module_sha256(module_sha256); !r) co_return std::move(r).error();

  auto parsed = boost::urls::parse_uri(module_url);
  // Requires https here too, since the prefix check would accept whatever scheme the configured
  // origin has.
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty())
    co_return fail("RUNNER_TASK_MODULE_ORIGIN_FORBIDDEN");
  const std::string host(parsed->encoded_host());
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : std::string("443");
  const std::string target = parsed->encoded_target().empty() ? "/" : std::string(parsed->encoded_target());

  // The client of this one download.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_verify_mode(asio::ssl::verify_peer);
  // A given PEM replaces the system roots instead of adding to them.
  if (options.ca_pem) tls.add_certificate_authority(asio::buffer(*options.ca_pem), ec);
  else tls.set_default_verify_paths(ec);
  if (ec) co_return fail("RUNNER_TASK_MODULE_CLIENT_FAILED");

  auto executor = co_await asio::this_coro::executor;
  // Built after the context is configured, because the TLS object takes its verify mode from it on
  // creation.
  beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return fail("RUNNER_TASK_MODULE_CLIENT_FAILED");
  // A valid chain alone would accept a certificate issued for some other host; this ties it to the
  // requested name.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));

  Deadline deadline{std::chrono::steady_clock::now() + options.total_timeout};
  // Sends failures to ec instead of throwing, so ec has to be read before the next co_await
  // overwrites it.
  auto aw = asio::redirect_error(asio::use_awaitable, ec);

  tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, port, aw);
  if (ec) co_return fail("RUNNER_TASK_MODULE_FETCH_FAILED");
  // With the default 10 s and 60 s, connecting gets 10 s, or 5 s if the lookup already took 55.
  beast::get_lowest_layer(stream).expires_after(std::min<std::chrono::steady_clock::duration>(
      options.connect_timeout, deadline.left()));
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, aw);
  if (ec) co_return fail("RUNNER_TASK_MODULE_FETCH_FAILED");
  beast::get_lowest_layer(stream).expires_after(deadline.left());
  co_await stream.async_handshake(asio::ssl::stream_base::client, aw);
  if (ec) co_return fail("RUNNER_TASK_MODULE_FETCH_FAILED");

  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, parsed->has_port() ? host + ":" + port : host);
  req.set(http::field::user_agent, kUserAgent);
  beast::get_lowest_layer(stream).expires_after(deadline.left());
  co_await http::async_write(stream, req, aw);
  if (ec) co_return fail("RUNNER_TASK_MODULE_FETCH_FAILED");

  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // The status is judged before the declared length, so the limit is set after the header.
  parser.body_limit(boost::none);
  beast::get_lowest_layer(stream).expires_after(deadline.left());
  co_await http::async_read_header(stream, buffer, parser, aw);
  if (ec) co_return fail("RUNNER_TASK_MODULE_FETCH_FAILED");
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) co_return fail("RUNNER_TASK_MODULE_FETCH_REJECTED");
  // A chunked answer declares no length and passes here; the streaming limit below catches it. A
  // declared 8388609 is one byte over 8 MiB and stops before the body is read.
  if (auto len = parser.content_length(); len && *len > kModuleMaxBytes) co_return fail("RUNNER_TASK_MODULE_SIZE_INVALID");
  // The body is bounded while it streams in, not after.
  parser.body_limit(kModuleMaxBytes);
  beast::get_lowest_layer(stream).expires_after(deadline.left());
  // Uses the buffer from the header read, which may already hold the first body bytes.
  co_await http::async_read(stream, buffer, parser, aw);
  if (ec == http::error::body_limit) co_return fail("RUNNER_TASK_MODULE_SIZE_INVALID");
  if (ec) co_return fail("RUNNER_TASK_MODULE_FETCH_FAILED");
  std::vector<std::uint8_t> body = std::move(parser.get().body());
  beast::get_lowest_layer(stream).close();

  if (auto r = check_module_sha256(module_sha256); !r) co_return std::move(r).error();
  // An empty body is refused even when the digest given is the correct one for zero bytes.
  if (body.empty() || body.size() > kModuleMaxBytes) co_return fail("RUNNER_TASK_MODULE_SIZE_INVALID");
  if (sha256_hex(ByteView(body.data(), body.size())) != module_sha256)
    co_return fail("RUNNER_TASK_MODULE_HASH_MISMATCH");

  const std::filesystem::path path = module_cache_path(data_dir, module_sha256);
  if (!path.has_parent_path()) co_return fail("RUNNER_TASK_CACHE_PATH_INVALID");
  // The folder has to exist before the file can be written into it.
  if (!ensure_private_dir(path.parent_path())) co_return fail("RUNNER_TASK_CACHE_DIR_FAILED");
  if (!replace_file(path, ByteView(body.data(), body.size()))) co_return fail("RUNNER_TASK_CACHE_WRITE_FAILED");
  co_return path;
}

}  // namespace quorvel::intents
