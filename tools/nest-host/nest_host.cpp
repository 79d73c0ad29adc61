// The real nest without the creature window, for tests across processes:
//   nest-host DIR [--listen HOST:PORT] [--quiet]
// DIR holds nest.key (made on first use) and nest-devices.json. Prints
// {"op":"nest_host","port","fingerprint"} once started, then every message the
// nest gives its page, one JSON line each. Reads on stdin, one a line: a page
// request ({"op":"nest_..."}), "decide DEVICE_ID yes|no CLASS", "forget DEVICE_ID", "stop".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "creature/nest/nest.hpp"

using namespace quorvel;
using namespace quorvel::nest;

namespace {

std::mutex out_mu;
void say(const Json& j) {
  std::lock_guard lock(out_mu);
  std::cout << j.dump() << std::endl;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nest-host DIR [--listen HOST:PORT] [--quiet]\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::string listen = "0.0.0.0:0";
  bool quiet = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) listen = argv[++i];
    if (a == "--quiet") quiet = true;
  }
  const std::string key_path = dir + "/nest.key", devices_path = dir + "/nest-devices.json";
  auto key_hex = read_file(key_path);
  if (key_hex.size() < 64) {
    key_hex = hex_encode(random_secret(32));
    std::ofstream(key_path, std::ios::trunc) << key_hex;
  }
  auto key = hex_decode_secret(key_hex.substr(0, 64));
  if (!key) return 1;
  NestStore store{[&]() -> Result<SecretBytes> { return key->clone(); },
                  [&]() -> Result<std::string> {
                    auto t = read_file(devices_path);
                    return t.empty() ? std::string("[]") : t;
                  },
                  [&](std::string_view b) -> Result<void> {
                    std::ofstream(devices_path, std::ios::trunc) << b;
                    return {};
                  }};
  Nest nest(store, say, [] {}, [] { return true; });
  nest.set_listen(listen);
  nest.set_quiet(quiet);
  if (auto started = nest.start(); !started) {
    std::fprintf(stderr, "nest-host: %s\n", started.error().text.c_str());
    return 1;
  }
  auto pair = crypto::x25519_from_secret(key->view());
  say({{"op", "nest_host"}, {"port", nest.port()}, {"fingerprint", nest_fingerprint(pair->public_key)}});
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "stop") break;
    if (!line.empty() && line.front() == '{') {
      nest.hear(line);
      continue;
    }
    std::istringstream in(line);
    std::string verb, id, answer, klass;
    in >> verb >> id >> answer >> klass;
    if (verb == "decide") nest.decide(id, answer == "yes", klass);
    if (verb == "forget") nest.forget(id);
  }
  nest.stop();
  return 0;
}
