/*
 * Serves QUIC over one UDP socket: a receive coroutine reads datagrams and routes each by its
 * destination connection ID to the connection holding that ID, or creates a connection when the
 * packet can open one. Core carries the shared state, and the coroutine and the Server handle both
 * keep it alive. Connections report new IDs, retired IDs, a finished handshake and their end
 * through callbacks. Nothing here locks, so those callbacks, stop() and the receive loop must run
 * one at a time.
 */
#include "platform/quic/server.hpp"

#include <array>
#include <map>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/quic/conn_impl.hpp"

namespace quorvel::quic {
namespace {

namespace asio = boost::asio;
using detail::ConnImpl;
using detail::udp;

constexpr std::size_t kMaxConnections = 256;

struct Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor e, ServerOptions o, Server::AcceptHandler h)
      : ex(std::move(e)), options(std::move(o)), on_accept(std::move(h)),
        socket(std::make_shared<udp::socket>(ex)) {}

  asio::any_io_executor ex;
  ServerOptions options;
  Server::AcceptHandler on_accept;
  std::shared_ptr<udp::socket> socket;
  udp::endpoint local;
  std::shared_ptr<detail::Credentials> cred;
  // A connection can have several entries here, one per ID, but stands once in conns, whose size
  // is what kMaxConnections limits.
  std::map<std::string, std::shared_ptr<ConnImpl>> by_cid;
  std::set<std::shared_ptr<ConnImpl>> conns;
  bool stopped = false;

  // Erases an ID only while it still maps to this connection, so an ID since taken by another one
  // survives.
  void remove(const std::shared_ptr<ConnImpl>& c) {
    for (auto& k : c->own_cids()) {
      if (auto it = by_cid.find(k); it != by_cid.end() && it->second == c) by_cid.erase(it);
    }
    conns.erase(c);
  }

  void send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& from) {
    std::array<std::uint8_t, 256> buf;
    std::uint8_t unused = 0;
    detail::random_bytes(&unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The client's source ID becomes the reply's destination and the reverse, so the two pairs are
    // passed swapped.
    auto n = ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused, vc.scid,
                                                  vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) {
      boost::system::error_code ec;
      socket->send_to(asio::buffer(buf.data(), static_cast<std::size_t>(n)), from, 0, ec);
    }
  }

  void on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
    ngtcp2_version_cid vc;
    // Short-header packets don't carry the length of their ID, so the decoder is told kCidLen; the
    // IDs issued here must have that length.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, detail::kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      send_version_negotiation(vc, from);
      return;
    }
    if (rv != 0) return;
    auto key = std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (auto it = by_cid.find(key); it != by_cid.end()) {
      auto c = it->second;  // may leave the map while it runs
      c->on_packet(data, len, from);
      return;
    }
    // Checked after the lookup, so a full server still serves its known connections; with 256
    // held, a 257th client gets no answer.
    if (stopped || conns.size() >= kMaxConnections) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto c = std::make_shared<ConnImpl>(ex, false, socket, local, from);
    detail::TransportLimits limits{options.max_datagram_frame_size, options.idle_timeout,
                                   std::chrono::seconds(10)};
    // On failure the connection is in neither table yet, so dropping the pointer is enough.
    if (!c->init_server(hd, options.alpn, cred, limits)) return;
    // Core owns the connection and the connection owns these callbacks; strong pointers in them
    // would form cycles and nothing would be freed.
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<ConnImpl> wc = c;
    c->on_cid_added = [weak, wc](const std::string& cid) {
      auto core = weak.lock();
      auto conn = wc.lock();
      if (core && conn) core->by_cid[cid] = conn;
    };
    c->on_cid_removed = [weak](const std::string& cid) {
      if (auto core = weak.lock()) core->by_cid.erase(cid);
    };
    c->on_gone = [weak, wc](const Error&) {
      auto core = weak.lock();
      auto conn = wc.lock();
      if (core && conn) core->remove(conn);
    };
    c->on_established = [weak, wc] {
      auto core = weak.lock();
      auto conn = wc.lock();
      if (core && conn && !core->stopped && core->on_accept) core->on_accept(conn);
    };
    // Registered before the first packet is handled, so a callback fired during on_packet finds
    // the connection in both tables.
    conns.insert(c);
    for (auto& k : c->own_cids()) by_cid[k] = c;
    c->on_packet(data, len, from);
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    // Iterates over a copy, because shutdown_now() may reach on_gone and so erase from conns
    // during the loop.
    auto all = conns;
    for (auto& c : all) c->shutdown_now();
    boost::system::error_code ec;
    socket->close(ec);
  }
};

asio::awaitable<void> receive_loop(std::shared_ptr<Core> core) {
  // Larger than the biggest UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await core->socket->async_receive_from(asio::buffer(buf), from,
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::connection_refused) continue;
    // Closing the socket in stop() ends the pending receive with an error; the flag catches a
    // datagram that had completed just before.
    if (ec || core->stopped) break;
    core->on_datagram(buf.data(), n, from);
  }
}

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ServerImpl() override { stop(); }
  std::uint16_t port() const override { return core_->local.port(); }
  void stop() override { core_->stop(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(asio::any_io_executor ex, ServerOptions options,
                                               AcceptHandler on_accept) {
  auto core = std::make_shared<Core>(ex, std::move(options), std::move(on_accept));
  core->cred = std::make_shared<detail::Credentials>();
  if (gnutls_certificate_allocate_credentials(&core->cred->cred) != 0) {
    return fail("QUIC_TRUST", "credentials");
  }
  if (gnutls_certificate_set_x509_key_file(core->cred->cred, core->options.cert_file.c_str(),
                                           core->options.key_file.c_str(),
                                           GNUTLS_X509_FMT_PEM) != 0) {
    return fail("QUIC_CERTIFICATE", "cannot load the server certificate or key");
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(core->options.address, ec);
  if (ec) return fail("QUIC_IO", "bad listen address");
  udp::endpoint ep(addr, core->options.port);
  core->socket->open(ep.protocol(), ec);
  if (!ec) core->socket->bind(ep, ec);
  if (!ec) core->socket->non_blocking(true, ec);
  if (ec) return fail("QUIC_IO", ec.message());
  // With port 0 the system picks the port, so the bound address is read back for port() and the
  // connections.
  core->local = core->socket->local_endpoint(ec);
  if (ec) return fail("QUIC_IO", ec.message());
  asio::co_spawn(ex, receive_loop(core), asio::detached);
  return std::unique_ptr<Server>(new ServerImpl(core));
}

}  // namespace quorvel::quic
