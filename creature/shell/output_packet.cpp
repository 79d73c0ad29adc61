#include "creature/shell/output_packet.hpp"

#include <bit>
#include <cmath>

#include "common/core/encoding.hpp"
#include "creature/home/digest.hpp"

namespace quorvel::shell {

static_assert(std::endian::native == std::endian::little, "samples are written as little-endian float32");
static_assert(sizeof(float) == 4);

std::string output_origin(std::string_view endpoint) { return "windows-output:" + home::sha256_hex(endpoint); }

std::string encode_samples(const std::vector<float>& samples) {
  return base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 4));
}

void mix_to_mono(const std::uint8_t* data, std::size_t frames, unsigned channels, unsigned bits,
                 std::size_t align, std::vector<float>& out) {
  const std::size_t step = bits / 8;
  for (std::size_t f = 0; f < frames; f++) {
    const std::uint8_t* frame = data + f * align;
    double sum = 0;
    for (unsigned c = 0; c < channels; c++) {
      const std::uint8_t* at = frame + c * step;
      double v;
      if (bits == 32) {
        float x;
        std::memcpy(&x, at, 4);
        v = x;
      } else {
        std::int16_t x;
        std::memcpy(&x, at, 2);
        v = x * (1.0 / 32768.0);
      }
      sum += v;
    }
    float m = channels ? static_cast<float>(sum / channels) : 0.0f;
    out.push_back(std::isfinite(m) ? m : 0.0f);
  }
}

std::string output_script(const OutputPacket& p, std::uint64_t generation) {
  // Only base64, digits and the hex origin enter the text: it is never built
  // from page input.
  std::string s =
      "Promise.resolve().then(()=>globalThis.brindlow_output && globalThis.brindlow_output('";
  s += p.data;
  s += "',";
  s += std::to_string(p.rate);
  s += ",";
  s += std::to_string(p.sequence);
  s += ",'";
  s += p.origin;
  s += "',";
  s += p.own ? "true" : "false";
  s += ")).catch(()=>{}).then(()=>chrome.webview.postMessage('output:received:";
  s += std::to_string(generation);
  s += ":";
  s += std::to_string(p.sequence);
  s += "'))";
  return s;
}

}  // namespace quorvel::shell
