/*
 * Opens one outgoing QUIC connection: it resolves the host, loads trust roots, connects a UDP
 * socket and drives the handshake to a single result. connect() and the detached receive_loop()
 * share a Waiter, whose flags say what happened and whose timer is cancelled to wake the
 * coroutine. The connection's hooks must be set before the loop starts, since packets reach
 * on_packet() from there. The loop owns a reference to the connection and runs until the socket is
 * closed, which on_gone does once the connection has finished.
 */
#include "platform/quic/client.hpp"

#include <cstdlib>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/quic/conn_impl.hpp"
#include "common/core/test_resolve.hpp"

namespace quorvel::quic {
namespace {

namespace asio = boost::asio;
using detail::udp;


// Exactly one source of roots is used: ca_file, else the environment, else the system store. A
// source that yields nothing does not fall through to the next; it leaves loaded at 0 and the call
// fails. GnuTLS returns a certificate count or a negative error, so add() counts successes alone.
Result<std::shared_ptr<detail::Credentials>> client_credentials(const ClientOptions& o) {
  auto cred = std::make_shared<detail::Credentials>();
  if (gnutls_certificate_allocate_credentials(&cred->cred) != 0) {
    return fail("QUIC_TRUST", "credentials");
  }
  int loaded = 0;
  auto add = [&](int n) {
    if (n > 0) loaded += n;
  };
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dirs = std::getenv("SSL_CERT_DIR");
  if (!o.ca_file.empty()) {
    add(gnutls_certificate_set_x509_trust_file(cred->cred, o.ca_file.c_str(), GNUTLS_X509_FMT_PEM));
  } else if ((file && *file) || (dirs && *dirs)) {
    if (file && *file) {
      add(gnutls_certificate_set_x509_trust_file(cred->cred, file, GNUTLS_X509_FMT_PEM));
    }
    if (dirs && *dirs) {
      std::string all(dirs);
      std::size_t start = 0;
      // With "/a:/b" (size 5) the passes start at 0 and 3, and the next start, 6, ends the loop.
      // Empty entries, as in "/a::/b", are skipped.
      while (start <= all.size()) {
        auto end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        auto dir = all.substr(start, end - start);
        if (!dir.empty()) {
          add(gnutls_certificate_set_x509_trust_dir(cred->cred, dir.c_str(), GNUTLS_X509_FMT_PEM));
        }
        start = end + 1;
      }
    }
  } else {
    add(gnutls_certificate_set_x509_system_trust(cred->cred));
  }
  if (loaded == 0) return fail("QUIC_TRUST", "no trusted root certificates");
  return cred;
}

// Lives as long as connect() is running. The hooks and the loop hold it weakly, so an expired
// pointer tells them nobody is waiting any more.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool established = false;
  std::optional<Error> error;
};

asio::awaitable<void> receive_loop(std::shared_ptr<detail::ConnImpl> conn,
                                   std::shared_ptr<udp::socket> socket, udp::endpoint remote,
                                   std::weak_ptr<Waiter> handshake) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::connection_refused) {
      // Nobody listens there: during the handshake that ends the attempt at
      // once; afterwards a stray ICMP message is no reason to drop a session.
      if (auto w = handshake.lock(); w && !w->established && !w->error) {
        w->error = fail("QUIC_REFUSED", "connection refused");
        w->timer.cancel();
        break;
      }
      continue;
    }
    if (ec) break;
    if (from != remote) continue;
    conn->on_packet(buf.data(), n, from);
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(asio::any_io_executor ex,
                                                             ClientOptions o) {
  std::string server_name = o.server_name.empty() ? o.host : o.server_name;
  // A test override changes the address alone; server_name above keeps the requested host for SNI
  // and the certificate check.
  std::string host = test_resolution(o.host, std::to_string(o.port)).value_or(o.host);

  udp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(o.port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return fail("QUIC_RESOLVE", o.host);
  udp::endpoint remote = results.begin()->endpoint();

  auto cred = client_credentials(o);
  if (!cred) co_return std::move(cred).error();

  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  socket->open(remote.protocol(), ec);
  // Connecting a UDP socket sends nothing, but it lets the kernel report a refused port and gives
  // local_endpoint() a concrete address.
  if (!ec) socket->connect(remote, ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) co_return fail("QUIC_IO", ec.message());
  auto local = socket->local_endpoint(ec);
  if (ec) co_return fail("QUIC_IO", ec.message());

  auto conn = std::make_shared<detail::ConnImpl>(ex, true, socket, local, remote);
  detail::TransportLimits limits{o.max_datagram_frame_size, o.idle_timeout, o.handshake_timeout, o.keep_alive};
  if (auto r = conn->init_client(server_name, o.alpn, std::move(cred).value(), limits); !r) {
    co_return std::move(r).error();
  }

  auto waiter = std::make_shared<Waiter>(ex);
  std::weak_ptr<Waiter> weak = waiter;
  conn->on_established = [weak] {
    if (auto w = weak.lock()) {
      w->established = true;
      w->timer.cancel();
    }
  };
  conn->on_gone = [weak, socket](const Error& why) {
    if (auto w = weak.lock(); w && !w->established) {
      w->error = why;
      w->timer.cancel();
    }
    boost::system::error_code ignored;
    socket->close(ignored);
  };
  asio::co_spawn(ex, receive_loop(conn, socket, remote, weak), asio::detached);
  conn->kick();

  // ngtcp2's own handshake limit normally fires first; this one is a backstop.
  waiter->timer.expires_after(o.handshake_timeout + std::chrono::seconds(1));
  // Cancelling a timer nobody waits on wakes no one, so an outcome that is already in must be seen
  // before the wait begins.
  if (!waiter->established && !waiter->error) {
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (waiter->established) co_return std::shared_ptr<Connection>(conn);
  if (!waiter->error) {
    conn->shutdown_now();
    co_return fail("QUIC_TIMEOUT", "handshake");
  }
  Error why = *waiter->error;
  // Other errors come through on_gone, when the connection has already finished. A refusal is
  // noted by receive_loop() while the connection is still live, so it has to be ended here.
  if (why.code() == "QUIC_REFUSED") conn->shutdown_now();
  co_return why;
}

}  // namespace quorvel::quic
