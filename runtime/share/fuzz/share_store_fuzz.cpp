// The share store file and its records. The first byte picks: the snapshot
// text, the store file content under a fixed key (a sealed blob), or a share
// event record.
#include <cstdint>
#include <string_view>

#include "runtime/share/share_records.hpp"
#include "runtime/share/share_store.hpp"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const Bytes key(32, 0x5a);
  switch (data[0] % 3) {
    case 0:
      (void)share::read_share_snapshot(text);
      break;
    case 1:
      (void)share::parse_share_store_content(key, ByteView(data + 1, size - 1));
      break;
    default:
      (void)share::read_share_event(text);
  }
  return 0;
}
