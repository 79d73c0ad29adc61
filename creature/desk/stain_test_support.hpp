#pragma once
// Doubles shared by the stain tests.
#include <cstdio>
#include <string>

#include "creature/desk/stain_field.hpp"

namespace quorvel::desk::testing {

// An in-memory stains.json that can be told to fail.
class MemoryStainStore final : public StainStore {
 public:
  std::string bytes;
  bool fail_read = false, fail_write = false;
  int writes = 0;
  Result<std::string> stains() override {
    if (fail_read) return Error("disk gone");
    return bytes;
  }
  Result<void> keep_stains(std::string_view b) override {
    if (fail_write) return Error("disk full");
    bytes = std::string(b);
    ++writes;
    return {};
  }
};

inline std::string hex_id(unsigned n, std::size_t len = 32) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  std::string s(len, 'a');
  s.replace(len - 16, 16, buf);
  return s;
}
inline std::string being(unsigned n) { return hex_id(n, 128); }

}  // namespace quorvel::desk::testing
