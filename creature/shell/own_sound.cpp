#include "creature/shell/own_sound.hpp"

#include <cstdlib>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "platform/audio/pulse.hpp"

namespace quorvel::shell {

namespace {
std::string& marker_slot() {
  static std::string m;
  return m;
}
}  // namespace

OwnSoundMark own_sound_prop(const char* inherited, std::string_view value) {
  std::string mark = std::string(kOwnSoundKey) + "=" + std::string(value);
  OwnSoundMark out;
  std::string old = inherited ? inherited : "";
  bool blank = old.find_first_not_of(" \t\n\r") == std::string::npos;
  if (blank) {
    out.prop = mark;
  } else if (platform::audio::proplist_parses(old)) {
    out.prop = old + " " + mark;
  } else {
    // libpulse would drop the whole variable, marker included.
    out.prop = mark;
    out.replaced = true;
  }
  return out;
}

std::string install_own_sound_marker() {
  std::string value = hex_encode(random_bytes(8));
  auto m = own_sound_prop(std::getenv("PULSE_PROP"), value);
  ::setenv("PULSE_PROP", m.prop.c_str(), 1);
  marker_slot() = value;
  return m.replaced ? "PULSE_PROP herdado invalido, substituido pela marca do som proprio" : "";
}

const std::string& own_sound_marker() { return marker_slot(); }

}  // namespace quorvel::shell
