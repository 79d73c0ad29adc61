// The command registry loader on any document: a registry or its load error,
// never a crash.
#include <cstdint>
#include <string_view>

#include "runtime/intents/command_registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto registry = quorvel::intents::load_command_registry(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)registry.load_error();
  return 0;
}
