#pragma once
// A share host for the tests: a temporary folder, the runtime's key protector
// with a fixed key, and builders of valid events.
#include <string>

#include "common/core/encoding.hpp"
#include "runtime/share/share_ingress.hpp"
#include "runtime/store/platform_kek.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::share::testing {

namespace fs = std::filesystem;
using store::testing::TempDir;

struct ShareHost {
  TempDir dir;
  std::shared_ptr<store::PlatformKek> kek = store::testing::fixed_kek(0x37);
  ShareStoreLocation location() const {
    return ShareStoreLocation{dir.path / "shares" / "share.store", dir.path / "shares" / "share.key", kek, files};
  }
  fs::path store_file() const { return location().store_file; }
  fs::path key_file() const { return location().key_file; }
  fs::path spool(std::string_view handle) const { return dir.path / "shares" / kShareSpoolFolder / handle; }
  FileOps* files = nullptr;
};

inline std::string handle_of(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "rt_%032x", n);
  return buf;
}

inline QuorvelShareEvent text_event(std::string id, std::string text = "shared text") {
  QuorvelShareEvent e;
  e.id = std::move(id);
  e.received_at = 1'700'000'000'000;
  QuorvelShareItem item;
  item.text = std::move(text);
  e.items.push_back(std::move(item));
  return e;
}

inline QuorvelShareEvent spool_event(std::string id, int handle) {
  QuorvelShareEvent e = text_event(std::move(id));
  QuorvelShareItem file;
  file.kind = ShareItemKind::file;
  file.storage = ShareItemStorage::private_spool;
  file.uri_handle = handle_of(handle);
  file.display_name = "photo.jpg";
  file.size_bytes = 1234;
  e.items.push_back(std::move(file));
  return e;
}

inline QuarantinedShareEvent quarantined(std::string id) {
  QuarantinedShareEvent q;
  q.event = text_event(std::move(id));
  q.event.items[0].storage = ShareItemStorage::persisted_uri;
  q.event.items[0].uri_handle = "content://media/1";
  q.event.items[0].text.reset();
  q.error_code = "SHARE_LEGACY_URI_LOST";
  q.first_quarantined_at = 10;
  q.last_attempt_at = 11;
  q.attempts = 1;
  return q;
}

}  // namespace quorvel::share::testing
