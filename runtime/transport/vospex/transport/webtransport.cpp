/*
 * Carries request frames and byte streams over one WebTransport session on QUIC.
 * connect_webtransport checks the URL, opens the connection and session on a new strand, and
 * adopts the session into a transport whose State becomes its event listener. Calls from outside
 * hop onto that strand through on_executor, while session events fill the datagram queue or a
 * per-stream buffer there and wake the coroutine waiting for it. State is shared by the transport,
 * its streams and the posted clean-up work, so it outlives whichever of them goes first.
 */
#include "runtime/transport/vospex/transport/webtransport.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "platform/quic/client.hpp"
#include "platform/webtransport/varint.hpp"
#include "runtime/transport/vospex/client_error.hpp"

namespace quorvel::vospex {

std::string_view transport_kind_name(TransportKind k) {
  switch (k) {
    case TransportKind::webtransport: return "webtransport";
    case TransportKind::websocket: return "websocket";
    case TransportKind::http: return "http";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast. With no default
  // label, compilers can still warn when a new enumerator is not handled.
  return "webtransport";
}

namespace {

// Reported as the datagram room when the session gives a limit of 0, so callers do not see 0 once
// refresh_room has run.
constexpr std::size_t kRoomWithoutDatagrams = 1100;
constexpr std::size_t kQueuedDatagrams = 256;
// What one stream may hold unread before it is given up.
constexpr std::size_t kStreamBuffer = 8 * 1024 * 1024;

// Runs `op` on `ex` (the session's strand) and hands back its result.
template <class T>
asio::awaitable<T> on_executor(asio::any_io_executor ex, asio::awaitable<T> op) {
  // co_spawn wants a default-constructible result.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
  auto r = co_await asio::co_spawn(ex, wrapped(std::move(op)), asio::use_awaitable);
  // The optional is empty only beside an exception, and use_awaitable rethrows that before this
  // line, so the dereference always finds a value.
  co_return std::move(*r);
}

// Wakes one waiting coroutine; lives on the session's executor.
struct Wake {
  // A notification is not remembered: with nobody waiting, notify() has no effect. Waiters must
  // therefore test their condition on the same executor right before wait(), and test it again
  // afterwards.
  explicit Wake(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  void notify() { timer.cancel(); }
  // False when the waiting operation itself was cancelled.
  asio::awaitable<bool> wait() {
    // This expiry is never reached, so the wait ends only by cancellation. Setting it also cancels
    // a wait already pending on the timer, which is why there can be only one waiter.
    timer.expires_at(asio::steady_timer::time_point::max());
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // notify() and a cancelled operation both end the timer wait with the same error, so that
    // error is ignored and the coroutine's own cancellation state tells them apart.
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
  }
};

// Owned by the frame stream and its running operations; State holds only a weak reference for
// delivering events.
struct StreamBuffer {
  explicit StreamBuffer(asio::any_io_executor ex) : wake(std::move(ex)) {}
  // Bytes before `read` are taken already; the front is cut only once it is
  // over half the buffer, so each byte moves a bounded number of times.
  Bytes data;
  std::size_t read = 0;
  std::size_t unread() const { return data.size() - read; }
  // Needs n <= unread(), which the caller checks. With 10 bytes held, taking 4 sets `read` to 4
  // and moves nothing, as 4 is not over 5; taking 2 more makes it 6, so the front is cut and 4
  // bytes remain with `read` at 0.
  Bytes take(std::size_t n) {
    const auto from = data.begin() + static_cast<std::ptrdiff_t>(read);
    Bytes out(from, from + static_cast<std::ptrdiff_t>(n));
    read += n;
    if (read == data.size()) {
      data.clear();
      read = 0;
    } else if (read > data.size() / 2) {
      data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(read));
      read = 0;
    }
    return out;
  }
  // The peer has ended its half; bytes that arrived before that can still be read.
  bool fin = false;
  bool failed = false;       // reset by the peer, over the limit, or the session ended
  // Affects writing only: what the peer sends can still be read.
  bool write_stopped = false;
  Wake wake;
};

}  // namespace

// Everything here is touched on the session's executor only, apart from the
// two atomics.
struct WebTransportTransport::State final : webtransport::SessionEvents {
  // The initialisers depend on member order: `ex` is taken from the stored session and
  // datagram_wake from `ex`, so those three must stay declared in this order.
  State(std::shared_ptr<webtransport::Session> s)
      : session(std::move(s)), ex(session->executor()), datagram_wake(ex) {}

  // Becomes null once the transport is destroyed, while posted work may still hold this State.
  std::shared_ptr<webtransport::Session> session;
  asio::any_io_executor ex;
  // Atomic, like `room`, so that is_open() and datagram_room() can answer from any thread without
  // a hop to the strand.
  std::atomic<bool> open{true};
  std::atomic<std::size_t> room{0};
  std::uint64_t quarter = 0;
  std::deque<Bytes> datagrams;
  Wake datagram_wake;
  // Weak, so an entry does not keep a dropped stream's buffer alive; the stream's destructor
  // removes the entry.
  std::map<quic::StreamId, std::weak_ptr<StreamBuffer>> streams;

  void refresh_room() {
    const std::size_t r = session && open ? session->max_datagram_payload() : 0;
    room = r > 0 ? r : kRoomWithoutDatagrams;
  }
  void queue_datagram(Bytes d) {
    if (datagrams.size() >= kQueuedDatagrams) return;  // unreliable anyway: the newest goes
    datagrams.push_back(std::move(d));
    datagram_wake.notify();
  }
  // Null for an unknown id and for a stream whose buffer is gone; the event handlers ignore both.
  std::shared_ptr<StreamBuffer> buffer(quic::StreamId id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.lock();
  }

  // Puts the session's prefix back in front of the payload, so the reader can tell which session
  // it belongs to. For session id 4 the quarter is 1, and the varint of 1 comes first.
  void on_datagram(ByteView payload) override {
    Bytes d = webtransport::varint_bytes(quarter);
    d.insert(d.end(), payload.begin(), payload.end());
    queue_datagram(std::move(d));
  }
  void on_stray_datagram(ByteView datagram) override { queue_datagram(Bytes(datagram.begin(), datagram.end())); }
  void on_incoming_stream(quic::StreamId id, bool bidirectional) override {
    // The service opens no streams of its own.
    session->stop_sending(id, 0);
    // An incoming one-way stream has no sending half on this side, so only a bidirectional one is
    // reset as well.
    if (bidirectional) session->reset_stream(id, 0);
  }
  void on_stream_data(quic::StreamId id, ByteView data, bool fin) override {
    auto b = buffer(id);
    if (!b || b->failed) return;
    // Counts unread bytes only, so a long stream is fine while its reader keeps up. Exactly 8 MiB
    // is allowed; one byte more fails the stream, and the chunk that went over is not stored.
    if (b->unread() + data.size() > kStreamBuffer) {
      b->failed = true;
      session->stop_sending(id, 0);
    } else {
      b->data.insert(b->data.end(), data.begin(), data.end());
      b->fin = b->fin || fin;
    }
    b->wake.notify();
  }
  void on_stream_reset(quic::StreamId id, std::uint32_t) override {
    if (auto b = buffer(id)) {
      b->failed = true;
      b->wake.notify();
    }
  }
  void on_stop_sending(quic::StreamId id, std::uint32_t) override {
    // No wake-up is needed, since only send() looks at this flag and it does not wait.
    if (auto b = buffer(id)) b->write_stopped = true;
  }
  // Also called directly by close_session(), so it may run twice and must stay harmless when
  // repeated. The flags are set before each wake-up, so the resumed waiter sees the end and does
  // not wait again.
  void on_closed(const webtransport::SessionClose&) override {
    open = false;
    datagram_wake.notify();
    for (auto& [id, weak] : streams)
      if (auto b = weak.lock()) {
        b->failed = true;
        b->wake.notify();
      }
  }
};

class WebTransportFrameStream final : public FrameStream {
 public:
  WebTransportFrameStream(std::shared_ptr<WebTransportTransport> transport,
                          std::shared_ptr<WebTransportTransport::State> state, quic::StreamId id,
                          std::shared_ptr<StreamBuffer> buffer)
      : transport_(std::move(transport)), state_(std::move(state)), id_(id), buffer_(std::move(buffer)) {}

  ~WebTransportFrameStream() override {
    // Dropping the stream abandons both halves.
    asio::post(state_->ex, [state = state_, id = id_, buffer = buffer_, finished = finished_]() {
      state->streams.erase(id);
      if (!state->open || !state->session) return;
      if (!finished) state->session->reset_stream(id, 0);
      // Nothing needs stopping when the peer has finished and all its bytes were taken.
      if (!buffer->fin || buffer->unread() != 0) state->session->stop_sending(id, 0);
    });
  }

  asio::awaitable<Result<void>> write(ByteView bytes) override {
    Bytes copy(bytes.begin(), bytes.end());
    // An asio awaitable does not start until it is awaited or spawned, so send() runs none of its
    // body here; it begins on the strand.
    co_return co_await on_executor(state_->ex, send(state_, id_, buffer_, std::move(copy), false));
  }

  asio::awaitable<Result<void>> finish() override {
    auto r = co_await on_executor(state_->ex, send(state_, id_, buffer_, Bytes{}, true));
    // Set only on success, so a stream whose finish failed is still reset when it is dropped.
    if (r) finished_ = true;
    co_return r;
  }

  asio::awaitable<Result<Bytes>> read(std::size_t n) override {
    co_return co_await on_executor(state_->ex, take(state_, buffer_, n));
  }

 private:
  static asio::awaitable<Result<void>> send(std::shared_ptr<WebTransportTransport::State> state, quic::StreamId id,
                                            std::shared_ptr<StreamBuffer> buffer, Bytes bytes, bool fin) {
    if (!state->open || buffer->write_stopped) co_return client_fail(ClientError::STREAM_TRANSPORT_DOWN);
    if (auto r = state->session->send_stream(id, bytes, fin); !r)
      co_return client_fail(ClientError::STREAM_TRANSPORT_DOWN);
    co_return Result<void>{};
  }

  static asio::awaitable<Result<Bytes>> take(std::shared_ptr<WebTransportTransport::State> state,
                                             std::shared_ptr<StreamBuffer> buffer, std::size_t n) {
    for (;;) {
      // Checked before `fin`, so the tail stays readable after the peer ends. With 10 bytes and
      // `fin`, reads of 4 and 6 succeed, while a read of 11 fails and consumes nothing. Once
      // `failed` is set, even buffered bytes are refused.
      if (buffer->unread() >= n && !buffer->failed) {
        // A named local: g++ 12 mishandles a returned temporary here.
        Bytes out = buffer->take(n);
        co_return out;
      }
      if (buffer->fin || buffer->failed || !state->open) co_return client_fail(ClientError::STREAM_TRANSPORT_FAILED);
      if (!co_await buffer->wake.wait()) co_return client_fail(ClientError::STREAM_TRANSPORT_FAILED);
    }
  }

  std::shared_ptr<WebTransportTransport> transport_;  // in flight operations keep the session
  std::shared_ptr<WebTransportTransport::State> state_;
  quic::StreamId id_;
  std::shared_ptr<StreamBuffer> buffer_;
  bool finished_ = false;
};

WebTransportTransport::WebTransportTransport(std::shared_ptr<webtransport::Session> session)
    : state_(std::make_shared<State>(std::move(session))) {
  // Client-opened bidirectional QUIC streams have ids that are multiples of 4, so the division
  // loses nothing.
  state_->quarter = static_cast<std::uint64_t>(state_->session->id()) / 4;
  state_->open = state_->session->is_open();
  // Must follow the line that sets `open`, which refresh_room reads.
  state_->refresh_room();
}

std::shared_ptr<WebTransportTransport> WebTransportTransport::adopt(std::shared_ptr<webtransport::Session> session) {
  std::shared_ptr<WebTransportTransport> t(new WebTransportTransport(std::move(session)));
  // The session gets a raw pointer, which the transport's destructor clears on the strand. Call
  // adopt() on the session's executor, as events may touch the state from here on.
  t->state_->session->set_events(t->state_.get());
  return t;
}

WebTransportTransport::~WebTransportTransport() {
  // The state stops taking events on its executor before it goes; dropping
  // the session there closes it and its connection.
  asio::post(state_->ex, [state = state_]() {
    if (state->session) {
      state->session->set_events(nullptr);
      state->session.reset();
    }
  });
}

bool WebTransportTransport::is_open() const { return state_->open; }
std::size_t WebTransportTransport::datagram_room() const { return state_->room; }
std::uint64_t WebTransportTransport::quarter_stream_id() const { return state_->quarter; }

asio::awaitable<Result<void>> WebTransportTransport::send_frame(const IntentRequestFrame& frame) {
  // Encoded before the hop, so an invalid frame fails without touching the session and the
  // caller's reference is not used on the strand.
  auto json = encode_intent_request_frame(frame);
  if (!json) co_return client_fail(ClientError::STREAM_FRAME_INVALID);
  // The state comes in as a parameter and not as a capture: parameters are kept in the coroutine's
  // frame, captures only in the lambda object, which may be gone when the coroutine resumes.
  auto op = [](std::shared_ptr<State> state, std::string text) -> asio::awaitable<Result<void>> {
    if (!state->open || !state->session) co_return client_fail(ClientError::STREAM_TRANSPORT_DOWN);
    auto r = state->session->send_datagram(as_bytes(text));
    // The limit can change during a connection, as the QUIC path's packet size does, so it is read
    // again after each send.
    state->refresh_room();
    if (!r) co_return client_fail(ClientError::STREAM_TRANSPORT_DOWN);
    co_return Result<void>{};
  };
  co_return co_await on_executor(state_->ex, op(state_, std::move(*json)));
}

asio::awaitable<Result<std::shared_ptr<FrameStream>>> WebTransportTransport::open_frame_stream() {
  auto op = [](std::shared_ptr<WebTransportTransport> t) -> asio::awaitable<Result<std::shared_ptr<FrameStream>>> {
    auto& state = t->state_;
    if (!state->open || !state->session) co_return client_fail(ClientError::STREAM_TRANSPORT_DOWN);
    auto id = state->session->open_bidi_stream();
    if (!id) co_return client_fail(ClientError::STREAM_TRANSPORT_DOWN);
    auto buffer = std::make_shared<StreamBuffer>(state->ex);
    // Registered in the same strand step that opened the stream, so no data event can arrive
    // before its buffer is known.
    state->streams[*id] = buffer;
    std::shared_ptr<FrameStream> s = std::make_shared<WebTransportFrameStream>(t, state, *id, std::move(buffer));
    co_return s;
  };
  co_return co_await on_executor(state_->ex, op(shared_from_this()));
}

void WebTransportTransport::close_session() {
  asio::post(state_->ex, [state = state_]() {
    if (state->session) state->session->close(0, "");
    // Ends pending reads at once, without relying on the session to report its own close. Since
    // this is posted, is_open() may still be true when close_session() returns.
    state->on_closed({});
  });
}

asio::awaitable<Result<Bytes>> WebTransportTransport::next_datagram() {
  auto op = [](std::shared_ptr<State> state) -> asio::awaitable<Result<Bytes>> {
    for (;;) {
      // Looked at before `open`, so datagrams queued before a close are still handed out, and only
      // then does the call fail. Only one caller may wait at a time, as the wake-up serves a
      // single waiter.
      if (!state->datagrams.empty()) {
        Bytes d = std::move(state->datagrams.front());
        state->datagrams.pop_front();
        co_return d;
      }
      if (!state->open) co_return client_fail(ClientError::STREAM_TRANSPORT_FAILED);
      if (!co_await state->datagram_wake.wait()) co_return client_fail(ClientError::STREAM_TRANSPORT_FAILED);
    }
  };
  co_return co_await on_executor(state_->ex, op(state_));
}

asio::awaitable<Result<std::shared_ptr<WebTransportTransport>>> connect_webtransport(std::string_view base_url) {
  auto u = boost::urls::parse_absolute_uri(base_url);
  if (!u || u->scheme() != "https" || u->encoded_host().empty())
    co_return client_fail(ClientError::STREAM_TRANSPORT_UNAVAILABLE);
  quic::ClientOptions options;
  options.host = u->host_address();
  options.server_name = options.host;
  if (u->has_port()) {
    const auto port = u->port_number();
    if (port == 0) co_return client_fail(ClientError::STREAM_TRANSPORT_UNAVAILABLE);
    options.port = port;
  }
#ifdef QUORVEL_TEST_BUILD
  // Tests against a service without a WebTransport side need not wait out the
  // full handshake time.
  if (const char* ms = std::getenv("QUORVEL_TEST_QUIC_HANDSHAKE_MS"); ms && std::atoi(ms) > 0)
    options.handshake_timeout = std::chrono::milliseconds(std::atoi(ms));
#endif
  webtransport::ClientOptions session_options;
  session_options.authority = std::string(u->encoded_host_and_port());
  if (u->has_port() && u->port_number() == 443) session_options.authority = std::string(u->encoded_host());
  session_options.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) session_options.path += "?" + std::string(u->encoded_query());

  // The connection and the session live on a strand of the caller's executor.
  // Named, so no coroutine parameter below is made from a converted temporary.
  asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  auto op = [](asio::any_io_executor ex, quic::ClientOptions qo,
               webtransport::ClientOptions so) -> asio::awaitable<Result<std::shared_ptr<WebTransportTransport>>> {
    auto conn = co_await quic::connect(ex, std::move(qo));
    if (!conn) co_return client_fail(ClientError::STREAM_TRANSPORT_UNAVAILABLE);
    auto session = co_await webtransport::open_session(*conn, std::move(so));
    if (!session) co_return client_fail(ClientError::STREAM_TRANSPORT_UNAVAILABLE);
    // Still on the strand, and with no wait after the session opened, so the listener is in place
    // before this coroutine gives up control.
    co_return WebTransportTransport::adopt(std::move(*session));
  };
  co_return co_await on_executor(strand, op(strand, std::move(options), std::move(session_options)));
}

}  // namespace quorvel::vospex
