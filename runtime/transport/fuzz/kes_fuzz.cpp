// Kes frames and their reassembly. The first byte picks the mode:
//   even: the rest is a list of messages (2-byte big-endian length each) fed
//         to one assembler, as a hostile service could send them;
//   odd:  the rest is a payload sealed for a fixed receiver, one message byte
//         flipped when the second byte says so, then reassembled: an
//         untouched frame must open to the payload, a touched one must not
//         open to anything else.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/crypto/crypto.hpp"
#include "runtime/transport/kestrum/pqc_frame.hpp"

using namespace quorvel;
using namespace quorvel::kestrum;

namespace {

const crypto::MlKemKeyPair& receiver() {
  static const crypto::MlKemKeyPair kp = [] {
    Bytes seed(64);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto made = crypto::mlkem_keypair_from_seed(crypto::MlKem::k1024, seed);
    return std::move(*made);
  }();
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const auto& kp = receiver();
  FrameAssembler assembler;
  if ((data[0] & 1) == 0) {
    std::size_t i = 1;
    while (i + 2 <= size) {
      const std::size_t n = (std::size_t{data[i]} << 8) | data[i + 1];
      i += 2;
      const std::size_t take = std::min(n, size - i);
      (void)assembler.receive_part(ByteView(data + i, take), kp.decapsulation_key.view());
      i += take;
    }
    return 0;
  }
  const std::uint8_t flip = data[1];
  ByteView payload(data + 2, size - 2);
  Bytes frame_id(kFrameIdSize, 0x42);
  const std::size_t chunk = 1 + (static_cast<std::size_t>(data[0]) >> 1) * 37;
  auto messages = seal_kestrum_frame(payload, "stream", frame_id, 1, chunk, kp.encapsulation_key);
  if (!messages) return 0;
  std::size_t total = 0;
  for (const auto& m : *messages) total += m.size();
  if (flip != 0 && total > 0) {
    std::size_t at = (static_cast<std::size_t>(flip) * 7919) % total;
    for (auto& m : *messages) {
      if (at < m.size()) {
        m[at] ^= 0x01;
        break;
      }
      at -= m.size();
    }
  }
  std::optional<OpenedFrame> opened;
  for (auto& m : *messages) {
    auto part = assembler.receive_part(ByteView(m), kp.decapsulation_key.view());
    if (!part) break;
    if (*part) opened = std::move(**part);
  }
  if (opened && !std::equal(opened->payload.begin(), opened->payload.end(), payload.begin(), payload.end())) std::abort();
  if (flip == 0 && !opened) std::abort();
  return 0;
}
