/*
 * Runs WebTransport sessions over HTTP/3 on top of one QUIC connection, for the client and the
 * server side alike. Stream bytes, resets and datagrams enter through the connection's callbacks;
 * new peer streams are classified by their first varint and then fed to the control, QPACK,
 * request or session handler. Session events are posted to the connection's executor and wait in
 * the session until a handler is set. A client sends CONNECT once its own control streams are open
 * and the peer's SETTINGS have come; a server answers CONNECT after the client's SETTINGS.
 * Whichever end closes first, the session's streams are reset and its id is remembered as closed.
 */
#include "platform/webtransport/session.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/webtransport/frames.hpp"
#include "platform/webtransport/qpack.hpp"
#include "platform/webtransport/varint.hpp"

namespace quorvel::webtransport {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kHeadersLimit = 65536;
constexpr std::size_t kCapsuleLimit = 65536;
// These three limits are per connection, not per session. They bound what is held for a session
// that has not been answered yet: the byte budget is shared by the waiting streams, and datagrams
// beyond the count are dropped.
constexpr std::size_t kEarlyDatagrams = 32;
constexpr std::size_t kEarlyStreams = 16;
constexpr std::size_t kEarlyStreamBytes = 256 * 1024;
// Counted per session, and only while it has no event handler.
constexpr std::size_t kPendingEventBytes = 4 * 1024 * 1024;
// Bounds the quarter id so that multiplying it by 4 gives at most 2^62 - 4, which still fits the
// signed StreamId.
constexpr std::uint64_t kMaxQuarterId = (std::uint64_t{1} << 60) - 1;
// Returned from reader callbacks to stop feeding without a protocol error.
constexpr std::string_view kStop = "STOP";

Error closed_error() { return fail("WEBTRANSPORT_SESSION_CLOSED"); }

class H3Conn;

// One session as the application sees it. It holds the connection strongly while the connection
// holds it weakly, so the application's references decide its lifetime, and dropping the last one
// ends the session. Calls are passed on to H3Conn, which checks that a stream belongs to this
// session before touching it.
class SessionImpl final : public Session, public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::shared_ptr<H3Conn> h3, StreamId id, std::string authority, std::string path)
      : h3_(std::move(h3)), id_(id), authority_(std::move(authority)), path_(std::move(path)) {}
  ~SessionImpl() override;

  // Setting a handler first replays what was queued, in arrival order. The handler is a raw
  // pointer and not owned, so it has to be cleared with null before it is destroyed. The loop
  // reads events_ again on each turn because a callback may itself change or clear the handler.
  void set_events(SessionEvents* events) override {
    events_ = events;
    while (events_ && !pending_.empty()) {
      // Taken off the queue before the call, so a callback that calls set_events again cannot
      // deliver the same event twice.
      auto e = std::move(pending_.front());
      pending_.pop_front();
      e(*events_);
    }
    // Reached with a handler still set only when the queue is empty, so the count matches it
    // again.
    if (events_) pending_bytes_ = 0;
  }
  StreamId id() const override { return id_; }
  bool is_open() const override { return open_; }
  std::string_view path() const override { return path_; }
  std::string_view authority() const override { return authority_; }
  Result<void> send_datagram(ByteView payload) override;
  std::size_t max_datagram_payload() const override;
  Result<StreamId> open_bidi_stream() override;
  Result<StreamId> open_uni_stream() override;
  Result<void> send_stream(StreamId id, ByteView data, bool fin) override;
  std::size_t unacked_bytes(StreamId id) const override;
  void reset_stream(StreamId id, std::uint32_t code) override;
  void stop_sending(StreamId id, std::uint32_t code) override;
  void close(std::uint32_t code, std::string_view reason) override;
  asio::any_io_executor executor() const override;

  // Hands an event to the handler, or keeps it until one is set.
  void emit(std::function<void(SessionEvents&)> e, std::size_t bytes);

  std::shared_ptr<H3Conn> h3_;
  StreamId id_;
  std::string authority_, path_;
  // Goes from true to false once and is not set back. It is cleared before the streams are torn
  // down, whether this side, the peer or the connection ends the session.
  bool open_ = true;
  std::set<StreamId> streams_;  // this session's streams, both directions
  SessionEvents* events_ = nullptr;
  std::deque<std::function<void(SessionEvents&)>> pending_;
  std::size_t pending_bytes_ = 0;
};

// A peer's stream starts as one of the unknown kinds and changes once its header is complete.
// Streams we open get their final kind at once. An ignored stream keeps its map entry but its
// bytes are dropped.
enum class Kind { unknown_uni, unknown_bidi, control, qpack_encoder, qpack_decoder, request, webtransport, ignored };

struct StreamState {
  Kind kind;
  Bytes head;          // stream type / signal and session id not yet complete
  TlvReader frames;    // control and request streams
  TlvReader capsules;  // the DATA of a CONNECT stream
  // On a server this is set by the first valid field section, on a client only by a final 2xx
  // answer. Until then a DATA frame is a connection error.
  bool got_headers = false;
  bool fin_seen = false;
  // Our half of the CONNECT stream is over, so neither a close capsule nor a FIN may be written to
  // it again.
  bool we_finished = false;
  bool local_done = false;   // webtransport streams: our side ended (fin or reset)
  bool remote_done = false;  // the peer's side ended, or we asked it to stop
  StreamId session = -1;  // webtransport streams: the session id
  bool bidi = false;
  // The QPACK streams use the same buffer for an instruction that has not fully arrived.
  Bytes early;  // data of a webtransport stream whose session is not known yet
  bool early_fin = false;
  // Set when the session's end took the stream with it. Code further up the stack that still holds
  // this state checks it before going on.
  bool dead = false;
  std::optional<SessionRequest> request;  // server: a CONNECT waiting for the client's SETTINGS
};

// The HTTP/3 layer for one QUIC connection, in the role given by client_. Its maps and counters
// have no lock, so calls must come on the connection's executor; the session destructor and the
// callback form of open_session go there by themselves.
class H3Conn final : public quic::ConnectionEvents, public Server, public std::enable_shared_from_this<H3Conn> {
 public:
  H3Conn(std::shared_ptr<quic::Connection> conn, bool client) : conn_(std::move(conn)), client_(client) {}

  void start_client(ClientOptions options, std::function<void(Result<std::shared_ptr<Session>>)> done) {
    client_options_ = std::move(options);
    settings_ = client_options_.settings;
    // Stored before start(), since a failure in there reports through it. A non-null done_ also
    // serves elsewhere as the sign that the session is still being opened.
    done_ = std::move(done);
    start();
  }
  void start_server(ServerOptions options) {
    server_options_ = std::move(options);
    settings_ = server_options_.settings;
    start();
    auto timer = std::make_shared<asio::steady_timer>(conn_->executor());
    settings_timer_ = timer;
    timer->expires_after(server_options_.settings_timeout);
    // The weak reference keeps a pending timer from holding the connection alive, while the
    // captured timer keeps itself alive until it fires. peer_settings_ is tested as well as ec
    // because an expiry may already be queued when the timer is cancelled.
    timer->async_wait([weak = weak_from_this(), timer](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closing_ || self->peer_settings_) return;
      self->connection_error_local(h3::missing_settings, "no SETTINGS in time", true);
    });
  }

  // Server
  bool is_open() const override { return !closing_ && conn_->is_open(); }
  void close(std::uint64_t h3_code, std::string_view reason) override {
    // on_closed drops self_, so this reference keeps the object alive until the call returns even
    // if that happens inside it.
    auto keep = shared_from_this();
    // With false as the last argument, sessions learn of a lost connection and not of a protocol
    // error.
    connection_error_local(h3_code, reason, false);
  }

  // quic::ConnectionEvents
  void on_handshake_done() override {
    auto keep = shared_from_this();
    // Second chance for a start() that could not open its control stream before the handshake was
    // complete.
    if (!started_) start();
  }
  void on_stream_data(StreamId id, ByteView data, bool fin) override;
  void on_stream_reset(StreamId id, std::uint64_t app_error) override;
  void on_stop_sending(StreamId id, std::uint64_t app_error) override;
  void on_datagram(ByteView payload) override;
  void on_stream_closed(StreamId id) override;
  void on_closed(const Error& why) override;

  // Session support
  bool peer_datagrams() const { return peer_settings_ && setting_of(setting::h3_datagram) == 1; }
  // Largest payload that still fits after the quarter stream id. For session 8 the prefix is the
  // value 2 in one byte, so a room of 1200 leaves 1199; from session 256 on the value is 64 or
  // more and takes two bytes. Zero means that nothing can be sent, and the explicit comparison
  // avoids unsigned wrap-around when the prefix alone would not fit.
  std::size_t datagram_room(StreamId session) const {
    if (!peer_datagrams() || closing_) return 0;
    const std::size_t room = conn_->max_datagram_payload();
    const std::size_t prefix = varint_size(static_cast<std::uint64_t>(session) / 4);
    return room > prefix ? room - prefix : 0;
  }
  Result<void> send_datagram(StreamId session, ByteView payload) {
    if (closing_) return closed_error();
    if (!peer_datagrams()) return fail("WEBTRANSPORT_DATAGRAM_TOO_LARGE", "the peer takes no datagrams");
    if (payload.size() > datagram_room(session)) return fail("WEBTRANSPORT_DATAGRAM_TOO_LARGE");
    Bytes d;
    // A QUIC varint takes at most 8 bytes, so the buffer does not grow again.
    d.reserve(payload.size() + 8);
    // Session ids are client bidirectional stream ids and thus multiples of 4, so the division
    // loses nothing: session 12 travels as 3.
    append_varint(d, static_cast<std::uint64_t>(session) / 4);
    d.insert(d.end(), payload.begin(), payload.end());
    return conn_->send_datagram(d);
  }
  Result<StreamId> open_stream(SessionImpl& s, bool bidi) {
    if (closing_ || !s.open_) return closed_error();
    auto id = bidi ? conn_->open_bidi_stream() : conn_->open_uni_stream();
    if (!id) return id;
    // The type or signal and the session id have to be the first bytes on the stream, as the
    // receiver uses them to tell what it is and whose it is. They are written here, before the
    // caller learns the id and can send data.
    Bytes head;
    append_varint(head, bidi ? kWebTransportBidiSignal : stream_type::webtransport);
    append_varint(head, static_cast<std::uint64_t>(s.id_));
    if (auto r = conn_->send_stream(*id, head, false); !r) return std::move(r).error();
    auto st = std::make_shared<StreamState>();
    st->kind = Kind::webtransport;
    st->session = s.id_;
    st->bidi = bidi;
    // Recorded in two places: the connection's map routes incoming bytes, and the session's set
    // proves ownership when the application passes an id.
    streams_[*id] = st;
    s.streams_.insert(*id);
    return *id;
  }
  Result<void> send_stream(SessionImpl& s, StreamId id, ByteView data, bool fin) {
    if (closing_ || !s.open_) return closed_error();
    // The session's own set is consulted, not the connection's map, so an id of another session or
    // of a control stream is refused here. A stream whose two directions are over is unknown as
    // well.
    if (!s.streams_.count(id)) return fail("WEBTRANSPORT_STREAM_UNKNOWN");
    auto r = conn_->send_stream(id, data, fin);
    // The end of our side is recorded only if the FIN was accepted; after a failed send the stream
    // keeps its state.
    if (r && fin) mark_done(s, id, true, false);
    return r;
  }
  std::size_t unacked(StreamId id) const { return closing_ ? 0 : conn_->unacked_bytes(id); }
  void reset_stream(SessionImpl& s, StreamId id, std::uint32_t code) {
    if (closing_ || !s.streams_.count(id)) return;
    // The 32-bit application code is mapped into the HTTP/3 error space here, and h3_to_wt_code
    // maps it back on the receiving side.
    conn_->reset_stream(id, wt_code_to_h3(code));
    mark_done(s, id, true, false);
  }
  void stop_sending(SessionImpl& s, StreamId id, std::uint32_t code) {
    if (closing_ || !s.streams_.count(id)) return;
    conn_->stop_sending(id, wt_code_to_h3(code));
    // Asking the peer to stop counts as the end of its direction, so a bidirectional stream is
    // released as soon as our side has finished too.
    mark_done(s, id, false, true);
  }
  // A stream whose two directions are over leaves the session. Our own
  // streams are forgotten; the peer's stay as ignored stubs, so late bytes on
  // them are not taken for a new stream.
  void mark_done(SessionImpl& s, StreamId id, bool local, bool remote) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    auto& st = *it->second;
    // The stream id tells who opened it. On a client, ids 0 and 2 are ours, while 1 and 3 belong
    // to the server.
    const bool mine = quic::is_client_initiated(id) == client_;
    // A one-way stream has just one direction, so the other is marked as done from the start. A
    // client that sends FIN on its own stream 2 thus completes it at once, whereas stream 0 still
    // waits for the server's end.
    if (quic::is_unidirectional(id)) {
      if (mine) st.remote_done = true;
      else st.local_done = true;
    }
    st.local_done = st.local_done || local;
    st.remote_done = st.remote_done || remote;
    if (!st.local_done || !st.remote_done) return;
    s.streams_.erase(id);
    if (mine) {
      streams_.erase(it);
    } else {
      st.kind = Kind::ignored;
      st.early.clear();
      st.early.shrink_to_fit();
    }
  }
  // Ends a session from this side: capsule, end of the CONNECT stream, streams reset.
  void close_session(SessionImpl& s, std::uint32_t code, std::string_view reason) {
    // Makes a second close a no-op. The local caller gets no on_closed event from here; emit(),
    // which also closes through this method, queues that event itself.
    if (!s.open_) return;
    s.open_ = false;
    if (!closing_) {
      auto it = streams_.find(s.id_);
      if (it != streams_.end() && !it->second->we_finished) {
        Bytes out;
        // The CONNECT stream carries HTTP/3 frames, so the capsule is wrapped in a DATA frame. The
        // FIN goes out in the same call, as nothing may follow the close capsule.
        append_frame(out, frame_type::data, encode_close_capsule(code, reason));
        (void)conn_->send_stream(s.id_, out, true);
        it->second->we_finished = true;
      }
    }
    end_session_streams(s);
    sessions_.erase(s.id_);
    // Remembered so that streams and datagrams which still arrive for this id are refused and not
    // buffered for a session that is yet to come.
    closed_sessions_.insert(s.id_);
    // A client connection carries a single session, so it ends with it.
    if (client_) finish_client_connection();
  }
  // The last reference to a session went.
  void session_dropped(StreamId id, bool open, std::set<StreamId> streams) {
    // The session object is already gone here, which is why its last state comes in as arguments.
    // If it was closed earlier, open is false and the erase and insert change nothing; QUIC does
    // not reuse stream ids, so no other session can be hit.
    sessions_.erase(id);
    closed_sessions_.insert(id);
    if (open && !closing_) {
      auto it = streams_.find(id);
      if (it != streams_.end() && !it->second->we_finished) {
        Bytes out;
        // Dropping an open session without close() reaches the peer as a normal close with code 0
        // and no reason.
        append_frame(out, frame_type::data, encode_close_capsule(0, ""));
        (void)conn_->send_stream(id, out, true);
        it->second->we_finished = true;
      }
      for (auto sid : streams) end_stream(sid);
    }
    if (client_) finish_client_connection();
  }
  asio::any_io_executor executor() const { return conn_->executor(); }

 private:
  // A setting the peer did not send reads as 0, and so does each one before its SETTINGS arrive,
  // so callers need no separate test for absence.
  std::uint64_t setting_of(std::uint64_t id) const {
    if (!peer_settings_) return 0;
    for (const auto& s : *peer_settings_)
      if (s.id == id) return s.value;
    return 0;
  }

  void start() {
    if (started_ || closing_) return;
    // The control stream is opened first as a probe. If that fails nothing has been changed yet,
    // and the whole method can run again later.
    auto control = conn_->open_uni_stream();
    if (!control) return;  // not yet: tried again when the handshake is done
    auto encoder = conn_->open_uni_stream();
    auto decoder = conn_->open_uni_stream();
    if (!encoder || !decoder) {
      connection_error_local(h3::internal_error, "cannot open the QPACK streams", true);
      return;
    }
    // Set once the three streams exist. From here on on_peer_settings may send the CONNECT by
    // itself.
    started_ = true;
    Bytes c;
    // The stream type comes first and SETTINGS must be the first frame after it; the receiving
    // code in control_data insists on the same order.
    append_varint(c, stream_type::control);
    auto s = encode_settings(settings_);
    c.insert(c.end(), s.begin(), s.end());
    const bool ok = conn_->send_stream(*control, c, false) &&
                    conn_->send_stream(*encoder, varint_bytes(stream_type::qpack_encoder), false) &&
                    conn_->send_stream(*decoder, varint_bytes(stream_type::qpack_decoder), false);
    if (!ok) {
      connection_error_local(h3::internal_error, "cannot write the control streams", true);
      return;
    }
    // Covers SETTINGS that came in before our streams could be opened. In the other order
    // on_peer_settings sends the CONNECT, so whichever event is later triggers it.
    if (client_ && peer_settings_) send_connect();
  }

  // ---- failure ------------------------------------------------------------

  // Closes the connection; every open session and a waiting open learn why.
  void connection_error_local(std::uint64_t code, std::string_view why, bool protocol) {
    if (closing_) return;
    // Set before anything else, so whatever the steps below set off finds the connection closing
    // and returns.
    closing_ = true;
    stop_settings_timer();
    Error e = protocol ? Error("WEBTRANSPORT_PROTOCOL_ERROR", std::string(h3_code_name(code)) + ": " + std::string(why))
                       : Error("WEBTRANSPORT_CONNECTION_LOST", why.empty() ? h3_code_name(code) : why);
    // Runs before the QUIC connection is closed, so sessions get this error. on_closed then sees
    // closing_ and does not report a second one.
    fail_everything(e);
    conn_->close(code, why);
  }
  void protocol_error(const Error& e) { connection_error_local(h3_code_of(e), e.detail(), true); }

  void fail_everything(const Error& e) {
    finish_open(e);
    // The loop works on a copy because the member is emptied first; a lookup made from now on
    // finds no session.
    auto sessions = sessions_;
    sessions_.clear();
    for (auto& [id, weak] : sessions) {
      auto s = weak.lock();
      if (!s || !s->open_) continue;
      s->open_ = false;
      // The streams go with the connection, so they are not reset one by one. The empty set also
      // leaves the destructor's clean-up nothing to do.
      s->streams_.clear();
      SessionClose why{0, "", e};
      post_to(s, [why](SessionEvents& ev) { ev.on_closed(why); }, 0);
    }
  }

  void finish_open(Result<std::shared_ptr<Session>> r) {
    // Later calls find done_ empty, so the application's callback runs at most once, whatever mix
    // of answer, GOAWAY and connection loss follows.
    if (!done_) return;
    auto done = std::move(done_);
    // A moved-from std::function has no guaranteed state, and other methods test done_ to see
    // whether the open is still pending.
    done_ = nullptr;
    // Posted and not called, so application code does not run in the middle of frame parsing or a
    // state change.
    asio::post(conn_->executor(), [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
  }

  template <class F>
  void post_to(const std::shared_ptr<SessionImpl>& s, F f, std::size_t bytes) {
    // Session events raised by the connection go through here. The weak pointer means an event for
    // a session dropped in the meantime is discarded, not a reason to keep it alive. The size is
    // only charged if the event has to wait for a handler.
    asio::post(conn_->executor(), [weak = std::weak_ptr<SessionImpl>(s), f = std::move(f), bytes]() mutable {
      if (auto locked = weak.lock()) locked->emit(std::move(f), bytes);
    });
  }

  // The client's connection ends with its session, once the last bytes are out.
  void finish_client_connection() {
    // Several paths may end the same session, for example a close followed by the destructor; one
    // polling loop is enough.
    if (closing_ || client_finishing_) return;
    client_finishing_ = true;
    auto timer = std::make_shared<asio::steady_timer>(conn_->executor());
    auto weak = weak_from_this();
    const StreamId connect = connect_stream_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // The function holds a pointer to itself so that the timer can call it again. That is a
    // reference cycle, which the exits break by setting *step to null.
    auto step = std::make_shared<std::function<void()>>();
    *step = [timer, weak, connect, deadline, step]() {
      auto self = weak.lock();
      // Someone else has closed the connection or it is gone, so there is nothing left to flush.
      // Clearing *step destroys this lambda and its captures, so nothing captured may be used
      // after it.
      if (!self || self->closing_) {
        *step = nullptr;
        return;
      }
      // Closing at once could discard the close capsule. The loop therefore waits until the
      // CONNECT stream has no unacknowledged bytes, or for 500 ms at most, which is about 100
      // rounds of 5 ms. A negative id means no CONNECT was ever sent, so there is nothing to wait
      // for.
      if (connect < 0 || self->conn_->unacked_bytes(connect) == 0 || std::chrono::steady_clock::now() >= deadline) {
        // Set directly and not through connection_error_local, because this is a normal end and
        // the session or the waiting open has already been told.
        self->closing_ = true;
        self->conn_->close(h3::no_error, "");
        *step = nullptr;
        return;
      }
      timer->expires_after(std::chrono::milliseconds(5));
      timer->async_wait([step](const boost::system::error_code&) {
        if (*step) (*step)();
      });
    };
    // The first check is posted too. Callers may be deep inside a frame reader callback and must
    // return before the connection is closed.
    asio::post(conn_->executor(), [step]() {
      if (*step) (*step)();
    });
  }

  // ---- streams --------------------------------------------------------------

  std::shared_ptr<StreamState> state_for(StreamId id) {
    auto it = streams_.find(id);
    if (it != streams_.end()) return it->second;
    // Unknown ids can only be new streams if the peer opened them. On a client, first bytes on
    // stream 3 create a state, while bytes on stream 0 after it was forgotten give null and are
    // dropped.
    const bool mine = quic::is_client_initiated(id) == client_;
    if (mine) return nullptr;  // ours and already forgotten
    auto st = std::make_shared<StreamState>();
    st->kind = quic::is_unidirectional(id) ? Kind::unknown_uni : Kind::unknown_bidi;
    st->bidi = !quic::is_unidirectional(id);
    streams_[id] = st;
    return st;
  }

  // Resets the directions that exist: the sending half of a two-way stream or of our one-way
  // stream, and the receiving half of a two-way stream or of the peer's. A client ending stream 3
  // thus only asks the server to stop. The session's own set is left alone because
  // end_session_streams is iterating over it.
  void end_stream(StreamId sid) {
    auto it = streams_.find(sid);
    if (it == streams_.end()) return;
    const bool bidi = !quic::is_unidirectional(sid);
    const bool mine = quic::is_client_initiated(sid) == client_;
    if (bidi || mine) conn_->reset_stream(sid, wt_session_gone);
    if (bidi || !mine) conn_->stop_sending(sid, wt_session_gone);
    forget(it);
  }

  // Our streams go; the peer's stay as dead stubs so late bytes on them are
  // not read as the start of a new stream.
  void forget(std::map<StreamId, std::shared_ptr<StreamState>>::iterator it) {
    // Set before the entry may be erased, since a caller can still hold the state through its own
    // shared pointer.
    it->second->dead = true;
    if (quic::is_client_initiated(it->first) == client_) {
      streams_.erase(it);
    } else {
      it->second->early.clear();
      it->second->early.shrink_to_fit();
    }
  }

  void end_session_streams(SessionImpl& s) {
    // On a closing connection there is nobody to send resets to, so only the bookkeeping is
    // cleared.
    if (!closing_)
      for (auto sid : s.streams_) end_stream(sid);
    s.streams_.clear();
  }

  void on_stream_data_impl(StreamId id, ByteView data, bool fin) {
    auto st = state_for(id);
    if (!st || st->dead) return;
    Bytes joined;  // header bytes and what follows, while the stream is being classified
    if (st->kind == Kind::unknown_uni || st->kind == Kind::unknown_bidi) {
      // The header may arrive one byte at a time, so its bytes gather in head and are parsed from
      // the beginning on each call until they suffice.
      st->head.insert(st->head.end(), data.begin(), data.end());
      ByteView h(st->head);
      auto first = read_varint(h);
      std::optional<Varint> second;
      // Only WebTransport streams carry a session id as a second varint. For other types the first
      // one is enough, and the bytes behind it already belong to the stream's content.
      const bool wt = first && (st->kind == Kind::unknown_uni ? first->value == stream_type::webtransport
                                                              : first->value == kWebTransportBidiSignal);
      if (first && wt) second = read_varint(h.subspan(first->size));
      // Waits for more bytes. If the stream ended inside its header there will be none, and the
      // half-read stream is forgotten without an error.
      if (!first || (wt && !second)) {
        if (fin) streams_.erase(id);  // ended inside its header
        return;
      }
      joined = std::move(st->head);
      st->head.clear();
      // With a two-byte signal and a one-byte session id the header is 3, so a first read of 10
      // bytes leaves 7 bytes of payload.
      std::size_t header = first->size + (second ? second->size : 0);
      if (st->kind == Kind::unknown_bidi && !wt) header = 0;  // a request: the varint starts its first frame
      // From here data points into joined and no longer into the caller's buffer. joined is
      // declared outside this block so the view stays valid through the dispatch below.
      data = ByteView(joined).subspan(header);
      if (!classify(id, *st, first->value, second ? std::optional<std::uint64_t>(second->value) : std::nullopt))
        return;
      if (st->dead || closing_) return;
    }
    // The bytes that followed the header in the same read are handled here like later ones,
    // together with their FIN.
    switch (st->kind) {
      case Kind::control: return control_data(*st, data, fin);
      case Kind::qpack_encoder: return encoder_data(*st, data, fin);
      case Kind::qpack_decoder: return decoder_data(*st, data, fin);
      case Kind::request: return request_data(id, st, data, fin);
      case Kind::webtransport: return wt_data(id, *st, data, fin);
      default: return;
    }
  }

  // Decides what a peer's new stream is from its first varint (and session id).
  bool classify(StreamId id, StreamState& st, std::uint64_t first, std::optional<std::uint64_t> session) {
    // A session id was read only if the type or signal was the WebTransport one, so its presence
    // settles the question.
    if (session) return bind_wt_stream(id, st, *session);
    if (st.kind == Kind::unknown_bidi) {
      // Apart from WebTransport streams, a server has no reason to open a bidirectional stream,
      // and HTTP/3 makes it a connection error.
      if (client_) {
        connection_error_local(h3::stream_creation_error, "server-initiated request stream", true);
        return false;
      }
      st.kind = Kind::request;
      return true;
    }
    // Control and QPACK streams may exist once per peer. The slot holds -1 until the first one
    // claims it; a second one of the same type ends the connection.
    auto once = [&](StreamId& slot, Kind kind) {
      if (slot >= 0) {
        connection_error_local(h3::stream_creation_error, "second critical stream", true);
        return false;
      }
      slot = id;
      st.kind = kind;
      return true;
    };
    switch (first) {
      case stream_type::control: return once(peer_control_, Kind::control);
      case stream_type::qpack_encoder: return once(peer_encoder_, Kind::qpack_encoder);
      case stream_type::qpack_decoder: return once(peer_decoder_, Kind::qpack_decoder);
      case stream_type::push:
        if (client_) connection_error_local(h3::id_error, "push stream without MAX_PUSH_ID", true);
        else connection_error_local(h3::stream_creation_error, "push stream from a client", true);
        return false;
      default:
        // Unknown and reserved stream types are not read.
        conn_->stop_sending(id, h3::stream_creation_error);
        st.kind = Kind::ignored;
        return false;
    }
  }

  bool bind_wt_stream(StreamId id, StreamState& st, std::uint64_t session) {
    // A session id is the id of a client-initiated bidirectional stream, which is a multiple of 4:
    // 4 passes, 5 ends the connection.
    if (session % 4 != 0 || session > kVarintMax) {
      connection_error_local(h3::id_error, "session id is not a client bidirectional stream", true);
      return false;
    }
    st.kind = Kind::webtransport;
    st.session = static_cast<StreamId>(session);
    st.head.clear();
    auto s = sessions_.find(st.session);
    if (s != sessions_.end()) {
      if (auto impl = s->second.lock(); impl && impl->open_) {
        announce_stream(id, st, impl);
        return true;
      }
    }
    // QUIC does not order streams among themselves, so data for a session can overtake the CONNECT
    // or its answer. Such a stream is parked and adopt_early picks it up later.
    if (could_still_open(st.session)) {
      if (early_streams_.size() >= kEarlyStreams) {
        reject_stream(id, st);
        return false;
      }
      early_streams_.insert(id);
      // True lets the caller pass the bytes behind the header on to wt_data, which buffers them.
      return true;
    }
    // A session that has ended, or one that never will.
    const bool bidi = !quic::is_unidirectional(id);
    conn_->stop_sending(id, wt_session_gone);
    if (bidi) conn_->reset_stream(id, wt_session_gone);
    st.kind = Kind::ignored;
    return false;
  }

  void reject_stream(StreamId id, StreamState& st) {
    conn_->stop_sending(id, wt_buffered_stream_rejected);
    if (!quic::is_unidirectional(id)) conn_->reset_stream(id, wt_buffered_stream_rejected);
    st.kind = Kind::ignored;
  }

  // Tells whether an id without a live session may still get one. A client knows its single
  // candidate, the CONNECT stream with its answer outstanding. A server has to allow for each
  // request stream id that has not been closed.
  bool could_still_open(StreamId session) const {
    if (closed_sessions_.count(session)) return false;
    if (client_) return connect_stream_ == session && done_ != nullptr;
    return !quic::is_unidirectional(session);
  }

  void announce_stream(StreamId id, StreamState& st, const std::shared_ptr<SessionImpl>& s) {
    s->streams_.insert(id);
    const bool bidi = !quic::is_unidirectional(id);
    // Posted before the data below, so the application hears of the stream before its first bytes.
    post_to(s, [id, bidi](SessionEvents& ev) { ev.on_incoming_stream(id, bidi); }, 0);
    if (!st.early.empty() || st.early_fin) {
      Bytes early = std::move(st.early);
      st.early.clear();
      const bool fin = st.early_fin;
      // Read before early is moved into the event, as the size would be lost afterwards.
      const std::size_t n = early.size();
      post_to(s, [id, early = std::move(early), fin](SessionEvents& ev) { ev.on_stream_data(id, early, fin); }, n);
      // Follows the posting of the FIN. The state stays valid because mark_done keeps the entry of
      // a stream the peer opened.
      if (fin) mark_done(*s, id, false, true);
    }
  }

  void wt_data(StreamId id, StreamState& st, ByteView data, bool fin) {
    if (data.empty() && !fin) return;
    auto s = sessions_.find(st.session);
    std::shared_ptr<SessionImpl> impl = s == sessions_.end() ? nullptr : s->second.lock();
    // Either the session is missing or the stream is not one of its own. Bytes are kept only if
    // the stream is parked in early_streams_; otherwise it has finished and they are dropped.
    if (!impl || !impl->open_ || !impl->streams_.count(id)) {
      // Still waiting for its session.
      if (!early_streams_.count(id)) return;
      // The budget is shared by the parked streams. With 200 KiB held, another 100 KiB would pass
      // 256 KiB, so the stream that brings them is rejected and the others stay parked.
      if (early_bytes_ + data.size() > kEarlyStreamBytes) {
        // The stream's bytes go with it, and their share of the budget.
        early_streams_.erase(id);
        early_bytes_ -= std::min(early_bytes_, st.early.size());
        st.early.clear();
        st.early.shrink_to_fit();
        st.early_fin = false;
        reject_stream(id, st);
        return;
      }
      early_bytes_ += data.size();
      st.early.insert(st.early.end(), data.begin(), data.end());
      st.early_fin = st.early_fin || fin;
      return;
    }
    // The incoming view belongs to the caller, while the event runs later and needs bytes of its
    // own.
    Bytes copy(data.begin(), data.end());
    const std::size_t n = copy.size();
    post_to(impl, [id, copy = std::move(copy), fin](SessionEvents& ev) { ev.on_stream_data(id, copy, fin); }, n);
    if (fin) mark_done(*impl, id, false, true);
  }

  // ---- control and QPACK streams ----------------------------------------------

  void control_data(StreamState& st, ByteView data, bool fin) {
    // The reader's callbacks are installed with the first bytes and then kept, since a frame may
    // span several reads.
    if (!st.frames.on_header) {
      // Decides from the type alone whether a frame is legal here and how to read it. Collected
      // frames reach on_element whole; streamed ones go through on_chunk, which discards them, so
      // an unknown frame of great length takes no memory.
      st.frames.on_header = [this](std::uint64_t type, std::uint64_t) -> Result<TlvReader::Mode> {
        if (!peer_settings_ && type != frame_type::settings)
          return h3_fail(h3::missing_settings, "first control frame is not SETTINGS");
        switch (type) {
          case frame_type::settings:
            if (peer_settings_) return h3_fail(h3::frame_unexpected, "second SETTINGS");
            return TlvReader::Mode::collect;
          case frame_type::goaway:
          case frame_type::cancel_push:
            return TlvReader::Mode::collect;
          case frame_type::max_push_id:
            if (client_) return h3_fail(h3::frame_unexpected, "MAX_PUSH_ID from a server");
            return TlvReader::Mode::collect;
          case frame_type::data:
          case frame_type::headers:
          case frame_type::push_promise:
            return h3_fail(h3::frame_unexpected, "request frame on the control stream");
          default:
            if (frame_type::is_reserved_h2(type)) return h3_fail(h3::frame_unexpected, "HTTP/2 frame type");
            return TlvReader::Mode::stream;  // unknown: skipped
        }
      };
      st.frames.on_chunk = [](std::uint64_t, ByteView, bool) -> Result<void> { return {}; };
      st.frames.on_element = [this](std::uint64_t type, ByteView payload) -> Result<void> {
        return control_frame(type, payload);
      };
    }
    if (auto r = st.frames.feed(data); !r) return reader_failed(r.error());
    // The control stream has to last as long as the connection, so its end is an error even after
    // valid frames.
    if (fin) protocol_error(h3_fail(h3::closed_critical_stream, "control stream ended"));
  }

  Result<void> control_frame(std::uint64_t type, ByteView payload) {
    if (type == frame_type::settings) {
      auto s = decode_settings(payload);
      if (!s) return std::move(s).error();
      // Stored before on_peer_settings runs, because that method and those it calls read the
      // values.
      peer_settings_ = std::move(*s);
      on_peer_settings();
      // Handling the settings may have closed the connection. kStop makes the reader give up
      // without reporting a second error.
      if (closing_) return fail(kStop);
      return {};
    }
    // The other collected control frames consist of exactly one varint, so leftover bytes are as
    // wrong as missing ones.
    auto v = read_varint(payload);
    if (!v || v->size != payload.size()) return h3_fail(h3::frame_error, "bad frame payload");
    if (type == frame_type::goaway && client_) {
      if (v->value % 4 != 0) return h3_fail(h3::id_error, "GOAWAY with a non-request stream id");
      // The id in a GOAWAY may fall or stay equal, not rise: 8 and then 4 is accepted, 4 and then
      // 8 is an error.
      if (goaway_ && v->value > *goaway_) return h3_fail(h3::id_error, "GOAWAY id went up");
      goaway_ = v->value;
      // Requests from the given id on will not be served. With CONNECT on stream 0, a GOAWAY of 0
      // refuses the pending open, while a GOAWAY of 4 lets it continue.
      if (done_ && connect_stream_ >= 0 && static_cast<std::uint64_t>(connect_stream_) >= v->value) {
        finish_open(fail("WEBTRANSPORT_REFUSED", "GOAWAY"));
        finish_client_connection();
      }
    }
    return {};
  }

  void on_peer_settings() {
    if (client_) {
      if (!done_) return;
      // The peer can announce WebTransport with three different settings, and one of them is
      // enough.
      const bool wt = setting_of(setting::enable_webtransport) == 1 || setting_of(setting::wt_max_sessions) > 0 ||
                      setting_of(setting::wt_max_sessions_draft07) > 0;
      if (setting_of(setting::enable_connect_protocol) != 1 || setting_of(setting::h3_datagram) != 1 || !wt) {
        finish_open(fail("WEBTRANSPORT_UNSUPPORTED"));
        finish_client_connection();
        return;
      }
      // If our own streams are not open yet, start() sends the CONNECT when they are.
      if (started_) send_connect();
      return;
    }
    stop_settings_timer();
    // Requests that waited for the client's SETTINGS.
    auto waiting = std::move(waiting_requests_);
    waiting_requests_.clear();
    // Works on a list taken out of the member. The stream is looked up again for each id because
    // answering one request runs the application's route callback, which may close the connection.
    for (auto id : waiting) {
      auto it = streams_.find(id);
      if (it != streams_.end() && it->second->request) {
        auto req = std::move(*it->second->request);
        // Cleared before the answer, so the stream no longer counts as waiting if it ends later.
        it->second->request.reset();
        answer_connect(id, it->second, std::move(req));
        if (closing_) return;
      }
    }
  }

  void encoder_data(StreamState& st, ByteView data, bool fin) {
    // The peer's encoder may only set the capacity to 0 (we allow no dynamic table).
    st.early.insert(st.early.end(), data.begin(), data.end());
    // Walked with an offset and trimmed once: at most one partial
    // instruction stays behind.
    std::size_t at = 0;
    while (at < st.early.size()) {
      ByteView rest = ByteView(st.early).subspan(at);
      // The top bits 001 mark Set Dynamic Table Capacity, with the value in the low 5 bits. 0x20
      // thus sets capacity 0 and is consumed as one byte; other patterns would insert entries.
      if ((rest[0] & 0xe0) != 0x20) return protocol_error(h3_fail(h3::qpack_encoder_stream_error, "insert into a table of capacity 0"));
      auto cap = read_prefixed_int(rest, 5);
      if (!cap) {
        // An integer that is still incomplete after more than 12 bytes is taken as malformed,
        // which also keeps the leftover buffer small.
        if (rest.size() > 12) return protocol_error(h3_fail(h3::qpack_encoder_stream_error, "bad capacity"));
        break;
      }
      if (cap->value != 0) return protocol_error(h3_fail(h3::qpack_encoder_stream_error, "capacity above the maximum 0"));
      at += cap->size;
    }
    st.early.erase(st.early.begin(), st.early.begin() + static_cast<std::ptrdiff_t>(at));
    if (fin) protocol_error(h3_fail(h3::closed_critical_stream, "QPACK encoder stream ended"));
  }

  void decoder_data(StreamState& st, ByteView data, bool fin) {
    // Only Stream Cancellation makes sense when we never use the dynamic table.
    st.early.insert(st.early.end(), data.begin(), data.end());
    std::size_t at = 0;
    while (at < st.early.size()) {
      ByteView rest = ByteView(st.early).subspan(at);
      // The top bits 01 mark Stream Cancellation: 0x44 cancels stream 4. The id itself is not
      // used, as there are no table references to release. Acknowledgements and insert count
      // increments would refer to entries we never sent.
      if ((rest[0] & 0xc0) != 0x40) return protocol_error(h3_fail(h3::qpack_decoder_stream_error, "acknowledgement of nothing"));
      auto n = read_prefixed_int(rest, 6);
      if (!n) {
        if (rest.size() > 12) return protocol_error(h3_fail(h3::qpack_decoder_stream_error, "bad instruction"));
        break;
      }
      at += n->size;
    }
    st.early.erase(st.early.begin(), st.early.begin() + static_cast<std::ptrdiff_t>(at));
    if (fin) protocol_error(h3_fail(h3::closed_critical_stream, "QPACK decoder stream ended"));
  }

  void reader_failed(const Error& e) {
    // kStop comes from callbacks that have dealt with the matter themselves, be it a reset stream,
    // an ended session or a closed connection.
    if (e.code() == kStop) return;
    protocol_error(e);
  }

  // ---- request streams (the CONNECT stream on both sides) ----------------------

  void request_data(StreamId id, const std::shared_ptr<StreamState>& st, ByteView data, bool fin) {
    if (!st->frames.on_header) install_request_reader(id, st);
    if (auto r = st->frames.feed(data); !r) return reader_failed(r.error());
    // The callbacks run inside feed() and may have ended the session or the connection, so the FIN
    // needs no handling then.
    if (st->dead || closing_) return;
    if (fin) {
      st->fin_seen = true;
      // A FIN is valid only on a boundary, and there are two layers to check: the HTTP/3 frames,
      // and the capsules inside their DATA payload.
      if (auto r = st->frames.finish(); !r) return protocol_error(r.error());
      if (auto r = st->capsules.finish(); !r) return protocol_error(h3_fail(h3::message_error, "CONNECT stream ended inside a capsule"));
      request_ended(id, st, 0, false);
    }
  }

  void install_request_reader(StreamId id, const std::shared_ptr<StreamState>& st) {
    // The readers live inside this state. Capturing the shared pointer in their callbacks would be
    // a cycle that keeps the state alive for good.
    StreamState* raw = st.get();
    st->frames.collect_limit = kHeadersLimit;
    st->frames.on_header = [this, raw](std::uint64_t type, std::uint64_t) -> Result<TlvReader::Mode> {
      switch (type) {
        case frame_type::headers: return TlvReader::Mode::collect;
        case frame_type::data:
          if (!raw->got_headers) return h3_fail(h3::frame_unexpected, "DATA before HEADERS");
          return TlvReader::Mode::stream;
        case frame_type::push_promise:
          if (client_) return h3_fail(h3::id_error, "PUSH_PROMISE without MAX_PUSH_ID");
          return h3_fail(h3::frame_unexpected, "PUSH_PROMISE from a client");
        case frame_type::settings:
        case frame_type::goaway:
        case frame_type::max_push_id:
        case frame_type::cancel_push:
          return h3_fail(h3::frame_unexpected, "control frame on a request stream");
        default:
          if (frame_type::is_reserved_h2(type)) return h3_fail(h3::frame_unexpected, "HTTP/2 frame type");
          return TlvReader::Mode::stream;
      }
    };
    st->frames.on_element = [this, id, raw](std::uint64_t, ByteView payload) -> Result<void> {
      return request_headers(id, raw, payload);
    };
    st->frames.on_chunk = [this, id, raw](std::uint64_t type, ByteView chunk, bool) -> Result<void> {
      // Streamed frames of unknown types arrive here as well and are dropped, so only DATA payload
      // reaches the capsule reader.
      if (type != frame_type::data || chunk.empty()) return {};
      return connect_stream_data(id, raw, chunk);
    };
    st->capsules.collect_limit = kCapsuleLimit;
    // Errors in the capsule layer concern the message and not the frame layout, so they carry the
    // message code.
    st->capsules.too_large_code = h3::message_error;
    st->capsules.truncated_code = h3::message_error;
    st->capsules.on_header = [](std::uint64_t type, std::uint64_t) -> Result<TlvReader::Mode> {
      if (type == capsule_type::close_webtransport_session || type == capsule_type::datagram)
        return TlvReader::Mode::collect;
      return TlvReader::Mode::stream;  // unknown capsules are skipped
    };
    st->capsules.on_chunk = [](std::uint64_t, ByteView, bool) -> Result<void> { return {}; };
    st->capsules.on_element = [this, id, raw](std::uint64_t type, ByteView value) -> Result<void> {
      return capsule(id, raw, type, value);
    };
  }

  Result<void> request_headers(StreamId id, StreamState* st, ByteView payload) {
    auto fields = decode_field_section(payload, kHeadersLimit);
    if (!fields) return std::move(fields).error();
    if (client_) return response_headers(id, st, *fields);
    if (st->got_headers) return {};  // trailers: nothing to do
    st->got_headers = true;
    auto req = request_from(*fields);
    auto found = streams_.find(id);
    // Limited to this stream: it is reset in both directions and the connection goes on. kStop
    // keeps the reader from turning it into a connection error.
    if (!req) {
      // Malformed request: a stream error.
      conn_->stop_sending(id, h3::message_error);
      conn_->reset_stream(id, h3::message_error);
      if (found != streams_.end()) found->second->kind = Kind::ignored;
      return fail(kStop);
    }
    if (found == streams_.end()) return fail(kStop);
    // SETTINGS travel on another stream and may arrive after the CONNECT. The request is parked,
    // and on_peer_settings answers it or the settings timer ends the connection. Other requests
    // need no settings and are answered at once.
    if (req->method == "CONNECT" && req->protocol == "webtransport" && !peer_settings_) {
      found->second->request = std::move(*req);
      waiting_requests_.push_back(id);
      return {};
    }
    answer_connect(id, found->second, std::move(*req));
    if (closing_ || found->second->dead) return fail(kStop);
    return {};
  }

  // Pseudo-header rules of RFC 9114 section 4.3 for a request.
  static std::optional<SessionRequest> request_from(const Fields& fields) {
    SessionRequest r;
    // Becomes true at the first ordinary field. A pseudo-header after that point makes the request
    // malformed, as does one that appears twice.
    bool regular = false;
    std::set<std::string> seen;
    for (const auto& f : fields) {
      for (char c : f.name)
        if (c >= 'A' && c <= 'Z') return std::nullopt;
      if (f.name.empty()) return std::nullopt;
      if (f.name[0] == ':') {
        if (regular || !seen.insert(f.name).second) return std::nullopt;
        if (f.name == ":method") r.method = f.value;
        else if (f.name == ":scheme") r.scheme = f.value;
        else if (f.name == ":authority") r.authority = f.value;
        else if (f.name == ":path") r.path = f.value;
        else if (f.name == ":protocol") r.protocol = f.value;
        else return std::nullopt;
      } else {
        regular = true;
        if (f.name == "origin") r.origin = f.value;
        // These fields belong to a single HTTP/1.1 hop and are not allowed in HTTP/3.
        if (f.name == "connection" || f.name == "transfer-encoding" || f.name == "upgrade") return std::nullopt;
      }
      // Pseudo-headers are kept in the list too, so the route callback sees the fields as
      // received.
      r.headers.emplace_back(f.name, f.value);
    }
    if (r.method.empty()) return std::nullopt;
    if (!r.protocol.empty() && r.method != "CONNECT") return std::nullopt;
    // An extended CONNECT needs scheme, path and authority. A plain CONNECT without :protocol
    // passes here and gets its 404 in answer_connect.
    if (r.method == "CONNECT" && !r.protocol.empty() && (r.scheme.empty() || r.path.empty() || r.authority.empty()))
      return std::nullopt;
    return r;
  }

  void send_headers(StreamId id, const Fields& fields, bool fin) {
    Bytes out;
    append_frame(out, frame_type::headers, encode_field_section(fields));
    (void)conn_->send_stream(id, out, fin);
  }

  void answer_connect(StreamId id, const std::shared_ptr<StreamState>& st, SessionRequest req) {
    if (req.method != "CONNECT" || req.protocol != "webtransport") {
      send_headers(id, {{":status", "404"}}, true);
      st->we_finished = true;
      // The answer is complete without the rest of the request, so the client is told to stop
      // sending, with a code that signals no failure.
      conn_->stop_sending(id, h3::no_error);
      st->kind = Kind::ignored;
      return;
    }
    // Without a route callback each WebTransport request is accepted. The callback runs inline and
    // may close the connection, hence the check after it.
    const int status = server_options_.route ? server_options_.route(req) : 200;
    if (closing_) return;
    if (status < 200 || status > 299) {
      // A refusal such as 403 is passed on as it is, while a value that cannot be a status, such
      // as 42, goes out as 404.
      send_headers(id, {{":status", std::to_string(status < 100 || status > 999 ? 404 : status)}}, true);
      st->we_finished = true;
      conn_->stop_sending(id, h3::no_error);
      st->kind = Kind::ignored;
      // Marked as closed before the parked streams are dropped, so later arrivals for this id are
      // refused and not parked.
      closed_sessions_.insert(id);
      drop_early_for(id);
      return;
    }
    send_headers(id, {{":status", std::to_string(status)}, {"sec-webtransport-http3-draft", "draft02"}}, false);
    auto s = std::make_shared<SessionImpl>(shared_from_this(), id, req.authority, req.path);
    // The map holds a weak reference. The posted callback carries the strong one to the
    // application; with no on_session set, the session ends with this scope and its destructor
    // closes it.
    sessions_[id] = s;
    if (server_options_.on_session) {
      asio::post(conn_->executor(), [cb = server_options_.on_session, s, req = std::move(req)]() { cb(s, req); });
    }
    // Comes after the callback was posted, so the replayed streams and datagrams are queued behind
    // the handover of the session.
    adopt_early(s);
  }

  Result<void> response_headers(StreamId id, StreamState* st, const Fields& fields) {
    if (!done_) return {};  // trailers or a late answer: nothing to do
    std::string status;
    bool regular = false;
    for (const auto& f : fields) {
      bool bad = f.name.empty();
      for (char c : f.name) bad = bad || (c >= 'A' && c <= 'Z');
      // :status is the one pseudo-header allowed in a response, once and ahead of the ordinary
      // fields. The test for an empty name comes first, as this line reads the first character.
      if (!bad && f.name[0] == ':') bad = regular || f.name != ":status" || !status.empty();
      if (!bad && f.name[0] != ':') regular = true;
      if (bad) return malformed_response(id, "malformed response header");
      if (f.name == ":status") status = f.value;
    }
    if (status.size() != 3 || !std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return malformed_response(id, "bad :status");
    // done_ stays set after a 1xx answer, so the next HEADERS frame is still judged as the real
    // one.
    if (status[0] == '1') return {};  // interim answer
    if (status[0] != '2') {
      finish_open(fail("WEBTRANSPORT_REFUSED", status));
      closed_sessions_.insert(id);
      drop_early_for(id);
      finish_client_connection();
      return fail(kStop);
    }
    // From now on DATA frames are legal on this stream, and they carry the session's capsules.
    st->got_headers = true;
    auto s = std::make_shared<SessionImpl>(shared_from_this(), id, client_options_.authority, client_options_.path);
    sessions_[id] = s;
    // The posted result holds a strong reference, which keeps the session alive until the
    // application receives it.
    finish_open(std::shared_ptr<Session>(s));
    adopt_early(s);
    return {};
  }

  Result<void> malformed_response(StreamId id, std::string_view why) {
    conn_->stop_sending(id, h3::message_error);
    conn_->reset_stream(id, h3::message_error);
    finish_open(fail("WEBTRANSPORT_PROTOCOL_ERROR", std::string("H3_MESSAGE_ERROR: ") + std::string(why)));
    closed_sessions_.insert(id);
    finish_client_connection();
    return fail(kStop);
  }

  Result<void> connect_stream_data(StreamId id, StreamState* st, ByteView chunk) {
    auto s = live_session(id);
    if (!s) return {};  // closed from this side: the rest is dropped
    (void)st;
    return st->capsules.feed(chunk);
  }

  Result<void> capsule(StreamId id, StreamState* st, std::uint64_t type, ByteView value) {
    auto s = live_session(id);
    if (!s) return {};
    if (type == capsule_type::datagram) {
      Bytes copy(value.begin(), value.end());
      const std::size_t n = copy.size();
      post_to(s, [copy = std::move(copy)](SessionEvents& ev) { ev.on_datagram(copy); }, n);
      return {};
    }
    auto c = decode_close_capsule(value);
    if (!c) {
      conn_->stop_sending(id, h3::message_error);
      conn_->reset_stream(id, h3::message_error);
      // The stream was just reset, so this keeps peer_ended from sending a FIN on it.
      st->we_finished = true;
      peer_ended(s, 0, "", Error("WEBTRANSPORT_PROTOCOL_ERROR", c.error().text));
      return fail(kStop);
    }
    peer_ended(s, c->code, c->reason, closed_error());
    // Nothing may follow a close capsule, so reading stops here even if more bytes are present.
    return fail(kStop);
  }

  // The CONNECT stream ended (fin, or reset when `reset`).
  void request_ended(StreamId id, const std::shared_ptr<StreamState>& st, std::uint64_t code, bool reset) {
    // A CONNECT still waiting for SETTINGS is answered by nobody now.
    if (st->request) {
      st->request.reset();
      // Taken off the list too, so the arrival of SETTINGS does not answer a stream that has
      // ended.
      std::erase(waiting_requests_, id);
    }
    // The stream ended before a final answer, so there is no session to notify and the waiting
    // open fails instead.
    if (client_ && done_ && id == connect_stream_) {
      finish_open(fail("WEBTRANSPORT_REFUSED", reset ? "CONNECT stream reset" : "CONNECT stream ended"));
      closed_sessions_.insert(id);
      finish_client_connection();
      return;
    }
    if (auto s = live_session(id)) {
      peer_ended(s, 0, "", reset ? Error("WEBTRANSPORT_SESSION_CLOSED", "reset " + std::string(h3_code_name(code)))
                                 : closed_error());
      return;
    }
    // A session already closed here, or a plain request: forget the stream.
    if (st->we_finished || reset) streams_.erase(id);
  }

  // The peer's counterpart to close_session: no capsule is sent back, just our FIN if it is still
  // due, and here the application does get an on_closed event. The streams are ended before that
  // event runs.
  void peer_ended(const std::shared_ptr<SessionImpl>& s, std::uint32_t code, std::string reason, Error e) {
    s->open_ = false;
    auto it = streams_.find(s->id_);
    if (it != streams_.end() && !it->second->we_finished && !closing_) {
      (void)conn_->send_stream(s->id_, ByteView(), true);
      it->second->we_finished = true;
    }
    end_session_streams(*s);
    sessions_.erase(s->id_);
    closed_sessions_.insert(s->id_);
    SessionClose why{code, std::move(reason), std::move(e)};
    post_to(s, [why](SessionEvents& ev) { ev.on_closed(why); }, 0);
    if (client_) finish_client_connection();
  }

  // Returns null for an id that is unknown, for a session the application has dropped and for one
  // that is closed, so callers need a single test.
  std::shared_ptr<SessionImpl> live_session(StreamId id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    auto s = it->second.lock();
    return s && s->open_ ? s : nullptr;
  }

  // Streams and datagrams that arrived before their session was answered.
  void adopt_early(const std::shared_ptr<SessionImpl>& s) {
    for (auto it = early_streams_.begin(); it != early_streams_.end();) {
      auto st = streams_.find(*it);
      if (st == streams_.end()) {
        it = early_streams_.erase(it);
        continue;
      }
      if (st->second->session != s->id_) {
        ++it;
        continue;
      }
      // Has to precede announce_stream, which moves the buffered bytes out; afterwards the size
      // would read 0 and the budget would stay used up.
      early_bytes_ -= std::min(early_bytes_, st->second->early.size());
      announce_stream(*it, *st->second, s);
      it = early_streams_.erase(it);
    }
    // Taken out first, because route_datagram may put a datagram for some other session back into
    // the same queue.
    auto datagrams = std::move(early_datagrams_);
    early_datagrams_.clear();
    for (auto& d : datagrams) route_datagram(d);
  }

  void drop_early_for(StreamId session) {
    for (auto it = early_streams_.begin(); it != early_streams_.end();) {
      auto st = streams_.find(*it);
      if (st != streams_.end() && st->second->session == session) {
        conn_->stop_sending(*it, wt_session_gone);
        if (!quic::is_unidirectional(*it)) conn_->reset_stream(*it, wt_session_gone);
        // The share is returned before forget() clears the buffer it is measured by.
        early_bytes_ -= std::min(early_bytes_, st->second->early.size());
        forget(st);
        it = early_streams_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(early_datagrams_, [&](const Bytes& d) {
      auto q = read_varint(d);
      // Compares in session ids: quarter id 3 belongs to session 12. Datagrams without a readable
      // id are discarded on the way.
      return !q || q->value * 4 == static_cast<std::uint64_t>(session);
    });
  }

  void send_connect() {
    // One CONNECT per connection, and only while the application still waits for an answer.
    if (connect_stream_ >= 0 || !done_ || closing_) return;
    auto id = conn_->open_bidi_stream();
    if (!id) {
      finish_open(fail("WEBTRANSPORT_CONNECTION_LOST", id.error().text));
      finish_client_connection();
      return;
    }
    connect_stream_ = *id;
    auto st = std::make_shared<StreamState>();
    // Streams we open do not pass through classify, so the kind and the reader are set here,
    // before an answer can arrive.
    st->kind = Kind::request;
    streams_[*id] = st;
    install_request_reader(*id, st);
    Fields f{{":method", "CONNECT"},
             {":protocol", "webtransport"},
             {":scheme", "https"},
             {":authority", client_options_.authority},
             {":path", client_options_.path.empty() ? "/" : client_options_.path},
             {"sec-webtransport-http3-draft02", "1"}};
    // Appended last, since pseudo-headers have to come before ordinary fields.
    if (!client_options_.origin.empty()) f.push_back({"origin", client_options_.origin});
    // No FIN: the stream stays open as the session's control channel and its end means the end of
    // the session.
    send_headers(*id, f, false);
  }

  // ---- datagrams ------------------------------------------------------------

  void route_datagram(ByteView d) {
    auto q = read_varint(d);
    if (!q) return protocol_error(h3_fail(h3::datagram_error, "datagram without a quarter stream id"));
    if (q->value > kMaxQuarterId) return protocol_error(h3_fail(h3::datagram_error, "quarter stream id too large"));
    // A datagram starting with the byte 0x02 has quarter id 2 and belongs to session 8; its
    // payload begins after that byte.
    const auto session = static_cast<StreamId>(q->value * 4);
    if (auto s = live_session(session)) {
      Bytes copy(d.begin() + static_cast<std::ptrdiff_t>(q->size), d.end());
      const std::size_t n = copy.size();
      post_to(s, [copy = std::move(copy)](SessionEvents& ev) { ev.on_datagram(copy); }, n);
      return;
    }
    if (client_) {
      // While the open is pending, the datagram is kept whole, prefix included, so adopt_early can
      // route it again. Once 32 are waiting, further ones are dropped, which datagrams permit.
      if (done_ != nullptr) {
        if (early_datagrams_.size() < kEarlyDatagrams) early_datagrams_.emplace_back(d.begin(), d.end());
        return;
      }
      // The one session of a client hears about datagrams meant for no one.
      if (auto s = live_session(connect_stream_)) {
        // Unlike a normal datagram this one keeps its prefix, so the receiver can see which id it
        // was meant for.
        Bytes copy(d.begin(), d.end());
        const std::size_t n = copy.size();
        post_to(s, [copy = std::move(copy)](SessionEvents& ev) { ev.on_stray_datagram(copy); }, n);
      }
      return;
    }
    if (could_still_open(session) && early_datagrams_.size() < kEarlyDatagrams)
      early_datagrams_.emplace_back(d.begin(), d.end());
  }

 public:
  std::shared_ptr<quic::Connection> conn_;
  const bool client_;
  // A deliberate reference to itself, needed because the QUIC connection holds only a raw pointer.
  // on_closed releases it.
  std::shared_ptr<H3Conn> self_;  // alive until the QUIC connection ends
  // Once true, nothing more is sent and incoming data is ignored. It does not go back to false.
  bool closing_ = false;

 private:
  bool started_ = false;
  bool client_finishing_ = false;
  std::vector<Setting> settings_;
  // Empty means that SETTINGS have not arrived, which differs from an empty list.
  std::optional<std::vector<Setting>> peer_settings_;
  StreamId peer_control_ = -1, peer_encoder_ = -1, peer_decoder_ = -1;
  std::map<StreamId, std::shared_ptr<StreamState>> streams_;
  std::map<StreamId, std::weak_ptr<SessionImpl>> sessions_;
  std::set<StreamId> closed_sessions_;
  std::set<StreamId> early_streams_;
  // Sum of the early buffers of the streams in early_streams_; each path that unparks a stream
  // returns its share.
  std::size_t early_bytes_ = 0;
  std::deque<Bytes> early_datagrams_;
  std::vector<StreamId> waiting_requests_;
  std::shared_ptr<asio::steady_timer> settings_timer_;
  void stop_settings_timer() {
    // Cancelling does not recall a handler that is already queued, which is why that handler tests
    // the state again.
    if (settings_timer_) settings_timer_->cancel();
    settings_timer_.reset();
  }
  std::optional<std::uint64_t> goaway_;
  // client
  ClientOptions client_options_;
  std::function<void(Result<std::shared_ptr<Session>>)> done_;
  StreamId connect_stream_ = -1;
  // server
  ServerOptions server_options_;
};

void H3Conn::on_stream_data(StreamId id, ByteView data, bool fin) {
  auto keep = shared_from_this();
  if (closing_) return;
  on_stream_data_impl(id, data, fin);
}

void H3Conn::on_stream_reset(StreamId id, std::uint64_t app_error) {
  auto keep = shared_from_this();
  if (closing_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // A copy of the shared pointer, so the state outlives an erase of its entry below.
  auto st = it->second;
  switch (st->kind) {
    case Kind::control:
    case Kind::qpack_encoder:
    case Kind::qpack_decoder:
      return protocol_error(h3_fail(h3::closed_critical_stream, "critical stream reset"));
    case Kind::request:
      return request_ended(id, st, app_error, true);
    case Kind::webtransport: {
      // The application never heard of a parked stream, so it disappears without an event.
      if (early_streams_.erase(id)) {
        early_bytes_ -= std::min(early_bytes_, st->early.size());
        streams_.erase(id);
        return;
      }
      if (auto s = live_session(st->session); s && s->streams_.count(id)) {
        const std::uint32_t code = h3_to_wt_code(app_error);
        post_to(s, [id, code](SessionEvents& ev) { ev.on_stream_reset(id, code); }, 0);
        // Only the peer's direction is over; our half of a bidirectional stream can still be used.
        mark_done(*s, id, false, true);
      }
      return;
    }
    default:
      streams_.erase(id);
      return;
  }
}

void H3Conn::on_stop_sending(StreamId id, std::uint64_t app_error) {
  auto keep = shared_from_this();
  if (closing_) return;
  if (id == connect_stream_ || id == peer_control_) return;
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto st = it->second;
  if (st->kind != Kind::webtransport) return;
  if (auto s = live_session(st->session); s && s->streams_.count(id)) {
    const std::uint32_t code = h3_to_wt_code(app_error);
    // The request is only reported. The stream stays in the session until the application resets
    // or finishes its side.
    post_to(s, [id, code](SessionEvents& ev) { ev.on_stop_sending(id, code); }, 0);
  }
}

void H3Conn::on_stream_closed(StreamId id) {
  auto keep = shared_from_this();
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // Critical streams keep their slot (their end is a connection error), and
  // a live session's CONNECT stream ends through the session.
  if (id == peer_control_ || id == peer_encoder_ || id == peer_decoder_ || live_session(id)) return;
  if (early_streams_.erase(id)) early_bytes_ -= std::min(early_bytes_, it->second->early.size());
  std::erase(waiting_requests_, id);
  if (it->second->kind == Kind::webtransport)
    if (auto s = live_session(it->second->session)) s->streams_.erase(id);
  // QUIC will deliver nothing more for this id, so even the ignored and dead stubs can go.
  streams_.erase(it);
}

void H3Conn::on_datagram(ByteView payload) {
  auto keep = shared_from_this();
  if (closing_) return;
  route_datagram(payload);
}

void H3Conn::on_closed(const Error& why) {
  auto keep = shared_from_this();
  // If this side started the close, the sessions already have their reason and are not told again.
  if (!closing_) {
    closing_ = true;
    fail_everything(Error("WEBTRANSPORT_CONNECTION_LOST", why.text));
  }
  stop_settings_timer();
  // The connection may outlive this object, so the raw pointer is taken back before self_ is
  // released.
  conn_->set_events(nullptr);
  if (!client_ && server_options_.on_closed) {
    asio::post(conn_->executor(), [cb = server_options_.on_closed, why]() { cb(why); });
  }
  streams_.clear();
  // From here on only sessions, a returned Server or the local reference above keep the object
  // alive.
  self_.reset();
}

// ---- SessionImpl ------------------------------------------------------------

SessionImpl::~SessionImpl() {
  // May run on any thread: the clean-up goes to the connection's executor.
  auto h3 = h3_;
  // The fields are copied since the session no longer exists when the handler runs. The captured
  // pointer keeps the connection object alive until then.
  asio::post(h3->executor(), [h3, id = id_, open = open_, streams = streams_]() mutable {
    h3->session_dropped(id, open, std::move(streams));
  });
}

void SessionImpl::emit(std::function<void(SessionEvents&)> e, std::size_t bytes) {
  // With a handler set the event runs at once; post_to has already moved it off the stack that
  // raised it.
  if (events_) {
    e(*events_);
    return;
  }
  pending_bytes_ += bytes;
  if (pending_bytes_ > kPendingEventBytes) {
    // Nobody takes the events: end the session rather than grow without bound.
    if (open_) {
      h3_->close_session(*this, 0, "events not taken");
      SessionClose why{0, "", fail("WEBTRANSPORT_SESSION_CLOSED", "events not taken")};
      // The backlog gives way to a single on_closed event, so a handler set later learns just that
      // the session ended. The byte count stays above the limit, which makes further events fall
      // out at the return below.
      pending_.clear();
      pending_.push_back([why](SessionEvents& ev) { ev.on_closed(why); });
    }
    return;
  }
  pending_.push_back(std::move(e));
}

Result<void> SessionImpl::send_datagram(ByteView payload) {
  if (!open_) return closed_error();
  return h3_->send_datagram(id_, payload);
}
std::size_t SessionImpl::max_datagram_payload() const { return open_ ? h3_->datagram_room(id_) : 0; }
Result<StreamId> SessionImpl::open_bidi_stream() { return h3_->open_stream(*this, true); }
Result<StreamId> SessionImpl::open_uni_stream() { return h3_->open_stream(*this, false); }
Result<void> SessionImpl::send_stream(StreamId id, ByteView data, bool fin) {
  return h3_->send_stream(*this, id, data, fin);
}
std::size_t SessionImpl::unacked_bytes(StreamId id) const { return h3_->unacked(id); }
void SessionImpl::reset_stream(StreamId id, std::uint32_t code) { h3_->reset_stream(*this, id, code); }
void SessionImpl::stop_sending(StreamId id, std::uint32_t code) { h3_->stop_sending(*this, id, code); }
void SessionImpl::close(std::uint32_t code, std::string_view reason) { h3_->close_session(*this, code, reason); }
asio::any_io_executor SessionImpl::executor() const { return h3_->executor(); }

std::shared_ptr<H3Conn> attach(std::shared_ptr<quic::Connection> connection, bool client) {
  auto h3 = std::make_shared<H3Conn>(std::move(connection), client);
  // The object must own itself before the connection receives the raw pointer, and events are
  // connected before anything is started so none is missed.
  h3->self_ = h3;
  h3->conn_->set_events(h3.get());
  return h3;
}

}  // namespace

// Announces WebTransport in its older and newer forms together with the two features it builds on,
// extended CONNECT and datagrams, which on_peer_settings likewise demands from a server.
std::vector<Setting> default_settings() {
  return {{setting::enable_connect_protocol, 1},
          {setting::h3_datagram, 1},
          {setting::enable_webtransport, 1},
          {setting::wt_max_sessions_draft07, 1},
          {setting::wt_max_sessions, 1}};
}

void open_session(std::shared_ptr<quic::Connection> connection, ClientOptions options,
                  std::function<void(Result<std::shared_ptr<Session>>)> done) {
  auto ex = connection->executor();
  // dispatch runs the body at once if the caller is already on the connection's executor and
  // otherwise hops there, so this function may be called from elsewhere.
  asio::dispatch(ex, [connection = std::move(connection), options = std::move(options), done = std::move(done)]() mutable {
    if (!connection->is_open()) {
      // Posted, so done is not called from within open_session even when the connection is already
      // closed.
      asio::post(connection->executor(), [done = std::move(done)]() { done(fail("WEBTRANSPORT_CONNECTION_LOST")); });
      return;
    }
    auto h3 = attach(std::move(connection), true);
    h3->start_client(std::move(options), std::move(done));
  });
}

namespace {

struct OpenArgs {
  std::shared_ptr<quic::Connection> connection;
  ClientOptions options;
};

// Completes the coroutine's wait from open_session's callback.
struct OpenInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<OpenArgs> args) const {
    // The completion handler is move-only; std::function wants a copyable target.
    auto ex = asio::get_associated_executor(handler);
    // The handler sits in a shared optional, which makes the lambda copyable and lets the handler
    // be moved out when its time comes.
    auto slot = std::make_shared<std::optional<Handler>>(std::move(handler));
    // Keeps the coroutine's executor from running out of work while the only pending operation is
    // on the connection's executor.
    auto work = std::make_shared<decltype(asio::make_work_guard(ex))>(asio::make_work_guard(ex));
    open_session(args->connection, args->options, [slot, work](Result<std::shared_ptr<Session>> r) {
      auto result = std::make_shared<Result<std::shared_ptr<Session>>>(std::move(r));
      // The callback arrives on the connection's executor, whereas the coroutine has to resume on
      // its own.
      asio::post(work->get_executor(), [slot, work, result]() mutable {
        auto h = std::move(**slot);
        // The slot is emptied before the handler runs, so resuming the coroutine finds no leftover
        // of it in shared storage.
        slot->reset();
        std::move(h)(result);
      });
    });
  }
};

// Receives the arguments as one shared pointer, so the coroutine frame holds a single reference
// and not the option strings themselves.
asio::awaitable<Result<std::shared_ptr<Session>>> open_session_with(std::shared_ptr<OpenArgs> args) {
  using Out = std::shared_ptr<Result<std::shared_ptr<Session>>>;
  // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
  auto pending = asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(OpenInitiation{}, asio::use_awaitable, args);
  Out out = co_await std::move(pending);
  co_return std::move(*out);
}

}  // namespace

// Not a coroutine itself, so the arguments are in one heap record before any
// coroutine frame sees them.
asio::awaitable<Result<std::shared_ptr<Session>>> open_session(std::shared_ptr<quic::Connection> connection,
                                                               ClientOptions options) {
  auto args = std::make_shared<OpenArgs>();
  args->connection = std::move(connection);
  args->options = std::move(options);
  return open_session_with(std::move(args));
}

std::shared_ptr<Server> serve(std::shared_ptr<quic::Connection> connection, ServerOptions options) {
  // Works directly on the calling thread, unlike open_session, so call it on the connection's
  // executor. The returned pointer is an extra reference: dropping it does not close the
  // connection, as self_ holds the object until the QUIC connection ends.
  auto h3 = attach(std::move(connection), false);
  h3->start_server(std::move(options));
  return h3;
}

}  // namespace quorvel::webtransport
