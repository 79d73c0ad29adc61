// libFuzzer: our HTTP/3 server, and then our client, driven through a whole
// connection by a peer writing fuzzed bytes: control streams with SETTINGS,
// QPACK instruction streams, request streams with HEADERS and capsules,
// WebTransport streams, resets, stops and datagrams.
//
// Input: a sequence of operations, each one byte of opcode then (for sends) a
// one-byte length and that many bytes. Opcode bits: 0-2 stream slot, 3-4
// action (send, send+fin, reset, stop), 5 datagram instead, 6 bidirectional,
// 7 flip the role (the fuzzed peer talks to our client instead).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "platform/webtransport/session.hpp"
#include "platform/webtransport/testing/memory_connection.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::webtransport;

struct Quiet final : quic::ConnectionEvents {
  void on_handshake_done() override {}
  void on_stream_data(quic::StreamId, ByteView, bool) override {}
  void on_stream_reset(quic::StreamId, std::uint64_t) override {}
  void on_stop_sending(quic::StreamId, std::uint64_t) override {}
  void on_datagram(ByteView) override {}
  void on_closed(const Error&) override {}
};

struct Events final : SessionEvents {
  void on_datagram(ByteView) override {}
  void on_incoming_stream(StreamId, bool) override {}
  void on_stream_data(StreamId, ByteView, bool) override {}
  void on_closed(const SessionClose&) override {}
};

void drive(const std::uint8_t* data, std::size_t size, bool fuzz_client) {
  boost::asio::io_context io;
  auto pair = testing::make_memory_pair(io.get_executor());
  Quiet raw;
  Events events;
  std::shared_ptr<Server> server;
  std::shared_ptr<Session> session;
  // Our side under test; the fuzzed peer writes raw bytes on the other end.
  std::shared_ptr<testing::MemoryConnection> peer = fuzz_client ? pair.server : pair.client;
  if (fuzz_client) {
    open_session(pair.client, ClientOptions{"h.test", "/vospex", "", default_settings()},
                 [&](Result<std::shared_ptr<Session>> r) {
                   if (r) {
                     session = *r;
                     session->set_events(&events);
                   }
                 });
  } else {
    ServerOptions so;
    so.settings_timeout = std::chrono::milliseconds(50);
    so.on_session = [&](std::shared_ptr<Session> s, const SessionRequest&) {
      session = s;
      s->set_events(&events);
    };
    server = serve(pair.server, so);
  }
  peer->set_events(&raw);
  io.poll();
  std::map<int, quic::StreamId> slots;
  std::size_t at = 0;
  while (at < size && peer->is_open()) {
    const std::uint8_t op = data[at++];
    const bool datagram = op & 0x20;
    const bool bidi = op & 0x40;
    const int slot = (op & 0x07) | (bidi ? 8 : 0);
    const int action = (op >> 3) & 0x03;
    std::size_t n = 0;
    if (at < size && (datagram || action < 2)) {
      const std::size_t want = data[at++];
      n = std::min(want, size - at);
    }
    ByteView bytes(data + at, n);
    at += n;
    if (datagram) {
      (void)peer->send_datagram(bytes);
    } else {
      auto it = slots.find(slot);
      if (it == slots.end()) {
        auto id = bidi ? peer->open_bidi_stream() : peer->open_uni_stream();
        if (!id) break;
        it = slots.emplace(slot, *id).first;
      }
      switch (action) {
        case 0: (void)peer->send_stream(it->second, bytes, false); break;
        case 1: (void)peer->send_stream(it->second, bytes, true); slots.erase(it); break;
        case 2: peer->reset_stream(it->second, 0x10c); slots.erase(it); break;
        default: peer->stop_sending(it->second, 0x10c); break;
      }
    }
    io.poll();
  }
  if (session) session->close(0, "");
  if (pair.client->is_open()) pair.client->close(0, "");
  io.restart();
  io.run();
  peer->set_events(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  drive(data + 1, size - 1, data[0] & 0x80);
  return 0;
}
