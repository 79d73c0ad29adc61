#include "runtime/stream/realtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "common/core/encoding.hpp"
#include "common/core/json.hpp"
#include "common/core/text.hpp"
#include "runtime/stream/stream_log.hpp"
#include "runtime/transport/vospex/transport/webtransport.hpp"

namespace quorvel::stream {
namespace {

namespace asio = boost::asio;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}


bool readable(const char* path, bool folder) {
  struct stat st {};
  if (::stat(path, &st) != 0) return false;
  if (folder != S_ISDIR(st.st_mode)) return false;
  return ::access(path, R_OK | (folder ? X_OK : 0)) == 0;
}

// The datagrams of a WebTransport session, each still led by its quarter stream id.
class SessionDatagrams final : public DatagramSource {
 public:
  explicit SessionDatagrams(std::shared_ptr<vospex::WebTransportTransport> t) : t_(std::move(t)) {}
  asio::awaitable<Result<Bytes>> next() override { return t_->next_datagram(); }
  std::optional<std::uint64_t> session_id() const override { return t_->quarter_stream_id(); }

 private:
  std::shared_ptr<vospex::WebTransportTransport> t_;
};

}  // namespace

std::string health_address(std::string_view endpoint) {
  std::string_view e = endpoint;
  while (ends_with(e, "/vospex")) e.remove_suffix(7);
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  return std::string(e) + "/health";
}

Result<std::optional<Bytes>> service_key_from_health(std::string_view body) {
  auto value = parse_json_plain(body);
  if (!value || !value->is_object()) return std::optional<Bytes>();
  auto it = value->find("kes_kem_public_key");
  if (it == value->end() || !it->is_string()) return std::optional<Bytes>();
  std::string_view text = trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::optional<Bytes>();
  if (text.size() % 2 != 0) return fail("STREAM_FRAME_INVALID");
  auto bytes = hex_decode(text, HexCase::either);
  if (!bytes || bytes->size() != 1568) return fail("STREAM_FRAME_INVALID");
  return std::optional<Bytes>(std::move(*bytes));
}

Result<void> check_trust_roots() {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if (file && *file && !readable(file, false)) return fail("STREAM_TRANSPORT_UNAVAILABLE");
  if (dir && *dir && !readable(dir, true)) return fail("STREAM_TRANSPORT_UNAVAILABLE");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return fail("STREAM_TRANSPORT_UNAVAILABLE");
  const int loaded = SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_free(ctx);
  if (loaded != 1) return fail("STREAM_TRANSPORT_UNAVAILABLE");
  return {};
}

asio::awaitable<Result<std::string>> fetch_health(vospex::HttpClient& http, std::string url) {
  auto answer = co_await http.get(url);
  if (!answer) co_return fail("STREAM_FETCH_FAILED");
  if (answer->status < 200 || answer->status > 299) co_return fail("STREAM_FETCH_FAILED");
  co_return std::move(answer->body);
}

asio::awaitable<Result<void>> connect_realtime_transport(vospex::TransportClient& client) {
  // 1-3. The service key, if the health address gives a usable one.
  auto body = co_await fetch_health(client.http(), health_address(client.base_url()));
  std::optional<Bytes> key;
  if (body) {
    auto k = service_key_from_health(*body);
    if (!k) co_return std::move(k).error();
    key = std::move(*k);
  } else {
    stream_log("health address gave no service key", body.error().code());
  }
  // 4. This connection's key pair, in place before the session is tried.
  if (key) {
    auto keys = kestrum::make_kes_key_set(*key);
    if (!keys) co_return fail("STREAM_FRAME_INVALID");
    client.set_kes_keys(std::move(*keys));
  }
  // 5. The session address.
  auto u = boost::urls::parse_absolute_uri(client.base_url());
  if (!u) co_return fail("INVALID_STREAM_ENDPOINT");
  if (u->scheme() != "https") co_return fail("INVALID_STREAM_ENDPOINT_SCHEME");
  // 6. Trust.
  if (auto t = check_trust_roots(); !t) co_return t;
  // 7. The session on the endpoint itself.
  auto transport = co_await vospex::connect_webtransport(client.base_url());
  if (!transport) {
    stream_log("realtime session not opened", transport.error().code());
    co_return std::move(transport).error();
  }
  // 8. Install.
  client.attach_transport(*transport);
  // 9. The receive task reads this session's datagrams until it ends.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 stream_receive_task(client.shared_from_this(), *transport,
                                     std::make_shared<SessionDatagrams>(*transport)),
                 asio::detached);
  co_return Result<void>{};
}

std::optional<std::string> active_transport_name(vospex::TransportClient& client) {
  auto t = client.transport();
  if (!t) return std::nullopt;
  return std::string(vospex::transport_kind_name(t->kind()));
}

std::optional<std::pair<std::uint64_t, std::size_t>> read_quic_varint(ByteView b) {
  if (b.empty()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (b[0] >> 6);
  if (b.size() < len) return std::nullopt;
  std::uint64_t v = b[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | b[i];
  return std::make_pair(v, len);
}

asio::awaitable<void> stream_receive_task(std::shared_ptr<vospex::TransportClient> client,
                                          std::shared_ptr<vospex::Transport> transport,
                                          std::shared_ptr<DatagramSource> source) {
  for (;;) {
    auto datagram = co_await source->next();
    if (!datagram) break;
    ByteView rest(datagram->data(), datagram->size());
    if (auto id = source->session_id()) {
      auto v = read_quic_varint(rest);
      if (!v || v->first != *id) break;
      rest = rest.subspan(v->second);
    }
    std::string message(reinterpret_cast<const char*>(rest.data()), rest.size());
    // Nothing in the runtime installs an event callback: only the queue effects count.
    client->handle_inbound_text(message);
  }
  // A task whose transport was already replaced just ends.
  if (client->transport() == transport) client->settle_pending_after_transport_loss();
}

}  // namespace quorvel::stream
