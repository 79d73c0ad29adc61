#include "creature/shell/door.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <list>
#include <optional>

#include "common/core/allocator.hpp"
#include "creature/home/log.hpp"
#include "creature/home/prefault.hpp"
#include "creature/shell/fifo_gate.hpp"

namespace quorvel::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Door::State : std::enable_shared_from_this<Door::State> {
  std::shared_ptr<const home::Routes> routes;
  Limits limits;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::size_t active = 0;
  // Each connection's io_context while it runs, so close() can cut it.
  struct Running {
    asio::io_context* ioc;
    std::atomic<bool>* busy;
  };
  std::list<Running> running;
  // Connection threads; finished ones are joined as new ones start and at close.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  FifoGate database_gate;

  void reap(bool all) {
    std::list<Worker> finished;
    {
      std::lock_guard<std::mutex> g(mu);
      for (auto it = workers.begin(); it != workers.end();) {
        if (all || it->done->load()) {
          finished.splice(finished.end(), workers, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : finished) w.thread.join();
  }
};

namespace {

struct Connection {
  std::shared_ptr<Door::State> door;
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  std::atomic<bool> busy{false};
};

http::response<http::string_body> to_beast(home::HttpReply&& r, bool head, unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (auto& [n, v] : r.headers) res.insert(n, v);
  bool no_body = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (no_body) return res;
  res.content_length(r.body.size());
  if (!head) res.body() = std::move(r.body);
  return res;
}

// A request body kept in a string that is only ever appended to: the
// string body of the library grows by resizing (zero-filling) first and
// copying after, one more pass over every byte of a large body.
struct AppendedBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& b) { return b.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    // The declared length was checked against the route's limit before.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      if (length && *length > body_.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      if (length) {
        body_.reserve(static_cast<std::size_t>(*length));
        prefer_huge_pages(body_.data(), body_.capacity());
      }
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The read buffer's bound: a header, a chunk line or one read's worth of
// body; a longer chunk line fails instead of growing it.
constexpr std::size_t kReadBuffer = 65536;

// The body of a request with a declared length: the bytes already read
// past the header, then the rest from the socket straight into place, the
// string grown a step at a time so memory follows the bytes that came.
// With `digest`, a large body gets one, fed as the bytes come.
asio::awaitable<beast::error_code> read_declared_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                      std::size_t length, std::string& body,
                                                      std::shared_ptr<home::BodyDigest>* digest) {
  constexpr std::size_t kStep = 4 << 20;
  body.clear();
  body.reserve(length);
  prefer_huge_pages(body.data(), body.capacity());
  std::optional<home::Prefault> ahead;  // the pages' first touch, ahead of the socket
  if (length >= 2 * kStep) ahead.emplace(body.data(), length);
  // The buffer never moves from here on: it was reserved whole.
  if (digest && length >= 2 * kStep) *digest = std::make_shared<home::BodyDigest>(body.data(), length);
  home::BodyDigest* fed = digest ? digest->get() : nullptr;
  auto head = buffer.data();
  std::size_t have = std::min(head.size(), length);
  body.append(static_cast<const char*>(head.data()), have);
  buffer.consume(have);
  if (fed) fed->arrived(have);
  while (have < length) {
    if (body.size() == have) body.resize(std::min(length, have + kStep));
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(body.data() + have, body.size() - have),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    have += n;
    if (fed) fed->arrived(have);
  }
  co_return beast::error_code{};
}

asio::awaitable<void> serve(Connection& c) {
  beast::flat_buffer buffer(kReadBuffer);
  auto& limits = c.door->limits;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(c.door->mu);
      if (c.door->stopping) co_return;
    }
    c.busy = false;
    http::request_parser<AppendedBody> parser;
    // Reads the parser's body: declared after it, so it ends first.
    std::shared_ptr<home::BodyDigest> digest;
    parser.header_limit(65536);
    parser.body_limit(boost::none);
    c.stream.expires_after(std::chrono::seconds(limits.header_seconds));
    auto [ec, n] = co_await http::async_read_header(c.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return;
    c.busy = true;
    auto& h = parser.get();
    home::HttpRequest req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    for (auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    bool head = req.method == "HEAD";
    bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    bool keep = h.keep_alive();
    unsigned version = h.version();

    home::Admission adm = c.door->routes->admit(req);
    std::optional<home::HttpReply> reply;
    std::optional<FifoGate::Pass> pass;
    if (adm.early) {
      reply = std::move(*adm.early);
      if (has_body) keep = false;  // the body is never read
    } else if ((has_body && !adm.takes_body) ||
               (parser.content_length() && *parser.content_length() > adm.body_limit)) {
      // Routes that take no body read none: refused before its first byte.
      reply = adm.over_limit();
      keep = false;
    } else {
      // Only a keyed request for one database waits its turn here, so no
      // stranger's slow body can hold the gate.
      if (adm.database) pass.emplace(c.door->database_gate);
      if (has_body) {
        if (auto expect = h[http::field::expect]; beast::iequals(expect, "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          c.stream.expires_after(std::chrono::seconds(limits.body_seconds));
          auto [wec, wn] = co_await http::async_write(c.stream, cont, asio::as_tuple(asio::use_awaitable));
          (void)wn;
          if (wec) co_return;
        }
        parser.body_limit(adm.body_limit);
        c.stream.expires_after(std::chrono::seconds(limits.body_seconds));
        beast::error_code bec;
        // A database PUT's large values are hashed while they come.
        const bool digested = adm.database && req.method == "PUT";
        if (!parser.chunked() && parser.content_length()) {
          // A declared length (within the route's limit, checked above) is read
          // straight into the body at its final size: no pass through the read
          // buffer, and as much per read as the socket holds.
          bec = co_await read_declared_body(c.stream, buffer, static_cast<std::size_t>(*parser.content_length()),
                                            parser.get().body(), digested ? &digest : nullptr);
        } else {
          auto [e, bn] = co_await http::async_read(c.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
          (void)bn;
          bec = e;
        }
        if (bec == http::error::body_limit) {
          reply = adm.over_limit();
          keep = false;
        } else if (bec) {
          reply = home::text_reply(400, "unreadable request");
          keep = false;
        }
      }
      if (!reply) {
        // Moving a reserved string keeps its buffer where the digest reads it.
        req.body = std::move(parser.get().body());
        req.digest = digest;
        try {
          reply = c.door->routes->serve(req);
        } catch (...) {
          reply = home::text_reply(500, "resource handler failed");
        }
        req.digest.reset();
        digest.reset();
        req.body.clear();
        req.body.shrink_to_fit();
      }
    }
    {
      std::lock_guard<std::mutex> g(c.door->mu);
      if (c.door->stopping) keep = false;
    }
    auto res = to_beast(std::move(*reply), head, version);
    res.keep_alive(keep);
    // A request without the key gets a short deadline for its answer.
    c.stream.expires_after(std::chrono::seconds(adm.keyed ? limits.body_seconds : limits.public_seconds));
    auto [wec, wn] = co_await http::async_write(c.stream, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    pass.reset();
    if (wec || !keep) {
      beast::error_code ignored;
      c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

void run_connection(std::shared_ptr<Door::State> door, int fd, std::shared_ptr<std::atomic<bool>> done) {
  auto c = std::make_unique<Connection>();
  c->door = door;
  beast::error_code ec;
  c->stream.socket().assign(tcp::v4(), fd, ec);
  if (!ec) {
    {
      std::lock_guard<std::mutex> g(door->mu);
      door->running.push_back({&c->ioc, &c->busy});
    }
    asio::co_spawn(c->ioc, serve(*c), asio::detached);
    c->ioc.run();
    std::lock_guard<std::mutex> g(door->mu);
    door->running.remove_if([&](const Door::State::Running& r) { return r.ioc == &c->ioc; });
  } else {
    ::close(fd);
  }
  c.reset();
  std::lock_guard<std::mutex> g(door->mu);
  --door->active;
  done->store(true);
  door->cv.notify_all();
}

void accept_loop(std::shared_ptr<Door::State> owner) {
  // Handlers queued in the state's own io_context hold it by plain pointer,
  // so no cycle keeps it alive; `owner` does until the loop ends.
  Door::State* door = owner.get();
  std::function<void()> next = [door, &next] {
    {
      std::unique_lock<std::mutex> g(door->mu);
      door->cv.wait(g, [&] { return door->stopping || door->active < door->limits.connections; });
      if (door->stopping) return;
    }
    door->acceptor.async_accept([door, &next](beast::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec != asio::error::operation_aborted) {
          std::lock_guard<std::mutex> g(door->mu);
          if (!door->stopping) home::log_line("a porta do chao parou: " + ec.message());
        }
        return;
      }
      int fd = s.release(ec);
      door->reap(false);
      if (!ec) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> g(door->mu);
        ++door->active;
        door->workers.push_back({std::thread(run_connection, door->shared_from_this(), fd, done), done});
      }
      next();
    });
  };
  next();
  door->accept_ioc.run();
}

}  // namespace

Result<std::unique_ptr<Door>> Door::open(home::Host& host, Limits limits) {
  std::unique_ptr<Door> d(new Door());
  d->state_ = std::make_shared<State>();
  auto& st = *d->state_;
  st.limits = limits;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  st.acceptor.open(ep.protocol(), ec);
  if (!ec) st.acceptor.bind(ep, ec);
  if (!ec) st.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("DOOR_LISTEN", ec.message());
  auto port = st.acceptor.local_endpoint(ec).port();
  if (ec) return fail("DOOR_LISTEN", ec.message());
  d->address_ = "127.0.0.1:" + std::to_string(port);
  auto [routes, key] = host.door(d->address_);
  st.routes = std::move(routes);
  d->key_ = std::move(key);
  d->acceptor_ = std::thread(accept_loop, d->state_);
  return d;
}

std::string Door::page(std::string_view path) const {
  return "http://" + address_ + "/" + std::string(path) + "#k=" + key_;
}

bool Door::close(std::chrono::milliseconds grace) {
  if (closed_) return true;
  closed_ = true;
  auto st = state_;
  {
    std::lock_guard<std::mutex> g(st->mu);
    st->stopping = true;
    st->cv.notify_all();
  }
  asio::post(st->accept_ioc, [raw = st.get()] {
    beast::error_code ec;
    raw->acceptor.close(ec);
  });
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock<std::mutex> g(st->mu);
  // Idle keep-alive connections end at once; busy ones finish their request.
  for (auto& r : st->running)
    if (!r.busy->load()) r.ioc->stop();
  bool ended = st->cv.wait_for(g, grace, [&] { return st->active == 0; });
  if (!ended) {
    for (auto& r : st->running) r.ioc->stop();
    ended = st->cv.wait_for(g, std::chrono::milliseconds(200), [&] { return st->active == 0; });
  }
  if (!ended) {
    // Still inside a handler: the caller ends the process without them.
    for (auto& w : st->workers) w.thread.detach();
    st->workers.clear();
    return false;
  }
  g.unlock();
  st->reap(true);
  return true;
}

Door::~Door() {
  if (!closed_) close();
}

}  // namespace quorvel::shell
