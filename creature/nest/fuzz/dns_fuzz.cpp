// Datagrams from the local network: the DNS decoder, the announcer's answer and
// a browse's reading of responses.
#include <cstddef>
#include <cstdint>

#include "creature/nest/mdns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::nest;
  quorvel::ByteView wire(data, size);
  static const mdns::Service service{mdns::names_of("ae088b8c56ac9533"), 4242, "ae088b8c56ac9533"};
  (void)mdns::answer_query(wire, service, {{169, 254, 77, 1}}, 5353);
  auto m = dns::decode(wire);
  if (m) {
    (void)mdns::found_in({*m});
    (void)dns::encode(*m);
  }
  return 0;
}
