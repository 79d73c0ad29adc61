// WebTransport test server for loopback tests.
//
//   quorvel-wt-server --address A --port P --cert leaf.pem --key leaf.key
//                     (--echo | --relay HOST:PORT) [--idle-ms N]
//
// --echo: datagrams come back as they are; a bidirectional stream gets its own
//   bytes back on itself; a unidirectional stream is answered on a new one.
// --relay: the stream double decides: each datagram is posted to
//   http://HOST:PORT/realtime/datagram and the answer's "datagrams" go back; a
//   bidirectional stream's bytes, once it ends, go to /realtime/stream and the
//   answer body is written back (ended unless the answer says "x-hang: 1").
// Prints "ready A:P" when listening. Lines on stdin: "close" closes every open
// session (answer "closed N"); end of input stops the server.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "platform/quic/server.hpp"
#include "platform/webtransport/session.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace quorvel;
using quic::StreamId;
using tcp = asio::ip::tcp;

// Bound on what is collected for one relayed stream. Echo mode sends bytes straight back and
// collects nothing.
constexpr std::size_t kMaxStreamBytes = 8 * 1024 * 1024;

// Handlers keep a reference to this, so it must stay in place as long as any of them exists. A
// relay_port of 0 means no relay was given.
struct Args {
  std::string address = "127.0.0.1";
  std::uint16_t port = 443;
  std::string cert, key;
  bool echo = false;
  std::string relay_host;
  std::uint16_t relay_port = 0;
  int idle_ms = 30000;
};

// Filled for any HTTP status; the callers decide what counts as a failure. Only a connect, write
// or read error yields no value at all.
struct Relayed {
  unsigned status = 0;
  std::string body;
  bool hang = false;
};

// One plain HTTP/1.1 exchange with the double's control side.
asio::awaitable<std::optional<Relayed>> post(tcp::endpoint to, std::string target,
                                             std::string session_path, std::string body) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  // as_tuple returns the error as a value instead of throwing, so each step of the exchange can
  // end in an empty result.
  auto [cec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::nullopt;
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, to.address().to_string());
  req.set(http::field::content_type, "application/octet-stream");
  req.set("x-session-path", session_path);
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(socket, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::nullopt;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's own default limit, so that large answers can be relayed.
  parser.body_limit(64 * 1024 * 1024);
  auto [rec, rn] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::nullopt;
  auto& res = parser.get();
  // When hang is true, relay_stream writes the body without ending the stream, which leaves the
  // peer waiting for more.
  co_return Relayed{res.result_int(), res.body(), res["x-hang"] == "1"};
}

// Handler only stores a reference to this; on_closed, which calls into it, is therefore defined
// below the full class.
class Sessions;

// What one session does with what its peer sends.
class Handler : public webtransport::SessionEvents, public std::enable_shared_from_this<Handler> {
 public:
  Handler(Sessions& owner, std::shared_ptr<webtransport::Session> s, const Args& args)
      : owner_(owner), session_(std::move(s)), args_(args) {}
  webtransport::Session& session() { return *session_; }

  void on_datagram(ByteView payload) override {
    if (args_.echo) {
      (void)session_->send_datagram(payload);
      return;
    }
    // The payload is a view, while the coroutine can outlive this callback, so the bytes are
    // copied into a string first.
    asio::co_spawn(session_->executor(), relay_datagram(shared_from_this(), std::string(as_text(payload))),
                   asio::detached);
  }
  void on_incoming_stream(StreamId id, bool bidirectional) override {
    // A bidirectional stream is echoed on itself and relay mode ignores unidirectional ones, so
    // only an echoed unidirectional stream needs a partner. If opening one fails, no entry is made
    // and its data is later dropped.
    if (!args_.echo || bidirectional) return;
    if (auto out = session_->open_uni_stream(); out.ok()) uni_out_[id] = *out;
  }
  void on_stream_data(StreamId id, ByteView data, bool fin) override {
    if (args_.echo) {
      // The end flag is passed along with the data, so the echo ends when its source does.
      StreamId to = id;
      if (quic::is_unidirectional(id)) {
        auto it = uni_out_.find(id);
        if (it == uni_out_.end()) return;
        to = it->second;
      }
      (void)session_->send_stream(to, data, fin);
      return;
    }
    if (quic::is_unidirectional(id)) return;
    // The first data creates the entry, even when it is empty: a stream that ends without bytes is
    // still posted, with an empty body.
    auto& buf = pending_[id];
    buf.append(as_text(data));
    // Exactly 8 MiB still passes and one byte more resets the stream. Erasing the entry leaves buf
    // dangling, so nothing may use it afterwards.
    if (buf.size() > kMaxStreamBytes) {
      pending_.erase(id);
      session_->reset_stream(id, 0);
      return;
    }
    if (!fin) return;
    // buf refers into the map, so its bytes are moved out before the entry is erased.
    auto bytes = std::move(buf);
    pending_.erase(id);
    asio::co_spawn(session_->executor(), relay_stream(shared_from_this(), id, std::move(bytes)),
                   asio::detached);
  }
  void on_stream_reset(StreamId id, std::uint32_t) override { pending_.erase(id); }
  void on_closed(const webtransport::SessionClose&) override;

 private:
  // There is no name lookup: the relay host must be a literal IP address, and make_address throws
  // on anything else, such as localhost.
  tcp::endpoint relay_endpoint() const {
    return {asio::ip::make_address(args_.relay_host), args_.relay_port};
  }

  // Static, with the handler passed as a shared pointer, so that the coroutine's frame keeps it
  // alive even if the session is removed during the exchange.
  static asio::awaitable<void> relay_datagram(std::shared_ptr<Handler> self, std::string text) {
    auto answer = co_await post(self->relay_endpoint(), "/realtime/datagram",
                                std::string(self->session_->path()), std::move(text));
    // The session may have closed while the answer was awaited, so it is checked again before use.
    // A failed exchange sends nothing back, as a lost datagram would.
    if (!answer || answer->status != 200 || !self->session_->is_open()) co_return;
    // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends
    // here quietly.
    auto j = nlohmann::json::parse(answer->body, nullptr, false);
    if (!j.is_object() || !j.contains("datagrams") || !j["datagrams"].is_array()) co_return;
    for (auto& d : j["datagrams"]) {
      if (d.is_string()) (void)self->session_->send_datagram(as_bytes(d.get<std::string>()));
    }
  }

  static asio::awaitable<void> relay_stream(std::shared_ptr<Handler> self, StreamId id,
                                            std::string bytes) {
    auto answer = co_await post(self->relay_endpoint(), "/realtime/stream",
                                std::string(self->session_->path()), std::move(bytes));
    if (!self->session_->is_open()) co_return;
    // Unlike a datagram, a stream has a peer waiting for its end, so a failed exchange is reported
    // by resetting it.
    if (!answer || answer->status != 200) {
      self->session_->reset_stream(id, 0);
      co_return;
    }
    (void)self->session_->send_stream(id, as_bytes(answer->body), !answer->hang);
  }

  Sessions& owner_;
  std::shared_ptr<webtransport::Session> session_;
  const Args& args_;
  // Maps each incoming unidirectional stream to the one opened to answer it; filled in echo mode
  // only.
  std::map<StreamId, StreamId> uni_out_;
  // Bytes of relayed bidirectional streams that have not ended yet. A reset discards them
  // unposted.
  std::map<StreamId, std::string> pending_;
};

// Owns the handlers. Each session gets only a raw pointer to its own, so being in this set is what
// keeps a handler alive between callbacks.
class Sessions {
 public:
  void add(std::shared_ptr<Handler> h) { open_.insert(std::move(h)); }
  // Scans because the set is ordered by shared pointer and the caller has a raw one. Finding
  // nothing is normal after close_all has emptied the set.
  void remove(Handler* h) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->get() == h) {
        open_.erase(it);
        return;
      }
    }
  }
  std::size_t close_all() {
    // The handlers are moved out first, so the loop never walks a set that a removal could change,
    // and the local set keeps them alive until all are closed.
    auto all = std::move(open_);
    open_.clear();
    for (auto& h : all) h->session().close(0, "");
    return all.size();
  }

 private:
  std::set<std::shared_ptr<Handler>> open_;
};

// The posted lambda owns a share of the handler, so it still exists while remove drops the set's
// share.
void Handler::on_closed(const webtransport::SessionClose&) {
  // Leave the call stack of the session before it may go.
  asio::post(session_->executor(), [self = shared_from_this()] { self->owner_.remove(self.get()); });
}

bool parse_args(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Gives an empty string when no argument is left: a trailing --cert then fails the final
    // check, while a trailing --port makes stoi throw, which main catches.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--address") a.address = next();
    else if (k == "--port") a.port = static_cast<std::uint16_t>(std::stoi(next()));
    else if (k == "--cert") a.cert = next();
    else if (k == "--key") a.key = next();
    else if (k == "--echo") a.echo = true;
    else if (k == "--idle-ms") a.idle_ms = std::stoi(next());
    else if (k == "--relay") {
      auto v = next();
      // Splits at the last colon, so ::1:8080 gives host ::1 and port 8080.
      auto c = v.rfind(':');
      if (c == std::string::npos) return false;
      a.relay_host = v.substr(0, c);
      a.relay_port = static_cast<std::uint16_t>(std::stoi(v.substr(c + 1)));
    } else {
      return false;
    }
  }
  // If both modes are given, echo wins, because the handler tests it first.
  return !a.cert.empty() && !a.key.empty() && (a.echo || a.relay_port != 0);
}

asio::awaitable<void> read_commands(Sessions& sessions, std::function<void()> stop) {
  auto ex = co_await asio::this_coro::executor;
  // Works on a duplicate, so the stream's destructor closes its own descriptor and leaves stdin
  // open.
  asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // The read may go past the newline, while n counts only up to and including it. With
    // "close\nclo" buffered, n is 6 and "clo" stays for the next round.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == "close") {
      std::cout << "closed " << sessions.close_all() << std::endl;
    }
  }
  // Reached at end of input or on any read error, so closing stdin shuts the server down.
  stop();
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  try {
    if (!parse_args(argc, argv, args)) {
      std::cerr << "usage: quorvel-wt-server --address A --port P --cert C --key K (--echo | --relay HOST:PORT) [--idle-ms N]\n";
      return 2;
    }
  } catch (const std::exception&) {
    std::cerr << "bad argument\n";
    return 2;
  }
  asio::io_context io;
  Sessions sessions;
  // Keyed by a running number, so that a closing connection can name its own entry.
  std::map<std::uint64_t, std::shared_ptr<webtransport::Server>> connections;
  std::uint64_t next_connection = 0;

  quic::ServerOptions qo;
  qo.address = args.address;
  qo.port = args.port;
  qo.cert_file = args.cert;
  qo.key_file = args.key;
  qo.idle_timeout = std::chrono::milliseconds(args.idle_ms);
  auto server = quic::Server::listen(io.get_executor(), qo, [&](std::shared_ptr<quic::Connection> c) {
    auto id = next_connection++;
    webtransport::ServerOptions wo;
    wo.on_session = [&](std::shared_ptr<webtransport::Session> s, const webtransport::SessionRequest&) {
      auto h = std::make_shared<Handler>(sessions, s, args);
      // The session does not own its handler, so the add that follows is needed to keep it alive
      // after this callback returns.
      s->set_events(h.get());
      sessions.add(h);
    };
    // id is a local of the accept callback and is copied. The erase is posted so that the
    // connection is not destroyed inside its own callback.
    wo.on_closed = [&, id](const Error&) {
      asio::post(io, [&, id] { connections.erase(id); });
    };
    connections[id] = webtransport::serve(std::move(c), std::move(wo));
  });
  if (!server) {
    std::cerr << server.error().text << "\n";
    return 1;
  }
  // Sessions and connections are closed before the loop stops, since io.stop() lets run return
  // without running what is still queued. The erases are posted too, so the map does not change
  // during the loop over it.
  auto stop = [&] {
    sessions.close_all();
    for (auto& [id, c] : connections) c->close(webtransport::h3::no_error, "");
    server.value()->stop();
    io.stop();
  };
  asio::signal_set signals(io, SIGTERM, SIGINT);
  // An error here means the wait was cancelled and no signal came, so it must not stop the server.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop();
  });
  asio::co_spawn(io, read_commands(sessions, stop), asio::detached);
  // Prints the port the server reports, not the one asked for, and endl flushes it for whoever
  // waits for this line.
  std::cout << "ready " << args.address << ":" << server.value()->port() << std::endl;
  io.run();
  return 0;
}
