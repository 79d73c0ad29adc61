// Speed of the nest's wire (not a test): rows for tools/bench/run.sh.
//   seal + open of a 96 KiB part envelope through the sealed stream against raw
//   ChaCha20-Poly1305 and AES-256-GCM of the same bytes; the whole part path
//   (encode, seal, loopback websocket, open, decode); one 4 MiB member core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "creature/nest/envelope.hpp"
#include "creature/nest/handshake.hpp"
#include "creature/nest/link.hpp"

using namespace quorvel;
using namespace quorvel::nest;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Steady = std::chrono::steady_clock;

namespace {

std::size_t g_sink = 0;

// Each run times every function once, in turn, so all see the same machine
// (a loaded one drifts between back-to-back series); the median of each.
std::vector<double> medians_ms(int runs, const std::vector<std::function<void()>>& fs) {
  std::vector<std::vector<double>> t(fs.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < fs.size(); ++k) {
      auto a = Steady::now();
      fs[k]();
      t[k].push_back(std::chrono::duration<double, std::milli>(Steady::now() - a).count());
    }
  }
  std::vector<double> out;
  for (auto& v : t) {
    std::sort(v.begin(), v.end());
    out.push_back(v[v.size() / 2]);
  }
  return out;
}

void row(const char* what, double ours, double reference, double goal) {
  const double ratio = ours / reference;
  std::printf("ROW|%s|%.3f ms|%.3f ms|%.2fx|<=%.1fx|%s\n", what, ours, reference, ratio, goal,
              ratio <= goal ? "yes" : "NO");
}

// Raw AEAD of the same bytes under a fresh nonce each time, as the stream does.
std::function<void()> raw_aead(const Bytes& key, const std::string& text, bool aes) {
  return [&key, &text, aes, n = std::uint64_t{0}]() mutable {
    Bytes nonce(12, 0);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    ++n;
    auto pt = as_bytes(text);
    auto sealed = aes ? crypto::aes256gcm_seal(key, nonce, {}, pt) : crypto::chacha20poly1305_seal(key, nonce, {}, pt);
    auto back = aes ? crypto::aes256gcm_open(key, nonce, {}, *sealed) : crypto::chacha20poly1305_open(key, nonce, {}, *sealed);
    g_sink += back->size();
  };
}

}  // namespace

int main() {
  // As every link does: the allocator keeps large messages resident.
  hold_message_memory();
  auto key = random_secret(32);
  Bytes raw_key(key.view().begin(), key.view().end());
  const std::string data(kPartMax, 'Q');
  const std::string part = *encode("part", "", Json{{"data", data}});
  const int runs = 300;

  SealedStream send_part(key), receive_part(key);
  auto times = medians_ms(runs, {[&] {
                                   auto sealed = send_part.seal(as_bytes(part));
                                   auto back = receive_part.open(*sealed);
                                   g_sink += back->size();
                                 },
                                 raw_aead(raw_key, part, false), raw_aead(raw_key, part, true)});
  const double ours = times[0], chacha = times[1], aes = times[2];
  row("nest part envelope (96 KiB) seal+open vs raw ChaCha20-Poly1305", ours, chacha, 1.2);
  std::printf("NOTE|the same bytes with AES-256-GCM: %.3f ms\n", aes);
  const Json part_body{{"data", data}};
  auto stages = medians_ms(runs, {[&] { g_sink += encode("part", "", part_body)->size(); },
                                  [&] { g_sink += decode(part)->kind.size(); },
                                  [&] { g_sink += write_ordered_json(part_body)->size(); },
                                  [&] { g_sink += parse_json(part)->size(); }});
  std::printf("NOTE|part encode %.3f ms, decode %.3f ms (JSON writer %.3f ms, strict reader %.3f ms)\n", stages[0],
              stages[1], stages[2], stages[3]);

  // The whole part path over a loopback websocket, one way.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  // Rounds of parts, each answered once all are read, alternating with the
  // raw cipher over as many parts.
  const int parts = 40, rounds = 9;
  std::thread server([&] {
    beast::websocket::stream<beast::tcp_stream> ws(acceptor.accept());
    set_message_options(ws);
    ws.accept();
    SealedStream receive(key);
    beast::flat_buffer buf;
    for (int i = 0; i < parts * (rounds + 1); ++i) {
      buf.clear();
      ws.read(buf);
      auto d = buf.cdata();
      auto opened = receive.open(ByteView(static_cast<const std::uint8_t*>(d.data()), d.size()));
      auto env = decode(as_text(*opened));
      g_sink += valid_part_data(env->body["data"].get_ref<const std::string&>());
      if ((i + 1) % parts == 0) ws.write(asio::buffer(std::string("done")));
    }
  });
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(acceptor.local_endpoint());
  set_message_options(ws);
  ws.handshake("127.0.0.1", "/nest");
  SealedStream send(key);
  beast::flat_buffer done;
  const auto send_round = [&] {
    for (int i = 0; i < parts; ++i) {
      auto text = encode("part", "", Json{{"data", data}});
      auto sealed = send.seal(as_bytes(*text));
      ws.write(asio::buffer(sealed->data(), sealed->size()));
    }
    done.clear();
    ws.read(done);
  };
  send_round();  // the connection's first round warms its buffers
  const auto raw_part = raw_aead(raw_key, part, false);
  auto path_times = medians_ms(rounds, {send_round, [&] {
                                          for (int i = 0; i < parts; ++i) raw_part();
                                        }});
  server.join();
  const double path = path_times[0] / parts, path_raw = path_times[1] / parts;
  row("nest whole part path (encode, seal, loopback websocket, open, decode, check) vs raw ChaCha20-Poly1305",
      path, path_raw, 10.0);

  // One 4 MiB member core: encode, seal, open, decode.
  const std::string big(kSealedEnvelopeMax - 400 - 2 * 128, 'x');
  const std::string pair = R"({"fingerprint":")" + std::string(128, 'a') + R"(","units_sha512":")" +
                           std::string(128, 'b') + R"(","wu":{"source":")" + big + R"("},"ji":{}})";
  SealedStream wsend(key), wreceive(key);
  const std::string wu_text = *encode_text("wu", "", pair);
  auto wu_times = medians_ms(15, {[&] {
                                  auto text = encode_text("wu", "", pair);
                                  auto sealed = wsend.seal(as_bytes(*text));
                                  auto opened = wreceive.open(*sealed);
                                  auto env = decode(as_text(*opened));
                                  g_sink += env->kind.size();
                                },
                                raw_aead(raw_key, wu_text, false)});
  const double wu = wu_times[0], wu_raw = wu_times[1];
  row("nest 4 MiB wu encode+seal+open+decode vs raw ChaCha20-Poly1305", wu, wu_raw, 10.0);
  std::fprintf(stderr, "(%zu)\n", g_sink % 7);
  return 0;
}
