// libFuzzer: the realtime transport's reading of what the service sends over
// an open WebTransport session. Our HTTP/3 server plays the service and sends
// fuzzed bytes, ends, resets and stops on the frame streams the transport
// opened, datagrams, and closes; readers on the transport's side take
// length-prefixed messages the way the kes exchange does, a datagram reader
// takes datagrams, and frame streams are dropped mid-way. At the end every
// reader must have finished once the session is gone.
//
// Input: operations of one opcode byte, then (for sends) one length byte and
// that many bytes. Opcode bits 0-2: the frame stream slot; bits 3-5: the
// action (0 send, 1 send and end, 2 reset, 3 stop sending, 4 datagram, 5 the
// transport drops its stream, 6 the service closes the session, 7 the
// transport closes it).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/webtransport/session.hpp"
#include "platform/webtransport/testing/memory_connection.hpp"
#include "runtime/transport/vospex/transport/webtransport.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::vospex;
namespace wt = quorvel::webtransport;

constexpr std::size_t kSlots = 8;
constexpr std::uint32_t kMessageMax = 1 << 20;

struct Service final : wt::SessionEvents {
  std::shared_ptr<wt::Session> session;
  std::vector<quic::StreamId> streams;  // in the order the transport opened them
  void on_datagram(ByteView) override {}
  void on_incoming_stream(quic::StreamId id, bool bidi) override {
    if (bidi) streams.push_back(id);
  }
  void on_stream_data(quic::StreamId, ByteView, bool) override {}
  void on_closed(const wt::SessionClose&) override {}
};

// Readers still running; each decrements when it returns.
struct Pending {
  int readers = 0;
};

asio::awaitable<void> read_messages(std::shared_ptr<FrameStream> stream, std::shared_ptr<Pending> pending) {
  for (;;) {
    auto head = co_await stream->read(4);
    if (!head || head->size() != 4) break;
    const Bytes& h = *head;
    const std::uint32_t len = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
    if (len == 0 || len > kMessageMax) break;
    auto body = co_await stream->read(len);
    if (!body || body->size() != len) break;
  }
  --pending->readers;
}

asio::awaitable<void> read_datagrams(std::shared_ptr<WebTransportTransport> t, std::shared_ptr<Pending> pending) {
  for (;;) {
    auto d = co_await t->next_datagram();
    if (!d) break;
  }
  --pending->readers;
}

void drive(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto pair = wt::testing::make_memory_pair(io.get_executor());
  Service service;
  wt::ServerOptions so;
  so.on_session = [&](std::shared_ptr<wt::Session> s, const wt::SessionRequest&) {
    service.session = s;
    s->set_events(&service);
  };
  auto server = wt::serve(pair.server, so);
  std::shared_ptr<wt::Session> client;
  wt::open_session(pair.client, wt::ClientOptions{"stream.quorvel.test", "/", "", wt::default_settings()},
                   [&](Result<std::shared_ptr<wt::Session>> r) {
                     if (r) client = *r;
                   });
  io.poll();
  if (!client || !service.session) std::abort();  // the in-memory handshake cannot fail
  auto transport = WebTransportTransport::adopt(client);
  client.reset();
  auto pending = std::make_shared<Pending>();
  ++pending->readers;
  asio::co_spawn(io, read_datagrams(transport, pending), asio::detached);

  std::array<std::shared_ptr<FrameStream>, kSlots> streams;
  std::array<int, kSlots> served{};  // index into service.streams, -1 when none
  served.fill(-1);
  auto open_slot = [&](std::size_t slot) {
    asio::co_spawn(
        io,
        [&, slot]() -> asio::awaitable<void> {
          auto s = co_await transport->open_frame_stream();
          if (!s) co_return;
          // One byte, so the service sees the stream.
          const std::uint8_t hello = 0x01;
          if (!co_await (*s)->write(ByteView(&hello, 1))) co_return;
          streams[slot] = *s;
          ++pending->readers;
          asio::co_spawn(io, read_messages(*s, pending), asio::detached);
        },
        asio::detached);
    io.restart();
    io.poll();
    if (streams[slot] && service.streams.size() > 0) served[slot] = static_cast<int>(service.streams.size()) - 1;
  };

  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t op = data[at++];
    const std::size_t slot = op & 0x07;
    const int action = (op >> 3) & 0x07;
    std::size_t n = 0;
    if ((action <= 1 || action == 4) && at < size) {
      const std::size_t want = data[at++];
      n = std::min(want, size - at);
    }
    ByteView bytes(data + at, n);
    at += n;
    auto& s = service.session;
    if (action <= 3 && !streams[slot]) open_slot(slot);
    const bool has = served[slot] >= 0;
    const quic::StreamId id = has ? service.streams[static_cast<std::size_t>(served[slot])] : 0;
    switch (action) {
      case 0: if (s && has) (void)s->send_stream(id, bytes, false); break;
      case 1: if (s && has) (void)s->send_stream(id, bytes, true); break;
      case 2: if (s && has) s->reset_stream(id, 0x10); break;
      case 3: if (s && has) s->stop_sending(id, 0x10); break;
      case 4: if (s) (void)s->send_datagram(bytes); break;
      case 5: streams[slot].reset(); served[slot] = -1; break;
      case 6: if (s) s->close(0, ""); break;
      default: transport->close_session(); break;
    }
    io.restart();
    io.poll();
  }
  // Once the session is gone nothing may still wait.
  streams = {};
  transport->close_session();
  io.restart();
  io.poll();
  if (pending->readers != 0) {
    std::fprintf(stderr, "%d readers still wait after the session closed\n", pending->readers);
    std::abort();
  }
  // The connection goes first: the session would otherwise wait out its
  // last bytes' acknowledgement on a real timer.
  if (pair.client->is_open()) pair.client->close(0, "");
  transport.reset();
  service.session.reset();
  io.restart();
  io.run();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drive(data, size);
  return 0;
}
