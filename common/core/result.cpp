/*
 * Matches codes by plain character ranges, which depend on no locale and need no regex engine or
 * allocation.
 */
#include "common/core/result.hpp"

namespace quorvel {

bool is_wire_code(std::string_view code) {
  if (code.size() < 3 || code.size() > 64) return false;
  if (code[0] < 'A' || code[0] > 'Z') return false;
  for (char c : code.substr(1)) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quorvel
