/*
 * Decides whether GL is drawn on the processor, and turns that answer into a query parameter for
 * the page and a thread count in this process's environment. Child processes copy the environment
 * when they start, so the thread count has to be settled before them.
 */
#include "creature/shell/processor_paint.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace quorvel::shell {

namespace {

// Only the exact texts "0" and "false" switch a variable off; "FALSE" or "no" count as set.
bool set(const EnvRead& env, const char* name) {
  const char* v = env(name);
  return v && *v && std::string_view(v) != "0" && std::string_view(v) != "false";
}

}  // namespace

bool gl_on_processor(const EnvRead& env, const std::filesystem::path& dri) {
  if (set(env, "LIBGL_ALWAYS_SOFTWARE")) return true;
  if (const char* g = env("GALLIUM_DRIVER"); g && (std::string_view(g) == "llvmpipe" || std::string_view(g) == "softpipe")) {
    return true;
  }
  std::error_code ec;
  // With `ec` given, a missing or unreadable folder yields an empty range instead of throwing, and
  // the answer is then true.
  for (const auto& e : std::filesystem::directory_iterator(dri, ec)) {
    if (e.path().filename().string().starts_with("renderD") && ::access(e.path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

std::string entry_for_card(std::string entry, bool processor) {
  if (!processor) return entry;
  // An entry that already has a query gets '&', so its parameters stay intact.
  entry += entry.find('?') == std::string::npos ? '?' : '&';
  return entry + "card=processor";
}

void settle_processor_gl(bool processor) {
  // A small window's frame spread over every processor costs more in hand-offs than it saves.
  if (processor) ::setenv("LP_NUM_THREADS", kProcessorGlThreads, 0);
}

}  // namespace quorvel::shell
