// WebTransport sessions over an in-memory QUIC pair: both roles of our layer
// against each other, and our client against a scripted raw peer that writes
// HTTP/3 bytes by hand (from RFC 9114, RFC 9204 and RFC 9297 layouts).
#include "platform/webtransport/session.hpp"

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// Declared by hand because no sanitizer header is included. The symbol comes from the ASan
// runtime, so this declaration and its use in live_heap_bytes() sit under the same macro.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <malloc.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include <boost/asio/io_context.hpp>

#include "platform/webtransport/frames.hpp"
#include "platform/webtransport/qpack.hpp"
#include "platform/webtransport/testing/memory_connection.hpp"
#include "platform/webtransport/varint.hpp"

namespace quorvel::webtransport {
namespace {

using testing::MemoryConnection;
using testing::MemoryPair;

// Joins the pieces in argument order; an empty piece adds nothing. Example: cat({{0x00},
// to_bytes("ping")}) gives the five bytes 00 70 69 6e 67, which is a datagram with quarter stream
// id 0.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Frame types, stream types and ids on the wire are all varints, so tests build them here instead
// of writing raw bytes. A value above 63 needs more than one byte: v(0x41) is not the single byte
// 0x41.
Bytes v(std::uint64_t x) { return varint_bytes(x); }
// Capsules share the type, length, payload layout of HTTP/3 frames, so the capsule test builds its
// unknown capsule with this helper too.
Bytes frame(std::uint64_t type, const Bytes& payload) {
  Bytes out;
  append_frame(out, type, payload);
  return out;
}
// Copies the bytes, so what a recorder stores stays valid after the event's view has gone.
std::string text(ByteView b) { return std::string(as_text(b)); }

// Records every session event.
struct Recorder final : SessionEvents {
  std::vector<std::string> datagrams, strays;
  std::vector<std::pair<StreamId, bool>> incoming;
  // Holds all bytes of a stream joined together, so expectations don't depend on how many
  // on_stream_data calls delivered them.
  std::map<StreamId, std::string> data;
  // A key exists only once a fin has come, which is why the tests ask count() and never need to
  // store false.
  std::map<StreamId, bool> fins;
  std::map<StreamId, std::uint32_t> resets;
  std::optional<SessionClose> closed;
  // Optional hook, run after the event has been recorded; the data plane test uses it to echo.
  std::function<void(StreamId, ByteView, bool)> on_data;
  void on_datagram(ByteView p) override { datagrams.push_back(text(p)); }
  void on_stray_datagram(ByteView d) override { strays.push_back(text(d)); }
  void on_incoming_stream(StreamId id, bool bidi) override { incoming.emplace_back(id, bidi); }
  void on_stream_data(StreamId id, ByteView d, bool fin) override {
    data[id] += text(d);
    if (fin) fins[id] = true;
    if (on_data) on_data(id, d, fin);
  }
  void on_stream_reset(StreamId id, std::uint32_t code) override { resets[id] = code; }
  void on_closed(const SessionClose& why) override { closed = why; }
};

struct Fixture : ::testing::Test {
  // Declared before `pair` so that it is destroyed after it: the connections run on this context's
  // executor.
  boost::asio::io_context io;
  MemoryPair pair = testing::make_memory_pair(io.get_executor());

  // Runs until `done` holds or nothing is left to run.
  void run_until(const std::function<bool()>& done) {
    // An io_context that has run out of work stays stopped, and run_one() would then return 0 at
    // once. `done` is checked before each handler, so handlers after the deciding one stay queued.
    // run_one() blocks for pending timers, which is how a test can reach a timeout. The loop also
    // ends when work runs out, so callers must assert the condition afterwards.
    io.restart();
    while (!done() && io.run_one() > 0) {
    }
  }
  // Runs what is ready now, including handlers posted meanwhile, but never waits for a timer. Use
  // run_until() for anything that depends on time passing.
  void settle() {
    io.restart();
    io.poll();
  }
  // A fresh pair; the old one is closed so nothing of it stays behind.
  void new_pair() {
    if (pair.client->is_open()) pair.client->close(0, "");
    if (pair.server->is_open()) pair.server->close(0, "");
    // The closes may queue events for the old pair. They run here, while its connections still
    // exist and before `pair` is overwritten.
    settle();
    pair = testing::make_memory_pair(io.get_executor());
  }
  // Runs after the members of a derived fixture are gone, so a fixture whose recorders receive
  // events must detach them or end its sessions in its own destructor. The final run() returns
  // only when no work is left, pending timers included.
  ~Fixture() override {
    if (pair.client->is_open()) pair.client->close(0, "");
    settle();
    io.restart();
    io.run();
  }
};

// Both ends on our layer.
struct Sessions : Fixture {
  Recorder client_events, server_events;
  std::shared_ptr<Session> client, server_session;
  std::shared_ptr<Server> server;
  std::optional<SessionRequest> seen;
  std::optional<Error> open_error;
  bool finished = false;

  // Opens a session from `pair.client` to a server on `pair.server` and returns when the outcome
  // is known. On success both `client` and `server_session` are set; on refusal only `open_error`
  // is.
  void open(int status = 200, const char* path = "/vospex") {
    ServerOptions so;
    // `status` is captured by value because the server keeps this callback after open() has
    // returned, when a reference to the parameter would dangle. The other names are fixture
    // members, reached through `this`.
    so.route = [&, status](const SessionRequest& r) {
      seen = r;
      return status;
    };
    so.on_session = [&](std::shared_ptr<Session> s, const SessionRequest&) {
      server_session = s;
      s->set_events(&server_events);
    };
    server = serve(pair.server, so);
    ClientOptions co;
    co.authority = "stream.quorvel.test:4433";
    co.path = path;
    co.origin = "https://origin.test";
    finished = false;
    open_session(pair.client, co, [&](Result<std::shared_ptr<Session>> r) {
      finished = true;
      if (!r) {
        open_error = r.error();
        return;
      }
      client = *r;
      client->set_events(&client_events);
    });
    // Success is reported separately on each side, so the wait needs both the client's callback
    // and the server's session. A refused open never sets server_session, hence the open_error
    // alternative.
    run_until([&] { return finished && (open_error || server_session); });
  }
  // Dropping the client session closes its connection. settle() then delivers the resulting events
  // while client_events and server_events still exist, since both sides hold plain pointers to
  // them.
  ~Sessions() override {
    client.reset();
    server_session.reset();
    settle();
  }
};

TEST_F(Sessions, DataPlaneBothWaysInAnySplit) {
  for (std::size_t split : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(split);
    // Set before open(), so the SETTINGS exchange and the CONNECT run under the same setting as
    // the data that follows.
    pair.client->split = split;
    pair.server->split = split;
    open();
    ASSERT_TRUE(client) << (open_error ? open_error->text : "");
    ASSERT_TRUE(server_session);
    EXPECT_EQ(seen->path, "/vospex");
    EXPECT_EQ(seen->authority, "stream.quorvel.test:4433");
    EXPECT_EQ(seen->origin, "https://origin.test");
    EXPECT_EQ(seen->protocol, "webtransport");
    // The first bidirectional stream a client opens in QUIC has id 0, so the quarter stream id is
    // 0 / 4 = 0 and takes one byte in each datagram.
    EXPECT_EQ(client->id(), 0);

    // Datagrams carry the quarter stream id (0 here) and nothing else.
    EXPECT_EQ(client->max_datagram_payload(), 1200u - 1u);
    ASSERT_TRUE(client->send_datagram(as_bytes("ping")));
    ASSERT_TRUE(server_session->send_datagram(as_bytes("pong")));
    EXPECT_EQ(pair.client->datagrams_sent.back(), cat({{0x00}, to_bytes("ping")}));
    // The room is 1200 - 1 = 1199 bytes, so a payload of 1200 is over the limit by exactly one.
    EXPECT_EQ(client->send_datagram(Bytes(1200, 0)).error().code(), "WEBTRANSPORT_DATAGRAM_TOO_LARGE");

    // A client stream, answered on the same stream; a server uni and bidi stream.
    server_events.on_data = [&](StreamId id, ByteView d, bool fin) {
      // Echoes only on streams the client opened; the server's own streams carry no reply here.
      // The fin is passed on as well, so the echo ends the second direction of the client's
      // stream.
      if (quic::is_client_initiated(id)) (void)server_session->send_stream(id, d, fin);
    };
    auto bidi = client->open_bidi_stream();
    ASSERT_TRUE(bidi);
    ASSERT_TRUE(client->send_stream(*bidi, as_bytes("hello kes"), true));
    auto uni = server_session->open_uni_stream();
    auto sbidi = server_session->open_bidi_stream();
    ASSERT_TRUE(uni && sbidi);
    ASSERT_TRUE(server_session->send_stream(*uni, as_bytes("push"), true));
    ASSERT_TRUE(server_session->send_stream(*sbidi, as_bytes("ask"), false));
    // The server's bidirectional stream is awaited by its data and not by a fin, because "ask" was
    // sent with the stream left open.
    run_until([&] { return client_events.fins.count(*bidi) && client_events.fins.count(*uni) &&
                           client_events.data.count(*sbidi) && !client_events.datagrams.empty() &&
                           !server_events.datagrams.empty(); });
    EXPECT_EQ(client_events.data[*bidi], "hello kes");
    // Ended both ways, the stream is gone from the session.
    EXPECT_EQ(client->send_stream(*bidi, as_bytes("more"), false).error().code(), "WEBTRANSPORT_STREAM_UNKNOWN");
    EXPECT_EQ(client_events.data[*uni], "push");
    EXPECT_EQ(client_events.data[*sbidi], "ask");
    // The order matters: the unidirectional stream was opened first, so it must be announced
    // first. The flag is true for a bidirectional stream.
    EXPECT_EQ(client_events.incoming, (std::vector<std::pair<StreamId, bool>>{{*uni, false}, {*sbidi, true}}));
    EXPECT_EQ(server_events.incoming, (std::vector<std::pair<StreamId, bool>>{{*bidi, true}}));
    EXPECT_EQ(server_events.datagrams, std::vector<std::string>{"ping"});
    EXPECT_EQ(client_events.datagrams, std::vector<std::string>{"pong"});

    // The server closes: the client hears code and reason, then ends its connection cleanly.
    server_session->close(7, "done here");
    // Hearing the close and closing the connection are two separate effects, so the wait covers
    // both before either is checked.
    run_until([&] { return client_events.closed && !pair.client->is_open(); });
    ASSERT_TRUE(client_events.closed);
    EXPECT_EQ(client_events.closed->code, 7u);
    EXPECT_EQ(client_events.closed->reason, "done here");
    EXPECT_EQ(client_events.closed->error.code(), "WEBTRANSPORT_SESSION_CLOSED");
    EXPECT_FALSE(client->is_open());
    EXPECT_EQ(client->send_datagram(as_bytes("late")).error().code(), "WEBTRANSPORT_SESSION_CLOSED");
    EXPECT_TRUE(pair.client->closed_by_me);
    EXPECT_EQ(pair.client->close_code, h3::no_error);
    EXPECT_FALSE(server_events.closed);  // a local close raises no event

    // Next round on a fresh pair.
    client.reset();
    server_session.reset();
    server.reset();
    // The sessions are dropped and their last events drained before the recorders are replaced;
    // otherwise events of this round could land in the next round's records. Replacing
    // server_events also removes the echo hook.
    settle();
    client_events = Recorder{};
    server_events = Recorder{};
    new_pair();
  }
}

TEST_F(Sessions, ClientCloseReachesTheServer) {
  open();
  ASSERT_TRUE(client);
  auto s = client->open_bidi_stream();
  ASSERT_TRUE(s);
  // Sent without a fin, so the stream is still open when the session closes and there is something
  // to reset.
  ASSERT_TRUE(client->send_stream(*s, as_bytes("x"), false));
  client->close(3, "bye");
  run_until([&] { return server_events.closed.has_value(); });
  ASSERT_TRUE(server_events.closed);
  EXPECT_EQ(server_events.closed->code, 3u);
  EXPECT_EQ(server_events.closed->reason, "bye");
  // The session's streams are reset with WT_SESSION_GONE.
  EXPECT_EQ(pair.client->resets_sent[*s], wt_session_gone);
}

TEST_F(Sessions, RefusedAndUnknownPaths) {
  open(404, "/elsewhere");
  ASSERT_TRUE(open_error);
  // The error text is the code, a colon and the detail, which here is the status that route
  // returned.
  EXPECT_EQ(open_error->text, "WEBTRANSPORT_REFUSED: 404");
  run_until([&] { return !pair.client->is_open(); });
  EXPECT_FALSE(pair.client->is_open());
  EXPECT_FALSE(server_session);
}

TEST_F(Sessions, DroppingTheClientSessionClosesItsConnection) {
  open();
  ASSERT_TRUE(client);
  // The callback's own copy has gone by now, so this is the last reference and no close() call is
  // made. `pair.client` still refers to the connection, which lets the test read how it was
  // closed.
  client.reset();
  run_until([&] { return server_events.closed.has_value() && !pair.server->is_open(); });
  ASSERT_TRUE(server_events.closed);
  EXPECT_TRUE(pair.client->closed_by_me);
  EXPECT_EQ(pair.client->close_code, h3::no_error);
}

TEST_F(Sessions, ConnectionLossEndsTheSession) {
  open();
  ASSERT_TRUE(client);
  // Closes the QUIC connection beneath the session layer, with no close capsule. The client must
  // therefore report a lost connection, not a closed session.
  pair.server->close(0x42, "gone");
  run_until([&] { return client_events.closed.has_value(); });
  ASSERT_TRUE(client_events.closed);
  EXPECT_EQ(client_events.closed->error.code(), "WEBTRANSPORT_CONNECTION_LOST");
  EXPECT_FALSE(client->is_open());
}

TEST_F(Sessions, ServerWithoutWebTransportSettingsIsUnsupported) {
  ServerOptions so;
  // Extended CONNECT and datagrams are offered but no WebTransport setting is, so the open fails
  // on the last of the three requirements alone.
  so.settings = {{setting::enable_connect_protocol, 1}, {setting::h3_datagram, 1}};
  server = serve(pair.server, so);
  bool finished = false;
  open_session(pair.client, ClientOptions{"h", "/", "", default_settings()}, [&](Result<std::shared_ptr<Session>> r) {
    // Set before the assertions: a failing ASSERT returns from this lambda only, and the wait
    // below depends on the flag.
    finished = true;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "WEBTRANSPORT_UNSUPPORTED");
  });
  run_until([&] { return finished; });
  EXPECT_TRUE(finished);
}

// ---- our client against a raw server ----------------------------------------

struct RawPeer final : quic::ConnectionEvents {
  std::map<StreamId, Bytes> streams;
  std::map<StreamId, bool> fins;
  // The raw 64-bit codes from the wire, unlike Recorder::resets, which holds codes already mapped
  // to the 32-bit application range.
  std::map<StreamId, std::uint64_t> resets, stops;
  std::vector<Bytes> datagrams;
  std::optional<Error> closed;
  void on_handshake_done() override {}
  void on_stream_data(StreamId id, ByteView d, bool fin) override {
    streams[id].insert(streams[id].end(), d.begin(), d.end());
    if (fin) fins[id] = true;
  }
  void on_stream_reset(StreamId id, std::uint64_t e) override { resets[id] = e; }
  void on_stop_sending(StreamId id, std::uint64_t e) override { stops[id] = e; }
  void on_datagram(ByteView p) override { datagrams.emplace_back(p.begin(), p.end()); }
  void on_closed(const Error& why) override { closed = why; }
};

// Puts a hand-driven peer where serve() would be. Nothing answers the client unless the test
// writes the bytes itself, so the test controls each step of the exchange and its order.
struct RawServer : Fixture {
  RawPeer peer;
  // Three states: empty while the open is pending, an error when it failed, a session when it
  // succeeded. So `opened` asks whether it finished, `*opened` whether it worked, and `**opened`
  // is the session pointer.
  std::optional<Result<std::shared_ptr<Session>>> opened;
  Recorder events;

  RawServer() { pair.server->set_events(&peer); }
  // `peer` and `events` are destroyed before ~Fixture runs, so the peer is detached here and the
  // client's closing events are drained while both still exist.
  ~RawServer() override {
    pair.server->set_events(nullptr);
    if (pair.client->is_open()) pair.client->close(0, "");
    settle();
  }

  Bytes good_settings() {
    return cat({v(stream_type::control), encode_settings(default_settings())});
  }
  // The ASSERTs leave only this helper. The calling test goes on after a failure, although it is
  // still marked as failed.
  void send_uni(const Bytes& b, bool fin = false) {
    auto id = pair.server->open_uni_stream();
    ASSERT_TRUE(id);
    ASSERT_TRUE(pair.server->send_stream(*id, b, fin));
  }
  void start_client() {
    open_session(pair.client, ClientOptions{"h.test", "/vospex", "", default_settings()},
                 [&](Result<std::shared_ptr<Session>> r) {
                   // The recorder is attached before the result is stored, so once a test sees
                   // `opened` set, events that came earlier have already been handed over.
                   if (r) (*r)->set_events(&events);
                   opened = std::move(r);
                 });
    settle();
  }
  // Settings from the raw server, then wait for the client's CONNECT on stream 0.
  void to_connect() {
    // The order is fixed by the client: it holds back its CONNECT until the peer's SETTINGS
    // arrive. That request is its first bidirectional stream, hence id 0.
    start_client();
    send_uni(good_settings());
    run_until([&] { return peer.streams.count(0) > 0; });
  }
  Bytes ok_headers() { return frame(frame_type::headers, encode_field_section({{":status", "200"}})); }
};

TEST_F(RawServer, ClientSpeaksTheProtocolOnTheWire) {
  to_connect();
  // The client's control stream: type 0, then SETTINGS with our defaults.
  ASSERT_TRUE(peer.streams.count(2));
  // Client unidirectional streams have ids 4n + 2, so the control, encoder and decoder streams,
  // opened in that order, are 2, 6 and 10.
  EXPECT_EQ(peer.streams[2], cat({v(0x00), encode_settings(default_settings())}));
  EXPECT_EQ(peer.streams[6], v(0x02));   // QPACK encoder
  EXPECT_EQ(peer.streams[10], v(0x03));  // QPACK decoder
  // The CONNECT: one HEADERS frame with the extended CONNECT fields.
  TlvReader r;
  std::optional<Fields> fields;
  r.on_header = [](std::uint64_t t, std::uint64_t) -> Result<TlvReader::Mode> {
    EXPECT_EQ(t, frame_type::headers);
    return TlvReader::Mode::collect;
  };
  r.on_element = [&](std::uint64_t, ByteView p) -> Result<void> {
    auto f = decode_field_section(p);
    // A decoding failure leaves `fields` empty, and the ASSERT after the feed reports it.
    if (f) fields = *f;
    return {};
  };
  ASSERT_TRUE(r.feed(peer.streams[0]));
  ASSERT_TRUE(fields);
  auto get = [&](std::string_view n) {
    for (const auto& f : *fields)
      if (f.name == n) return f.value;
    // A visible placeholder, so a missing field fails its comparison with a clear message and
    // isn't confused with an empty value.
    return std::string("<none>");
  };
  EXPECT_EQ(get(":method"), "CONNECT");
  EXPECT_EQ(get(":protocol"), "webtransport");
  EXPECT_EQ(get(":scheme"), "https");
  EXPECT_EQ(get(":authority"), "h.test");
  EXPECT_EQ(get(":path"), "/vospex");
  EXPECT_FALSE(peer.fins.count(0));  // the CONNECT stream stays open

  // A datagram that arrives before the answer is kept for the session; an
  // interim 1xx answer is skipped; Huffman-coded and unknown frames are taken.
  ASSERT_TRUE(pair.server->send_datagram(cat({v(0), to_bytes("early")})));
  Bytes interim = frame(frame_type::headers, encode_field_section({{":status", "103"}}));
  // A literal with static name reference 25 (0x5f, then 25 - 15) and a Huffman value.
  Bytes huff{0x00, 0x00, 0x5f, 25 - 15};
  auto h200 = huffman_encode("200");
  // The top bit marks a Huffman-coded string and the low seven bits hold its length. The digits 2
  // and 0 have 5-bit codes, so "200" takes 15 bits, padded to 2 bytes, and this byte is 0x82.
  huff.push_back(static_cast<std::uint8_t>(0x80 | h200.size()));
  huff.insert(huff.end(), h200.begin(), h200.end());
  ASSERT_TRUE(pair.server->send_stream(0, cat({frame(0x21, Bytes(5, 1)), interim, frame(frame_type::headers, huff)}), false));
  // Waiting for the datagram as well shows that it was held from before the answer until
  // set_events() was called.
  run_until([&] { return opened.has_value() && !events.datagrams.empty(); });
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error().text : "");
  EXPECT_EQ(events.datagrams, std::vector<std::string>{"early"});

  // A datagram for another session reaches the stray handler.
  ASSERT_TRUE(pair.server->send_datagram(cat({v(1), to_bytes("other")})));
  // A server bidi stream with the signal and session id.
  auto sb = pair.server->open_bidi_stream();
  ASSERT_TRUE(pair.server->send_stream(*sb, cat({v(0x41), v(0), to_bytes("abc")}), true));
  run_until([&] { return !events.strays.empty() && events.fins.count(*sb); });
  // A stray datagram is handed over whole, so the expected text still begins with its id byte.
  EXPECT_EQ(events.strays, std::vector<std::string>{text(cat({v(1), to_bytes("other")}))});
  EXPECT_EQ(events.data[*sb], "abc");

  // The client's streams begin with the signal and session id; its close capsule follows the RFC layout.
  auto session = **opened;
  auto cb = session->open_bidi_stream();
  ASSERT_TRUE(session->send_stream(*cb, as_bytes("q"), true));
  session->close(9, "x");
  run_until([&] { return peer.fins.count(0) && peer.fins.count(*cb); });
  EXPECT_EQ(peer.streams[*cb], cat({v(0x41), v(0), to_bytes("q")}));
  Bytes expect_tail = frame(frame_type::data, encode_close_capsule(9, "x"));
  const Bytes& s0 = peer.streams[0];
  ASSERT_GE(s0.size(), expect_tail.size());
  // Only the end of the stream is compared, because stream 0 begins with the CONNECT's HEADERS
  // frame. The capsule travels inside a DATA frame.
  EXPECT_EQ(Bytes(s0.end() - static_cast<std::ptrdiff_t>(expect_tail.size()), s0.end()), expect_tail);
}

TEST_F(RawServer, MalformedPeerInputClosesWithTheRightCode) {
  struct Case {
    const char* what;
    std::function<void(RawServer&)> act;
    std::uint64_t code;
  };
  // Some of the bytes: 0x3f 0x01 sets a table capacity of 31 + 1 = 32. 0xc0 0x00 inserts an entry
  // with a static name and an empty value, which still needs 32 bytes of table. 0x80 acknowledges
  // a field section on stream 0. 0x40 alone is the first half of a two-byte varint. Session id 2
  // names a unidirectional stream, so it can't be a CONNECT.
  const Case cases[] = {
      {"first control frame is not SETTINGS",
       [](RawServer& t) { t.send_uni(cat({v(0), frame(frame_type::goaway, v(0))})); }, h3::missing_settings},
      {"second SETTINGS",
       [](RawServer& t) { t.send_uni(cat({t.good_settings(), encode_settings({})})); }, h3::frame_unexpected},
      {"DATA on the control stream",
       [](RawServer& t) { t.send_uni(cat({t.good_settings(), frame(frame_type::data, {})})); }, h3::frame_unexpected},
      {"HTTP/2 frame type on the control stream",
       [](RawServer& t) { t.send_uni(cat({t.good_settings(), frame(0x06, {})})); }, h3::frame_unexpected},
      {"SETTINGS cut inside a pair",
       [](RawServer& t) { t.send_uni(cat({v(0), frame(frame_type::settings, {0x08})})); }, h3::frame_error},
      {"SETTINGS repeating an id",
       [](RawServer& t) { t.send_uni(cat({v(0), frame(frame_type::settings, {0x08, 0x01, 0x08, 0x01})})); },
       h3::settings_error},
      {"control stream ends", [](RawServer& t) { t.send_uni(t.good_settings(), true); }, h3::closed_critical_stream},
      {"two control streams",
       [](RawServer& t) {
         // Both streams are well formed on their own; the error is only that a second control
         // stream exists.
         t.send_uni(t.good_settings());
         t.send_uni(t.good_settings());
       },
       h3::stream_creation_error},
      {"push stream", [](RawServer& t) { t.send_uni(v(stream_type::push)); }, h3::id_error},
      {"QPACK insert into a zero table",
       [](RawServer& t) { t.send_uni(cat({v(stream_type::qpack_encoder), {0xc0, 0x00}})); },
       h3::qpack_encoder_stream_error},
      {"QPACK capacity above 0",
       [](RawServer& t) { t.send_uni(cat({v(stream_type::qpack_encoder), {0x3f, 0x01}})); },
       h3::qpack_encoder_stream_error},
      {"QPACK section acknowledgement",
       [](RawServer& t) { t.send_uni(cat({v(stream_type::qpack_decoder), {0x80}})); }, h3::qpack_decoder_stream_error},
      {"empty datagram", [](RawServer& t) { (void)t.pair.server->send_datagram(Bytes{}); }, h3::datagram_error},
      {"truncated quarter stream id",
       [](RawServer& t) { (void)t.pair.server->send_datagram(Bytes{0x40}); }, h3::datagram_error},
      {"WebTransport stream for a non-request session id",
       [](RawServer& t) { t.send_uni(cat({v(stream_type::webtransport), v(2)})); }, h3::id_error},
      {"server bidi stream without the signal",
       [](RawServer& t) {
         // Here the first varint is the HEADERS type and not the 0x41 signal. HTTP/3 itself gives
         // servers no bidirectional streams, so the signal is the only valid beginning.
         auto id = t.pair.server->open_bidi_stream();
         (void)t.pair.server->send_stream(*id, t.ok_headers(), false);
       },
       h3::stream_creation_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    new_pair();
    // Cleared after new_pair(), not before: closing the old pair runs its callbacks, which can
    // still write to `peer` and `opened`. The new pair then needs the peer attached again, as the
    // constructor did so only for the first one.
    peer = RawPeer{};
    opened.reset();
    pair.server->set_events(&peer);
    start_client();
    c.act(*this);
    run_until([&] { return !pair.client->is_open() && opened.has_value(); });
    EXPECT_TRUE(pair.client->closed_by_me);
    EXPECT_EQ(pair.client->close_code, c.code) << h3_code_name(pair.client->close_code);
    ASSERT_TRUE(opened);
    // No case answers the CONNECT, so the session never opened and the failure has to arrive
    // through the open callback, not through on_closed.
    ASSERT_FALSE(*opened);
    EXPECT_EQ(opened->error().code(), "WEBTRANSPORT_PROTOCOL_ERROR");
  }
}

TEST_F(RawServer, MalformedAnswersOnTheConnectStream) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint64_t code;
  };
  // The oversized HEADERS case sends only the type and a length of 1 << 20 (1 MiB) with no
  // payload, so the client must refuse on the announced length without waiting for the bytes. In
  // the dynamic reference, 0x00 0x00 is the section prefix and 0x80 is an indexed field with the
  // static bit clear.
  const Case cases[] = {
      {"DATA before HEADERS", frame(frame_type::data, {}), h3::frame_unexpected},
      {"dynamic table reference", frame(frame_type::headers, {0x00, 0x00, 0x80}), h3::qpack_decompression_failed},
      {"HEADERS too large", cat({v(frame_type::headers), v(1 << 20)}), h3::excessive_load},
      {"PUSH_PROMISE", frame(frame_type::push_promise, {0x00}), h3::id_error},
      {"SETTINGS on a request stream", frame(frame_type::settings, {}), h3::frame_unexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    new_pair();
    peer = RawPeer{};
    opened.reset();
    pair.server->set_events(&peer);
    to_connect();
    ASSERT_TRUE(pair.server->send_stream(0, c.bytes, false));
    run_until([&] { return !pair.client->is_open() && opened.has_value(); });
    EXPECT_EQ(pair.client->close_code, c.code) << h3_code_name(pair.client->close_code);
    ASSERT_TRUE(opened && !*opened);
  }
  // A malformed :status is a stream error: the open fails and the stream is reset.
  new_pair();
  peer = RawPeer{};
  opened.reset();
  pair.server->set_events(&peer);
  to_connect();
  ASSERT_TRUE(pair.server->send_stream(0, frame(frame_type::headers, encode_field_section({{":status", "2x0"}})), false));
  // Unlike the cases above, this one is checked by the reset on stream 0 and not by a connection
  // close code.
  run_until([&] { return opened.has_value() && peer.resets.count(0); });
  ASSERT_TRUE(opened && !*opened);
  EXPECT_EQ(peer.resets[0], h3::message_error);
}

TEST_F(RawServer, CapsulesAndTheEndOfTheConnectStream) {
  to_connect();
  // Unknown capsules are skipped; a close capsule split across DATA frames ends the session.
  Bytes capsules = cat({frame(0x3a, Bytes(10, 0)), encode_close_capsule(0xabcdef01, "over")});
  // The unknown capsule is 1 type byte, 1 length byte and 10 payload bytes, 12 in all. Cutting at
  // 14 therefore falls two bytes into the close capsule, and the client has to carry a partial
  // capsule from one DATA frame to the next.
  Bytes a(capsules.begin(), capsules.begin() + 14), b(capsules.begin() + 14, capsules.end());
  ASSERT_TRUE(pair.server->send_stream(0, cat({ok_headers(), frame(frame_type::data, a), frame(frame_type::data, b)}), false));
  run_until([&] { return events.closed.has_value(); });
  ASSERT_TRUE(events.closed);
  EXPECT_EQ(events.closed->code, 0xabcdef01u);
  EXPECT_EQ(events.closed->reason, "over");
  run_until([&] { return peer.fins.count(0) > 0; });
  EXPECT_TRUE(peer.fins[0]);  // the client ended its side too
}

TEST_F(RawServer, MutatedTranscriptsNeverBreakTheClient) {
  // A valid server transcript, mutated at random: the client ends up open or
  // closed, never crashes nor reads out of bounds (ASan watches).
  const Bytes control = good_settings();
  Bytes answer = cat({ok_headers(), frame(frame_type::data, encode_close_capsule(1, "r"))});
  const Bytes datagram = cat({v(0), to_bytes("d")});
  // The fixed seed lets a failing round be repeated with the same build.
  std::mt19937 rng(1234);
  for (int round = 0; round < 150; ++round) {
    new_pair();
    peer = RawPeer{};
    opened.reset();
    events = Recorder{};
    pair.server->set_events(&peer);
    auto mutate = [&](Bytes b) {
      const int edits = 1 + static_cast<int>(rng() % 3);
      // An erase can empty the buffer, and `rng() % b.size()` would then divide by zero, so
      // emptiness is checked before each edit.
      for (int e = 0; e < edits && !b.empty(); ++e) {
        const std::size_t at = rng() % b.size();
        switch (rng() % 3) {
          case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
          default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        }
      }
      return b;
    };
    start_client();
    // Picks the one message to damage: 0 the control stream, 1 the answer, 2 the datagram. The
    // others stay valid so that the client gets far enough to read the damaged one.
    const int target = static_cast<int>(rng() % 3);
    send_uni(target == 0 ? mutate(control) : control);
    // A damaged control stream may make the client close or never send its CONNECT. In the latter
    // case the wait ends when there is nothing left to run, and the round goes on.
    run_until([&] { return peer.streams.count(0) > 0 || !pair.client->is_open(); });
    if (pair.client->is_open()) {
      (void)pair.server->send_datagram(target == 2 ? mutate(datagram) : datagram);
      (void)pair.server->send_stream(0, target == 1 ? mutate(answer) : answer, rng() % 2 == 0);
    }
    settle();
    SUCCEED();
  }
}

// ---- our server against a raw client ------------------------------------------

TEST_F(Fixture, MutatedClientTranscriptsNeverBreakTheServer) {
  const Bytes control = cat({v(0), encode_settings(default_settings())});
  const Bytes connect = frame(frame_type::headers,
                              encode_field_section({{":method", "CONNECT"}, {":protocol", "webtransport"},
                                                    {":scheme", "https"}, {":authority", "h"}, {":path", "/"}}));
  const Bytes wt_stream = cat({v(0x41), v(0), to_bytes("data")});
  const Bytes datagram = cat({v(0), to_bytes("d")});
  std::mt19937 rng(4321);
  for (int round = 0; round < 150; ++round) {
    new_pair();
    RawPeer peer;
    pair.client->set_events(&peer);
    ServerOptions so;
    std::shared_ptr<Session> session;
    Recorder rec;
    so.on_session = [&](std::shared_ptr<Session> s, const SessionRequest&) {
      session = s;
      s->set_events(&rec);
    };
    auto server = serve(pair.server, so);
    auto mutate = [&](Bytes b) {
      if (b.empty()) return b;
      const std::size_t at = rng() % b.size();
      if (rng() % 2) b[at] = static_cast<std::uint8_t>(rng());
      else b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
      return b;
    };
    // 0 to 2 damage the control, CONNECT or WebTransport stream, 3 the datagram; one message is
    // damaged in each round.
    const int target = static_cast<int>(rng() % 4);
    auto c = pair.client->open_uni_stream();
    (void)pair.client->send_stream(*c, target == 0 ? mutate(control) : control, false);
    // Must be opened before the next bidirectional stream: the first gets id 0, and both the
    // WebTransport stream and the datagram name session 0.
    auto r = pair.client->open_bidi_stream();
    (void)pair.client->send_stream(*r, target == 1 ? mutate(connect) : connect, false);
    auto w = pair.client->open_bidi_stream();
    (void)pair.client->send_stream(*w, target == 2 ? mutate(wt_stream) : wt_stream, rng() % 2 == 0);
    (void)pair.client->send_datagram(target == 3 ? mutate(datagram) : datagram);
    settle();
    session.reset();
    // `peer` lives for this round only, while the connection stays until the next new_pair(), so
    // it must be detached first.
    pair.client->set_events(nullptr);
    settle();
  }
  SUCCEED();
}

TEST_F(Fixture, ServerAnswersMalformedRequestsOnTheirStreamOnly) {
  RawPeer peer;
  pair.client->set_events(&peer);
  std::vector<std::string> paths;
  ServerOptions so;
  so.route = [&](const SessionRequest& r) {
    paths.push_back(r.path);
    return 200;
  };
  auto server = serve(pair.server, so);
  auto control = pair.client->open_uni_stream();
  ASSERT_TRUE(pair.client->send_stream(*control, cat({v(0), encode_settings(default_settings())}), false));
  // An upper-case field name makes the request malformed: H3_MESSAGE_ERROR on that stream.
  auto bad = pair.client->open_bidi_stream();
  Fields f{{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
           {":authority", "h"},     {":path", "/vospex"},          {"Origin", "x"}};
  ASSERT_TRUE(pair.client->send_stream(*bad, frame(frame_type::headers, encode_field_section(f)), false));
  // A plain GET gets 404; a good CONNECT gets 200 and the server's settings come.
  auto get = pair.client->open_bidi_stream();
  ASSERT_TRUE(pair.client->send_stream(
      *get, frame(frame_type::headers, encode_field_section({{":method", "GET"}, {":scheme", "https"},
                                                             {":authority", "h"}, {":path", "/"}})), true));
  auto good = pair.client->open_bidi_stream();
  // The one difference from the rejected request is the case of this last field's name, so the two
  // results can only differ because of it.
  f.back().name = "origin";
  ASSERT_TRUE(pair.client->send_stream(*good, frame(frame_type::headers, encode_field_section(f)), false));
  run_until([&] { return peer.resets.count(*bad) && peer.fins.count(*get) && peer.streams.count(*good); });
  EXPECT_EQ(peer.resets[*bad], h3::message_error);
  // Feeds all bytes of the stream through a reader and keeps the last :status found. A stream
  // without a decodable one gives an empty string, which fails the comparison.
  auto status_of = [&](StreamId id) {
    std::string status;
    TlvReader r;
    r.on_header = [](std::uint64_t, std::uint64_t) -> Result<TlvReader::Mode> { return TlvReader::Mode::collect; };
    r.on_element = [&](std::uint64_t, ByteView p) -> Result<void> {
      auto fields = decode_field_section(p);
      if (fields)
        for (const auto& x : *fields)
          if (x.name == ":status") status = x.value;
      return {};
    };
    (void)r.feed(peer.streams[id]);
    return status;
  };
  EXPECT_EQ(status_of(*get), "404");
  EXPECT_EQ(status_of(*good), "200");
  // Neither the malformed request nor the GET may reach route; it sees just the valid WebTransport
  // CONNECT.
  EXPECT_EQ(paths, std::vector<std::string>{"/vospex"});
  EXPECT_TRUE(pair.server->is_open());
  server->close(h3::no_error, "");
  pair.client->set_events(nullptr);
}

// ---- our server against a raw client: what a peer costs ----------------------

std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  // ASan replaces the allocator, so glibc's own statistics would not reflect these allocations.
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

struct RawClient : Fixture {
  RawPeer peer;
  std::shared_ptr<Server> server;
  std::optional<Error> server_closed;

  // The server is running when the constructor returns, but the client's SETTINGS have not been
  // sent. Tests call settings() themselves, or leave it out to exercise the timeout.
  explicit RawClient(std::chrono::milliseconds settings_timeout = std::chrono::seconds(10)) {
    pair.client->set_events(&peer);
    ServerOptions so;
    so.settings_timeout = settings_timeout;
    so.on_closed = [this](const Error& e) { server_closed = e; };
    server = serve(pair.server, so);
    settle();
  }
  ~RawClient() override {
    // The connection ends while this fixture's members still exist.
    if (pair.client->is_open()) pair.client->close(0, "");
    io.restart();
    io.run();
    pair.client->set_events(nullptr);
  }
  StreamId uni(const Bytes& b, bool fin) {
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // an id can't do.
    auto id = pair.client->open_uni_stream();
    EXPECT_TRUE(id);
    EXPECT_TRUE(pair.client->send_stream(*id, b, fin));
    return *id;
  }
  void settings() { uni(cat({v(stream_type::control), encode_settings(default_settings())}), false); }
};

TEST_F(RawClient, FinishedPeerStreamsAreForgotten) {
  settings();
  settle();
  const Bytes reserved = v(0x21 + 0x1f * 7);  // a reserved stream type: ignored
  auto open_some = [&](int n) {
    for (int i = 0; i < n; ++i) {
      uni(reserved, true);
      // Draining every 1000 streams keeps the queue of pending handlers short, so it doesn't
      // dominate the heap.
      if (i % 1000 == 999) settle();
    }
    settle();
    // The test doubles record something for each stopped stream. Left in place, those records
    // would grow with the stream count and hide what the server itself keeps.
    pair.server->stops_sent.clear();  // the doubles' own records of them
    peer.stops.clear();
  };
  // A warm-up, so containers and allocator reach their working size before the first measurement.
  open_some(20'000);
  const std::size_t after_first = live_heap_bytes();
  open_some(180'000);
  const std::size_t after_all = live_heap_bytes();
  EXPECT_TRUE(server->is_open());
  // 8 MiB over 180,000 streams is about 46 bytes each, so even a small record kept per finished
  // stream fails the test. The unsigned difference in the message is printed only on failure, when
  // after_all is the larger value.
  EXPECT_LT(after_all, after_first + (8u << 20)) << "heap grew " << (after_all - after_first) << " bytes";
}

TEST_F(RawClient, QpackInstructionStreamsCostLinearTime) {
  settings();
  // 4 MiB of Set Dynamic Table Capacity 0 in one piece, then the same as
  // Stream Cancellations on the decoder stream.
  for (auto [type, op] : {std::pair<std::uint64_t, std::uint8_t>{stream_type::qpack_encoder, 0x20},
                          {stream_type::qpack_decoder, 0x41}}) {
    Bytes b = v(type);
    // Each instruction is a single byte, so this makes 4,194,304 of them. 0x20 sets the capacity
    // to 0, which a zero-size table permits, and 0x41 cancels stream 1.
    b.resize(b.size() + (4u << 20), op);
    const auto t0 = std::chrono::steady_clock::now();
    // No fin: the QPACK streams are critical, and ending one would be a connection error in its
    // own right.
    uni(b, false);
    settle();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(server->is_open());
    // Quadratic erasing takes minutes here; linear work takes milliseconds.
    EXPECT_LT(s, 30.0) << "stream type " << type;
  }
}

TEST_F(RawClient, RejectedEarlyStreamReturnsItsBudget) {
  settings();
  // Streams for session 0, which has sent no CONNECT yet: buffered early.
  Bytes head = cat({v(stream_type::webtransport), v(0)});
  auto first = pair.client->open_uni_stream();
  ASSERT_TRUE(first);
  ASSERT_TRUE(pair.client->send_stream(*first, cat({head, Bytes(200 * 1024, 'a')}), false));
  settle();
  // 200 KiB fitted within the budget; these 100 KiB bring the total to 300 KiB, above 256, so the
  // stream is rejected only now, with bytes already buffered.
  ASSERT_TRUE(pair.client->send_stream(*first, Bytes(100 * 1024, 'b'), false));
  settle();
  EXPECT_EQ(pair.server->stops_sent.count(*first), 1u) << "over the 256 KiB budget: rejected";
  // 100 KiB fits only if the first stream's bytes were given back: with its 200 KiB still counted
  // the total would be 300 KiB and this stream would be stopped too.
  const StreamId second = uni(cat({head, Bytes(100 * 1024, 'c')}), false);
  settle();
  EXPECT_EQ(pair.server->stops_sent.count(second), 0u) << "the rejected stream's bytes still counted";
  EXPECT_TRUE(server->is_open());
}

struct RawClientQuickSettings : RawClient {
  // Short enough for the test to wait the timeout out in real time.
  RawClientQuickSettings() : RawClient(std::chrono::milliseconds(200)) {}
};

TEST_F(RawClientQuickSettings, RequestsWaitingForSettingsAreBounded) {
  // CONNECT then reset, many times, and never any SETTINGS.
  const Bytes connect = frame(frame_type::headers,
                              encode_field_section({{":method", "CONNECT"}, {":protocol", "webtransport"},
                                                    {":scheme", "https"}, {":authority", "h.test"},
                                                    {":path", "/vospex"}}));
  for (int i = 0; i < 2000; ++i) {
    auto id = pair.client->open_bidi_stream();
    ASSERT_TRUE(id);
    ASSERT_TRUE(pair.client->send_stream(*id, connect, false));
    // The reset (0x10c is h3::request_cancelled) follows at once, so the server is left with
    // requests that were abandoned while they waited for SETTINGS.
    pair.client->reset_stream(*id, 0x10c);
  }
  // Handles the 2000 requests without waiting for the timer; the run_until() below is what blocks
  // until it fires.
  settle();
  // A connection whose SETTINGS never come is closed.
  run_until([&] { return server_closed.has_value(); });
  ASSERT_TRUE(server_closed);
  EXPECT_EQ(pair.server->close_code, h3::missing_settings);
}

}  // namespace
}  // namespace quorvel::webtransport
