#include "runtime/shell/pipe_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/core/text.hpp"

namespace quorvel::runtime {
namespace asio = boost::asio;
using asio::awaitable;
using Local = asio::local::stream_protocol;
using pipe::PipeAnswer;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The connection's side of the deadline: the timer closes the socket, gives
// up a lock wait and cancels an exchange in flight, so the exchange lock is
// free again at once instead of when the transport gives up.
struct Conn {
  Local::socket sock;
  asio::steady_timer timer;
  asio::cancellation_signal lock_cancel;
  asio::cancellation_signal exchange_cancel;
  bool expired = false;
  explicit Conn(Local::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
};

Json reduce_data(const Json& outcome_data) {
  if (outcome_data.is_object()) {
    auto it = outcome_data.find("data");
    if (it != outcome_data.end()) return *it;
  }
  return outcome_data;
}

Result<Json> context_identity(const Json& data) {
  const Json* holder = &data;
  if (data.is_object()) {
    auto s = data.find("session");
    if (s != data.end()) holder = &*s;
  }
  if (holder->is_object()) {
    auto id = holder->find("identity_id");
    if (id != holder->end() && id->is_string()) {
      const auto& text = id->get_ref<const std::string&>();
      if (!trim_white_space(text).empty()) {
        Json out = Json::object();
        out["identity_id"] = text;
        return out;
      }
    }
  }
  return fail(pipe::kIdentityRequired);
}

bool is_intent_response(const Json& frame) {
  if (!frame.is_object()) return false;
  auto t = frame.find("type");
  return t != frame.end() && t->is_string() && t->get_ref<const std::string&>() == "intent.response";
}

// Its own coroutine, so the connection's deadline can cancel it.
awaitable<std::optional<Result<PipeRemoteOutcome>>> run_exchange(const PipeRemote& remote, std::string command,
                                                                 std::optional<Json> params, std::uint64_t epoch) {
  co_return co_await remote.exchange(std::move(command), std::move(params), epoch);
}

// nullopt: abandoned at the deadline, while waiting for the lock or exchanging.
awaitable<std::optional<PipeAnswer>> compute_answer(std::shared_ptr<RuntimeCore> core, const PipeRemote& remote,
                                                    std::string_view body, Conn* conn) {
  auto req = pipe::parse_pipe_request(body);
  if (!req) co_return PipeAnswer::failure(req.error().text);
  const std::string command(*pipe::remote_command_for(req->operation));

  const auto snapshot = remote.session_owner_key();
  AsyncLockGuard guard;
  if (conn) {
    auto [ec, g] = co_await core->exchange_lock.async_acquire(
        asio::bind_cancellation_slot(conn->lock_cancel.slot(), kTuple));
    if (ec || conn->expired) co_return std::nullopt;
    guard = std::move(g);
  } else {
    guard = co_await core->exchange_lock.acquire();
  }
  if (remote.session_blocked() || remote.session_owner_key() != snapshot)
    co_return PipeAnswer::failure(std::string(pipe::kSessionInvalidated));

  const std::uint64_t epoch = core->session_epoch.load();
  std::optional<Result<PipeRemoteOutcome>> exchanged;
  if (conn) {
    auto [ep, done] = co_await asio::co_spawn(co_await asio::this_coro::executor,
                                              run_exchange(remote, command, std::move(req->command), epoch),
                                              asio::bind_cancellation_slot(conn->exchange_cancel.slot(), kTuple));
    // Dropped at the deadline: nothing it carried is kept, and the lock goes with this return.
    if (ep || conn->expired) co_return std::nullopt;
    exchanged = std::move(done);
  } else {
    exchanged = co_await run_exchange(remote, command, std::move(req->command), epoch);
  }
  auto& outcome = *exchanged;
  if (!outcome) co_return PipeAnswer::failure(outcome.error().text);

  {
    auto delivery = core->emission_delivery.lock();
    if (!delivery) co_return PipeAnswer::failure(delivery.error().text);
    if (remote.session_owner_key() != snapshot)
      co_return PipeAnswer::failure(std::string(pipe::kSessionInvalidated));
    for (const Json& frame : outcome->frames) {
      if (is_intent_response(frame)) continue;
      auto r = remote.record_debt(frame, pipe::kDeliveryDeferred);
      if (!r) co_return PipeAnswer::failure(r.error().text);
    }
  }
  if (outcome->error) co_return PipeAnswer::failure(*outcome->error);

  Json data = reduce_data(outcome->data);
  if (command == "auth.me") {
    auto id = context_identity(data);
    if (!id) co_return PipeAnswer::failure(id.error().text);
    data = std::move(id).value();
  }
  co_return PipeAnswer::success(std::move(data));
}

bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED: case EINTR: case EAGAIN: case EPROTO: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void stderr_log(std::string_view line) { std::cerr << "quorvel-runtime: " << line << '\n'; }

}  // namespace

struct PipeServer::Private {
  asio::any_io_executor base;
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<RuntimeCore> core;
  PipeRemote remote;
  PipeServerOptions opt;
  pipe::PipeEndpoint ep;
  pipe::PipeListener listener;
  std::shared_ptr<Local::acceptor> acceptor;
  asio::steady_timer permit_wait;
  asio::steady_timer backoff;
  asio::steady_timer rebind;
  std::atomic<std::size_t> active{0};
  bool stopped = false;

  Private(asio::any_io_executor ex, std::shared_ptr<RuntimeCore> c, PipeRemote r, PipeServerOptions o)
      : base(ex), strand(asio::make_strand(ex)), core(std::move(c)), remote(std::move(r)), opt(std::move(o)),
        permit_wait(strand), backoff(strand), rebind(strand) {}

  void log(std::string_view line) const { opt.log ? opt.log(line) : stderr_log(line); }

  Result<void> make_endpoint() {
    if (auto f = pipe::check_pipe_folder(ep, geteuid(), true); !f) return f;
    auto l = pipe::bind_pipe_listener(ep.socket, opt.backlog);
    if (!l) return l.error();
    boost::system::error_code ec;
    auto acc = std::make_shared<Local::acceptor>(strand);
    acc->assign(Local(), l->fd, ec);
    if (ec) {
      ::close(l->fd);
      pipe::unlink_pipe_socket_if_ours(ep.socket, *l);
      return fail(pipe::kPipeUnavailable, ec.message());
    }
    if (acceptor) acceptor->close(ec);  // the accept loop moves on to the new one
    acceptor = std::move(acc);
    listener = *l;
    return {};
  }
};

PipeServer::PipeServer(std::unique_ptr<Private> p) : p_(std::move(p)) {}
PipeServer::~PipeServer() = default;

const std::filesystem::path& PipeServer::socket_path() const { return p_->ep.socket; }
std::size_t PipeServer::active() const { return p_->active.load(); }

void PipeServer::stop() {
  asio::post(p_->strand, [self = shared_from_this()] {
    auto& p = *self->p_;
    if (p.stopped) return;
    p.stopped = true;
    boost::system::error_code ec;
    if (p.acceptor) p.acceptor->close(ec);
    p.permit_wait.cancel();
    p.backoff.cancel();
    p.rebind.cancel();
    pipe::unlink_pipe_socket_if_ours(p.ep.socket, p.listener);
  });
}

namespace {

awaitable<void> serve_connection(std::shared_ptr<PipeServer> server, Local::socket s) {
  auto& p = *server->p_;
  auto conn = std::make_shared<Conn>(std::move(s));
  conn->timer.expires_after(p.opt.deadline);
  conn->timer.async_wait([conn](const boost::system::error_code& ec) {
    if (ec) return;
    conn->expired = true;
    boost::system::error_code ig;
    conn->sock.close(ig);
    conn->lock_cancel.emit(asio::cancellation_type::terminal);
    conn->exchange_cancel.emit(asio::cancellation_type::terminal);
  });
  struct Finish {
    std::shared_ptr<Conn> c;
    ~Finish() {
      boost::system::error_code ig;
      c->timer.cancel();
      c->sock.close(ig);
    }
  } finish{conn};

  std::array<unsigned char, 4> header{};
  auto [e1, n1] = co_await asio::async_read(conn->sock, asio::buffer(header), kTuple);
  if (e1) co_return;  // BRINDLOW_PIPE_READ_FAILED
  auto length = pipe::decode_frame_length(header);
  if (!length) co_return;  // BRINDLOW_PIPE_LIMIT: no answer
  std::string body(*length, '\0');
  auto [e2, n2] = co_await asio::async_read(conn->sock, asio::buffer(body), kTuple);
  if (e2) co_return;

  auto answer = co_await compute_answer(p.core, p.remote, body, conn.get());
  if (!answer || conn->expired) co_return;
  auto text = pipe::write_pipe_answer(*answer);
  if (!text) co_return;  // SERIALIZE_FAILED or LIMIT: nothing written
  auto frame = pipe::encode_frame(*text);
  if (!frame) co_return;
  auto [e3, n3] = co_await asio::async_write(conn->sock, asio::buffer(*frame), kTuple);
  if (e3) co_return;  // BRINDLOW_PIPE_WRITE_FAILED
  unsigned char ack = 0;
  auto [e4, n4] = co_await asio::async_read(conn->sock, asio::buffer(&ack, 1), kTuple);
  if (e4) co_return;            // BRINDLOW_PIPE_READ_FAILED
  if (ack != pipe::kPipeAck) co_return;  // BRINDLOW_PIPE_ACK_INVALID
}

awaitable<void> accept_pipe_clients(std::shared_ptr<PipeServer> server) {
  auto& p = *server->p_;
  auto delay = std::chrono::milliseconds(100);
  for (;;) {
    // The permit comes first, so a fifth client waits unread in the kernel's queue.
    while (!p.stopped && p.active.load() >= p.opt.max_connections) {
      p.permit_wait.expires_at(asio::steady_timer::time_point::max());
      co_await p.permit_wait.async_wait(kTuple);
    }
    if (p.stopped) co_return;
    auto acc = p.acceptor;
    asio::any_io_executor conn_ex = asio::make_strand(p.base);
    auto [ec, sock] = co_await acc->async_accept(conn_ex, kTuple);
    if (p.stopped) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || transient_accept_error(ec)) continue;
      // Out of descriptors or memory, or anything unforeseen: wait and go on.
      p.log(std::string("BRINDLOW_PIPE_ACCEPT_FAILED: ") + ec.message());
      p.backoff.expires_after(delay);
      co_await p.backoff.async_wait(kTuple);
      delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(5));
      continue;
    }
    delay = std::chrono::milliseconds(100);
    auto uid = pipe::peer_uid(sock.native_handle());
    if (!uid || *uid != geteuid()) {
      p.log(std::string(pipe::kPipePeerRefused) + ": uid " + (uid ? std::to_string(*uid) : "unknown"));
      boost::system::error_code ig;
      sock.close(ig);
      continue;
    }
    p.active.fetch_add(1);
    asio::co_spawn(conn_ex, serve_connection(server, std::move(sock)), [server](std::exception_ptr) {
      asio::post(server->p_->strand, [server] {
        server->p_->active.fetch_sub(1);
        server->p_->permit_wait.cancel();
      });
    });
  }
}

// A clean-up job or a careless hand may remove or replace the file: put ours back.
awaitable<void> watch_pipe_socket(std::shared_ptr<PipeServer> server) {
  auto& p = *server->p_;
  for (;;) {
    p.rebind.expires_after(p.opt.rebind_check);
    co_await p.rebind.async_wait(kTuple);
    if (p.stopped) co_return;
    if (pipe::pipe_socket_is_ours(p.ep.socket, p.listener)) continue;
    if (auto r = p.make_endpoint(); !r)
      p.log(r.error().text);
    else
      p.log("BRINDLOW_PIPE_REBOUND");
  }
}

void ignore(std::exception_ptr) {}

}  // namespace

std::optional<std::string> session_owner_key_of(const std::optional<std::string>& session_id,
                                                const std::optional<std::string>& device_id) {
  if (!session_id || !device_id) return std::nullopt;
  const std::string& sid = *session_id;
  const auto tilde = sid.find('~');
  const std::string_view prefix = std::string_view(sid).substr(0, tilde);
  if (prefix.empty() || prefix.size() > 128) return std::nullopt;
  for (char c : prefix)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::nullopt;
  if (tilde != std::string::npos) {
    const std::string_view rest = std::string_view(sid).substr(tilde + 1);
    if (rest.size() != 24) return std::nullopt;
    for (char c : rest)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const std::string& dev = *device_id;
  if (dev.empty() || dev.size() > 4096 || !utf8_valid(dev) || trim_white_space(dev).size() != dev.size() ||
      has_control_char(dev))
    return std::nullopt;
  return std::string(prefix) + "|" + dev;
}

Result<std::shared_ptr<PipeServer>> start_pipe_server(asio::any_io_executor ex, std::shared_ptr<RuntimeCore> core,
                                                      PipeRemote remote, PipeServerOptions options) {
  auto priv = std::make_unique<PipeServer::Private>(ex, std::move(core), std::move(remote), std::move(options));
  if (priv->opt.endpoint) {
    priv->ep = *priv->opt.endpoint;
  } else {
    auto ep = pipe::pipe_endpoint(pipe::PipeEnv::from_process());
    if (!ep) {
      priv->log(ep.error().text);
      return ep.error();
    }
    priv->ep = *ep;
  }
  if (auto r = priv->make_endpoint(); !r) {
    priv->log(r.error().text);
    return r.error();
  }
  auto server = std::make_shared<PipeServer>(std::move(priv));
  asio::co_spawn(server->p_->strand, accept_pipe_clients(server), ignore);
  asio::co_spawn(server->p_->strand, watch_pipe_socket(server), ignore);
  return server;
}

awaitable<PipeAnswer> answer_pipe_request(std::shared_ptr<RuntimeCore> core, const PipeRemote& remote,
                                          std::string_view request) {
  auto a = co_await compute_answer(std::move(core), remote, request, nullptr);
  co_return std::move(*a);
}

}  // namespace quorvel::runtime
