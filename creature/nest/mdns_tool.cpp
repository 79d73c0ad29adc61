// Drives the nest's DNS side for the Node checks:
//   records FP PORT IP...    hex of the record set (TTL 120)
//   answer HEX FROM_PORT     hex of the answer to a query, or "none"
//   announce PORT FP         runs the announcer; "ready" once started; "stop" on stdin stops it (twice)
//   browse MS                one line per nest found: IP PORT FP
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "common/core/encoding.hpp"
#include "creature/nest/mdns.hpp"

using namespace quorvel;
using namespace quorvel::nest;

namespace {

mdns::Ipv4 parse_ip(const char* s) {
  mdns::Ipv4 a{};
  in_addr in{};
  if (inet_pton(AF_INET, s, &in) == 1) std::memcpy(a.data(), &in, 4);
  return a;
}

int usage() {
  std::fprintf(stderr, "usage: nest_mdns_tool records|answer|announce|browse ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "records" && argc >= 4) {
    mdns::Service s{mdns::names_of(argv[2]), static_cast<std::uint16_t>(std::stoi(argv[3])), argv[2]};
    std::vector<mdns::Ipv4> addrs;
    for (int i = 4; i < argc; ++i) addrs.push_back(parse_ip(argv[i]));
    std::cout << hex_encode(dns::encode(mdns::record_set(s, addrs, mdns::kAnnounceTtl)).value()) << "\n";
    return 0;
  }
  if (cmd == "answer" && argc == 4) {
    auto q = hex_decode(argv[2]);
    if (!q) return usage();
    const std::string fp = "ae088b8c56ac9533";
    mdns::Service s{mdns::names_of(fp), 4242, fp};
    auto a = mdns::answer_query(*q, s, {{169, 254, 77, 1}},
                                static_cast<std::uint16_t>(std::stoi(argv[3])));
    if (!a) {
      std::cout << "none\n";
      return 0;
    }
    std::cout << (a->multicast ? "multicast " : "unicast ")
              << hex_encode(dns::encode(a->message).value()) << "\n";
    return 0;
  }
  if (cmd == "announce" && argc == 4) {
    auto a = mdns::Announcer::start(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3]);
    if (!a) {
      std::cout << "unavailable" << std::endl;
      return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    a->stop();
    a->stop();
    std::cout << "stopped" << std::endl;
    return 0;
  }
  if (cmd == "browse" && argc == 3) {
    for (const auto& f : mdns::browse(std::chrono::milliseconds(std::stoi(argv[2])))) {
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, f.address.data(), ip, sizeof ip);
      std::cout << ip << " " << f.port << " " << f.fingerprint << "\n";
    }
    return 0;
  }
  return usage();
}
