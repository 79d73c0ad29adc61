// Plays effects through the real output thread and reports its stream:
// "open" when it opened, "closed" once it was freed.
//   effect_play_tool NAME SEED INTENSITY   one effect, exits once it is freed
//   effect_play_tool --lines               "NAME SEED INTENSITY" lines from stdin,
//                                          log lines as "log ..."; exits at EOF
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "creature/desk/effect_output.hpp"

int main(int argc, char** argv) {
  const bool lines = argc == 2 && std::string(argv[1]) == "--lines";
  if (!lines && argc < 4) return 2;
  using namespace quorvel::desk;
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  VoiceMixer mixer;
  EffectOutput out(mixer, {.log =
                               [&](std::string_view l) {
                                 std::lock_guard<std::mutex> g(mu);
                                 std::fprintf(lines ? stdout : stderr, "%s%.*s\n", lines ? "log " : "", int(l.size()),
                                              l.data());
                                 std::fflush(stdout);
                               },
                           .streaming = [&](bool on) {
                             std::lock_guard<std::mutex> g(mu);
                             std::printf(on ? "open\n" : "closed\n");
                             std::fflush(stdout);
                             if (!on) closed = true;
                             cv.notify_all();
                           }});
  auto play = [&](const std::string& name, const char* seed, const char* intensity) {
    return mixer.play(
        effect_voice(name, static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 0)), std::atof(intensity), 0));
  };
  if (lines) {
    for (std::string line; std::getline(std::cin, line);) {
      std::istringstream in(line);
      std::string name, seed, intensity;
      if (!(in >> name >> seed >> intensity) || !play(name, seed.c_str(), intensity.c_str())) return 3;
      out.wake();
    }
    out.close();
    return 0;
  }
  if (!play(argv[1], argv[2], argv[3])) return 3;
  out.wake();
  std::unique_lock<std::mutex> l(mu);
  cv.wait(l, [&] { return closed; });
  l.unlock();
  out.close();
  return 0;
}
