// The store's key files: a sealed master key or keyring file opened with a
// fixed key-encryption key, and the keyring's plain layout.
#include <cstdint>

#include "runtime/store/device_keyring.hpp"
#include "runtime/store/platform_kek.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const store::PlatformKek kek(SecretBytes(ByteView(Bytes(32, 0x33))));
  ByteView bytes(data, size);
  (void)store::parse_device_keyring(bytes);
  auto opened = kek.unprotect(bytes);
  if (opened) (void)store::parse_device_keyring(opened->view());
  return 0;
}
