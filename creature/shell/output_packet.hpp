#pragma once
// What the output capture hands to the page: 50 ms of mono float samples.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

struct OutputPacket {
  std::string data;  // base64 (standard, padded) of little-endian float32 samples
  std::uint32_t rate = 0;
  std::uint64_t sequence = 0;
  std::string origin;  // "windows-output:" + hex SHA-256 of the endpoint's name
  bool own = false;    // the creature's own sound may be in it
};

// "windows-output:" + lower-case hex SHA-256 of the endpoint identity.
std::string output_origin(std::string_view endpoint);

// Base64 of the samples as little-endian float32.
std::string encode_samples(const std::vector<float>& samples);

// The mean over channels of each frame, NaN and infinities as 0, appended to
// `out`. Samples are float32 (bits 32) or signed 16-bit (bits 16), interleaved,
// at block alignment `align` bytes per frame.
void mix_to_mono(const std::uint8_t* data, std::size_t frames, unsigned channels, unsigned bits,
                 std::size_t align, std::vector<float>& out);

// The page script that hands a packet to the ear and then acknowledges it.
std::string output_script(const OutputPacket& p, std::uint64_t generation);

}  // namespace quorvel::shell
