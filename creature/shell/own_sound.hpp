#pragma once
// The own-sound marker: a property every sound client of this process tree
// carries (through PULSE_PROP, which libpulse reads when a context is made),
// so the output capture can leave the creature's own voice out.
#include <string>
#include <string_view>

namespace quorvel::shell {

inline constexpr std::string_view kOwnSoundKey = "quorvel.brindlow.own";

struct OwnSoundMark {
  std::string prop;   // the new PULSE_PROP value
  bool replaced = false;  // the inherited value was unusable and was dropped
};

// The PULSE_PROP value for `inherited` (null when unset) and the marker `value`.
OwnSoundMark own_sound_prop(const char* inherited, std::string_view value);

// Draws the marker, sets PULSE_PROP and remembers the marker. Call first in
// main, before any thread exists (setenv is not thread-safe). Returns the log
// line to write once the log is open, or an empty text.
std::string install_own_sound_marker();

// The marker drawn by install_own_sound_marker (empty before).
const std::string& own_sound_marker();

}  // namespace quorvel::shell
