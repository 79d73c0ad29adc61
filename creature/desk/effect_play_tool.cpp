// Plays one effect through the real output thread and reports its stream:
// "open" when it opened, "closed" once it was freed, then exits.
//   effect_play_tool NAME SEED INTENSITY
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "creature/desk/effect_output.hpp"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  using namespace quorvel::desk;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  VoiceMixer mixer;
  EffectOutput out(mixer, {.log = [](std::string_view l) { std::fprintf(stderr, "%.*s\n", int(l.size()), l.data()); },
                           .streaming = [&](bool on) {
                             std::printf(on ? "open\n" : "closed\n");
                             std::fflush(stdout);
                             std::lock_guard<std::mutex> g(mu);
                             if (!on) closed = true;
                             cv.notify_all();
                           }});
  if (!mixer.play(effect_voice(argv[1], static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                               std::atof(argv[3]), 0)))
    return 3;
  out.wake();
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return closed; });
  l.unlock();
  out.close();
  return 0;
}
