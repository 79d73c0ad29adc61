#pragma once
#include <string_view>

namespace quorvel::shell {

// The creature window's icon (PNG), carried in the program.
std::string_view window_icon_png();

}  // namespace quorvel::shell
