/*
 * The assembler's .incbin copies the file named by QUORVEL_BRINDLOW_ICON into .rodata between two
 * labels, and window_icon_png() views the bytes between them without a copy, so the view stays
 * valid for the whole run.
 */
#include "creature/shell/window_icon.hpp"

extern "C" const unsigned char quorvel_brindlow_icon_begin[];
extern "C" const unsigned char quorvel_brindlow_icon_end[];

__asm__(".section .rodata\n"
        ".global quorvel_brindlow_icon_begin\n"
        "quorvel_brindlow_icon_begin:\n"
        ".incbin \"" QUORVEL_BRINDLOW_ICON "\"\n"
        ".global quorvel_brindlow_icon_end\n"
        "quorvel_brindlow_icon_end:\n"
        ".previous\n");

namespace quorvel::shell {

std::string_view window_icon_png() {
  return {reinterpret_cast<const char*>(quorvel_brindlow_icon_begin),
          static_cast<std::size_t>(quorvel_brindlow_icon_end - quorvel_brindlow_icon_begin)};
}

}  // namespace quorvel::shell
