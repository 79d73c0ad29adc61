// Prints the time of a 64 MiB database PUT and GET through the door, beside
// curl copying the same bytes into a file, all in one run: the medians of
// interleaved rounds (the first argument, 5 by default). A PUT answers only
// once its packs are on the disk, so the same copy followed by an fsync of
// the file ("sync FILE") is shown too: what the disk alone asks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "creature/home/fsio.hpp"
#include "creature/home/home.hpp"
#include "creature/home/host.hpp"
#include "creature/home/vault.hpp"
#include "creature/shell/door.hpp"

using namespace quorvel;

namespace {

double timed(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    return -1;
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/brindlow-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  auto dp = home::platform_key_protector(root + "/dp");
  auto tpm = home::no_tpm();
  home::Vault vault(*dp, *tpm);
  auto h = home::Home::make(root + "/being", root + "/machine", vault);
  if (!h.ok()) return 1;
  home::FrontFiles front{{"index.html", "x"}};
  home::Host host(**h, front);
  auto door = shell::Door::open(host);
  if (!door.ok()) return 1;

  // 64 records of 1 MiB each.
  std::string body = "{\"revision\":\"\",\"records\":[";
  for (int i = 0; i < 64; ++i) {
    std::string v(1 << 20, static_cast<char>('a' + i % 26));
    for (std::size_t k = 0; k < v.size(); k += 4096) v.replace(k, 8, std::to_string(10000000 + k + i));
    body += (i ? ",[\"" : "[\"") + std::string("quorvel.storage.v2:r") + std::to_string(i) + "\",\"" + v + "\"]";
  }
  body += "]}";
  std::string body_file = root + "/body.json";
  if (!home::atomic_write(body_file, body).ok()) return 1;
  double mib = static_cast<double>(body.size()) / 1048576.0;

  std::string base = "http://" + (*door)->address();
  std::string key = "-H 'X-Brindlow-Key: " + (*door)->key() + "'";
  // Rounds alternate the three, each PUT into a database of its own, so a
  // busy machine shifts all three alike; the medians are the figures.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> copies, synced, puts, gets;
  for (int r = 0; r < rounds; ++r) {
    const std::string db = base + "/database/bench" + std::to_string(r);
    copies.push_back(timed("curl -s -o " + root + "/copy.bin file://" + body_file));
    std::error_code gone;
    std::filesystem::remove(root + "/copy.bin", gone);
    synced.push_back(timed("curl -s -o " + root + "/copy.bin file://" + body_file + " && sync " + root + "/copy.bin"));
    // -T streams the file as it sends it, as the copy reads it; --data-binary
    // would first read all of it into curl's memory.
    puts.push_back(timed("curl -sf -o /dev/null -T " + body_file + " " + key + " " + db));
    gets.push_back(timed("curl -sf -o " + root + "/got.json " + key + " " + db));
    std::error_code ec;
    std::filesystem::remove(root + "/copy.bin", ec);
    std::filesystem::remove(root + "/got.json", ec);
    if (copies.back() < 0 || synced.back() < 0 || puts.back() < 0 || gets.back() < 0) break;
    std::printf("round %d: curl %.3f s, curl then fsync %.3f s, PUT %.3f s, GET %.3f s\n", r + 1, copies.back(),
                synced.back(), puts.back(), gets.back());
  }
  if (copies.size() < static_cast<std::size_t>(rounds) || copies.back() < 0 || synced.back() < 0 || puts.back() < 0 ||
      gets.back() < 0) {
    (*door)->close();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 1;
  }
  std::printf("body %.1f MiB, medians of %d rounds\n", mib, rounds);
  const double copy = median(copies), put = median(puts), get = median(gets);
  std::printf("curl to file     %7.3f s  %8.1f MiB/s\n", copy, mib / copy);
  std::printf("curl then fsync  %7.3f s  %8.1f MiB/s\n", median(synced), mib / median(synced));
  std::printf("PUT /database    %7.3f s  %8.1f MiB/s\n", put, mib / put);
  std::printf("GET /database    %7.3f s  %8.1f MiB/s\n", get, mib / get);
  (*door)->close();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
