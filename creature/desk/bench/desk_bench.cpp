// The desk's costs against their periods: twelve voices mixed against real
// time, and one look (capture, grid and sight) against the 1 s glance period
// when a display is there. Prints ROW lines for tools/bench/run.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "creature/desk/sight.hpp"
#include "creature/desk/voices.hpp"
#include "platform/screen/camera.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

int main() {
  // 10 s of sound, 12 long voices at once, in the output thread's 10 ms buffers.
  desk::VoiceMixer mixer;
  auto vacuum = std::make_shared<desk::VacuumVoice>(3);
  vacuum->set(0.7, 0.4, 0.2);
  mixer.play(vacuum);
  std::vector<float> buffer(2 * 480);
  double mixing = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::uint32_t i = 0; i < 11; ++i) mixer.play(desk::effect_voice("sizzle", i + 11 * round, 1, 0));
    auto t = Clock::now();
    for (int b = 0; b < 400; ++b) mixer.mix(buffer);  // 4 s, inside the sizzles' length
    mixing += seconds_since(t);
  }
  double ratio = mixing / 12.0;
  std::printf("ROW|12 voices mixed vs real time|%.4f s|12 s|%.4f|<=0.02|%s\n", mixing, ratio,
              ratio <= 0.02 ? "yes" : "NO");

  if (!std::getenv("DISPLAY")) {
    std::printf("NOTE|no display: the look is not measured\n");
    return 0;
  }
  auto cam = platform::Camera::open();
  if (!cam.ok()) {
    std::printf("NOTE|no screen: %s\n", cam.error().text.c_str());
    return 0;
  }
  desk::Eye eye;
  double best = 1e9;
  for (int i = 0; i < 20; ++i) {
    auto t = Clock::now();
    auto shot = (*cam)->capture(0, 0, 1920, 1080);
    if (!shot.ok()) break;
    auto seen = eye.look({}, {shot->pixels, shot->width, shot->height, shot->stride, {800, 400, 1100, 700}});
    (void)seen;
    best = std::min(best, seconds_since(t));
  }
  std::printf("ROW|one look (capture 1920x1080, grid, sight) vs the glance period|%.4f s|1 s|%.4f|<=0.01|%s\n", best,
              best, best <= 0.01 ? "yes" : "NO");
  return 0;
}
