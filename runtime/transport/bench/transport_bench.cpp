// Speed of the kes frame format against raw AES-256-GCM over the same bytes, and
// of reading a full answer body. Build it in a Release tree for real figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/transport/kestrum/pqc_frame.hpp"
#include "runtime/transport/vospex/delivery/queue.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

// Sorts the timings and takes the middle one, so a few slow runs do not shift the figure. With an
// even count it is the upper of the two middle values: for 30 runs, the 16th smallest.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  Bytes payload = random_bytes(1 << 20);
  // The fixed seed gives the same key pair in every run of the program, while the payload is
  // random each time.
  auto kp = crypto::mlkem_keypair_from_seed(crypto::MlKem::k1024, Bytes(64, 1));
  Bytes frame_id(16, 9);
  // Collects a size from each measured step and is printed at the end, so the compiler cannot drop
  // the work as unused.
  std::size_t sink = 0;

  double kes = median_ms(runs, [&] {
    auto msgs = kestrum::seal_kestrum_frame(payload, "stream", frame_id, 1, 32768, kp->encapsulation_key);
    // The frame id is the same in every run, so each run starts with a new assembler that holds
    // nothing from the one before.
    kestrum::FrameAssembler a;
    for (auto& m : *msgs) {
      auto got = a.receive_part(std::move(m), kp->decapsulation_key.view());
      // A part can be accepted without completing the frame, so both the result and the value
      // inside it are tested before the payload is read.
      if (got.ok() && *got) sink += (*got)->payload.size();
    }
  });
  // One encapsulation and decapsulation alone, to show how much of the kes time is the key
  // exchange.
  double kem = median_ms(runs, [&] {
    auto enc = crypto::mlkem_encapsulate(crypto::MlKem::k1024, kp->encapsulation_key);
    auto dec = crypto::mlkem_decapsulate(crypto::MlKem::k1024, kp->decapsulation_key.view(), enc->ciphertext);
    sink += dec->size();
  });
  Bytes key = random_bytes(32), nonce = random_bytes(12);
  double gcm = median_ms(runs, [&] {
    auto sealed = crypto::aes256gcm_seal(key, nonce, {}, payload);
    auto opened = crypto::aes256gcm_open(key, nonce, {}, *sealed);
    sink += opened->size();
  });
  // Splits the 1 MiB into 32 pieces, each sealed and opened separately, so the cost of many small
  // calls can be told apart from that of the frame format.
  double gcm_chunked = median_ms(runs, [&] {
    for (std::size_t off = 0; off < payload.size(); off += 32768) {
      ByteView part = ByteView(payload).subspan(off, 32768);
      auto sealed = crypto::aes256gcm_seal(key, nonce, {}, part);
      auto opened = crypto::aes256gcm_open(key, nonce, {}, *sealed);
      sink += opened->size();
    }
  });

  // 256 frames filling 1 MiB: 255 pending.action notices and the answer.
  std::string body = "[";
  // 4096 bytes per frame less 120 for the JSON around the filler, which leaves 3976. A notice
  // needs 80 bytes of wrapping, so the body ends a little under 1 MiB.
  const std::size_t each = (1 << 20) / 256 - 120;
  for (int i = 0; i < 255; ++i)
    body += R"({"type":"pending.action","id":"intent_1","ts":1,"reason":"queued","details":")" + std::string(each, 'd') + "\"},";
  body += R"({"type":"intent.response","id":"intent_1","ts":1,"ok":true,"data":")" + std::string(each, 'd') + "\"}]";
  double decode = median_ms(runs, [&] {
    auto frames = vospex::decode_server_frames(body);
    sink += frames.ok() ? frames->size() : 0;
  });

  std::printf("kes seal+open 1 MiB:            %8.3f ms\n", kes);
  std::printf("AES-256-GCM seal+open 1 MiB:    %8.3f ms  (kes/raw %.2fx)\n", gcm, kes / gcm);
  std::printf("AES-256-GCM in 32 KiB chunks:   %8.3f ms  (kes/raw %.2fx)\n", gcm_chunked, kes / gcm_chunked);
  std::printf("of which ML-KEM-1024 enc+dec:    %8.3f ms\n", kem);
  std::printf("decode 1 MiB body, 256 frames:  %8.3f ms  (%zu bytes)\n", decode, body.size());
  // The number itself means nothing; printing it is what makes the sum count as used.
  std::printf("(%zu)\n", sink % 7);
  return 0;
}
