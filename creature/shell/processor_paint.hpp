#pragma once
// Whether the view's GL is drawn by the processor, and what follows from it:
// the page paints its body less often, and Mesa's software rasteriser works
// each frame on a few threads instead of fanning it out to every processor.
#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::shell {

// Reads one environment variable; null when unset.
using EnvRead = std::function<const char*(const char*)>;

// Mesa told to rasterise in software, or no GPU render node in `dri` that
// this user may open.
bool gl_on_processor(const EnvRead& env, const std::filesystem::path& dri = "/dev/dri");

// `entry` with "card=processor" added to its query when `processor`.
std::string entry_for_card(std::string entry, bool processor);

// The llvmpipe threads the web processes get when the user chose none.
inline constexpr const char* kProcessorGlThreads = "2";

// On the processor: LP_NUM_THREADS for the web processes, unless already set.
void settle_processor_gl(bool processor);

}  // namespace quorvel::shell
