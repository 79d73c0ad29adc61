// The share store file and what a sender hands it. The first byte picks: the
// snapshot text, the store file content under a fixed key (a sealed blob), or
// a share event record. Whatever reads and passes the checks must write back
// to text that reads as the same value: the store rewrites itself on every
// change, so a lossy round trip would change kept shares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "runtime/share/share_payload.hpp"
#include "runtime/share/share_records.hpp"
#include "runtime/share/share_store.hpp"

using namespace quorvel;

namespace {

[[noreturn]] void lost(const char* what) {
  std::fprintf(stderr, "round trip changed the %s\n", what);
  std::abort();
}

void check_snapshot(const Result<share::ShareStoreSnapshot>& read) {
  if (!read || !share::validate_share_snapshot(*read)) return;
  auto text = write_ordered_json(share::share_snapshot_json(*read));
  if (!text) lost("snapshot (not written)");
  auto again = share::read_share_snapshot(*text);
  if (!again || !(*again == *read)) lost("snapshot");
}

void check_event(std::string_view text) {
  auto event = share::read_share_event(text);
  if (!event) return;
  (void)share::validate_share_payload(*event, false);
  if (!share::validate_share_payload(*event, true)) return;
  auto written = share::write_share_event(*event);
  if (!written) lost("event (not written)");
  auto again = share::read_share_event(*written);
  if (!again || !(*again == *event)) lost("event");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const Bytes key(32, 0x5a);
  switch (data[0] % 3) {
    case 0:
      check_snapshot(share::read_share_snapshot(text));
      break;
    case 1:
      check_snapshot(share::parse_share_store_content(key, ByteView(data + 1, size - 1)));
      break;
    default:
      check_event(text);
  }
  return 0;
}
