// libFuzzer: the database index (head.json / previous.json) and its packs.
// The first byte picks what the rest is:
//   even: index text. A decoded index must pass validation, encode to a text
//         that decodes to the same index, and encode the same way again.
//   odd:  head.json of a folder beside one fixed pack; reading the folder
//         must refuse or answer records whose values match their hashes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "creature/home/database_pack.hpp"
#include "creature/home/digest.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::home;

bool same(const PartIndex& a, const PartIndex& b) {
  if (a.records.size() != b.records.size() || a.locations != b.locations) return false;
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const PartRecord &x = a.records[i], &y = b.records[i];
    if (x.key != y.key || x.bytes != y.bytes || x.hash != y.hash || x.parts != y.parts) return false;
  }
  return true;
}

void put_file(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) std::abort();
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// A folder with one pack of two parts ("hello " and "world"), named by its hash.
struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/database-pack-fuzz-XXXXXX";
    path = ::mkdtemp(tmpl);
    const std::string pack = "hello world";
    put_file(path + "/" + sha256_hex(pack) + ".pack", pack);
  }
};

const Folder& folder() {
  static Folder f;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto ix = decode_database_index(text);
    if (!ix.ok()) return 0;
    const std::string once = encode_database_index(*ix);
    if (!validate_database_index(*ix, once.size())) std::abort();
    auto again = decode_database_index(once);
    if (!again.ok() || !same(*ix, *again) || encode_database_index(*again) != once) std::abort();
    return 0;
  }
  const Folder& f = folder();
  put_file(f.path + "/head.json", text);
  auto state = read_database_parts(f.path);
  if (!state.ok()) return 0;
  if (state->revision != sha256_hex(text)) std::abort();
  auto ix = decode_database_index(text);
  if (!ix.ok() || ix->records.size() != state->records.size()) std::abort();
  for (std::size_t i = 0; i < ix->records.size(); ++i) {
    const auto& [key, value] = state->records[i];
    if (key != ix->records[i].key || value.size() != ix->records[i].bytes || sha256_hex(value) != ix->records[i].hash)
      std::abort();
  }
  return 0;
}
