// Renders one effect voice as raw float32 stereo on stdout, filled in 10 ms
// buffers as the output thread does: voice_tool NAME SEED INTENSITY PAN [FRAMES].
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "creature/desk/voices.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: voice_tool NAME SEED INTENSITY PAN [FRAMES]\n");
    return 2;
  }
  auto v = quorvel::desk::effect_voice(argv[1], static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                                       std::atof(argv[3]), std::atof(argv[4]));
  if (!v) return 3;
  long frames = argc > 5 ? std::atol(argv[5]) : 1L << 30;
  std::vector<float> buf(2 * 480);
  bool more = true;
  while (more && frames > 0) {
    std::fill(buf.begin(), buf.end(), 0.0f);
    more = v->fill(buf);
    std::size_t n = static_cast<std::size_t>(std::min<long>(frames, 480)) * 2;
    if (std::fwrite(buf.data(), sizeof(float), n, stdout) != n) return 1;
    frames -= 480;
  }
  return 0;
}
