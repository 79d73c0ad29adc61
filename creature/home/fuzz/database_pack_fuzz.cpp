// libFuzzer: the database index (head.json / previous.json) and its packs.
// The first byte picks what the rest is:
//   even: index text. A decoded index must pass validation, encode to a text
//         that decodes to the same index, and encode the same way again.
//   odd:  head.json of a folder beside one fixed pack; reading the folder
//         must refuse or answer records whose values match their hashes.
//   2, 6, 10, ... (even with bit 1 set): a PUT body (after one more byte, the
//         seed of the pieces it arrives in), committed to two fresh folders,
//         once alone and once with the hashes worked out as it arrived:
//         both must give the same answer and leave the same files.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/testing/temp_dir.hpp"
#include "creature/home/database_pack.hpp"
#include "creature/home/body_digest.hpp"
#include "creature/home/digest.hpp"
#include "creature/home/fsio.hpp"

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
  quorvel::testing::TempDir dir{"database-pack-fuzz-"};
  std::string path = dir.str();
  Folder() {
    const std::string pack = "hello world";
    put_file(path + "/" + sha256_hex(pack) + ".pack", pack);
  }
};

const Folder& folder() {
  static Folder f;
  return f;
}

std::map<std::string, std::string> files_of(const std::string& folder) {
  std::map<std::string, std::string> out;
  auto names = list_folder(folder);
  if (!names.ok()) return out;
  for (auto& n : *names) {
    auto bytes = read_optional(join_path(folder, n));
    out[n] = bytes.ok() && bytes->has_value() ? **bytes : std::string("?");
  }
  return out;
}

std::string outcome(const Result<std::string>& r) { return r.ok() ? "ok " + *r : "error " + r.error().text; }

// Both commits of one body: alone, and with a digest fed in pieces.
void compare_commits(std::uint8_t seed, std::string_view text) {
  const quorvel::testing::TempDir dir("database-body-fuzz-");
  const std::string& root = dir.str();
  const std::string plain = root + "/plain.parts", digested = root + "/digested.parts";
  const std::string body(text);  // the digest reads the very bytes the commit reads
  auto without = commit_database_parts(plain, body);
  auto digest = std::make_unique<BodyDigest>(body.data(), body.size(), 1);
  std::size_t have = 0, step = 1 + seed;
  while (have < body.size()) {
    have = std::min(body.size(), have + step);
    step = step * 5 % 251 + 1;
    digest->arrived(have);
  }
  auto with = commit_database_parts(digested, body, digest.get());
  const bool same_answer = outcome(with) == outcome(without);
  const bool same_files = files_of(plain) == files_of(digested);
  if (!same_answer || !same_files) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 3) == 2) {
    if (size < 2) return 0;
    compare_commits(data[1], std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
    return 0;
  }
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
