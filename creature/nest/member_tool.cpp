// A member computer for the Node checks, its store in memory but for the pin:
//   nest_member_tool ADDRESS PIN_FILE NAME
// prints what the member tells its page as JSON lines and takes on stdin the
// page's requests, one a line: "part DATA", "need", "cut", "stop".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/core/random.hpp"
#include "creature/nest/member.hpp"

using namespace quorvel;
using namespace quorvel::nest;

namespace {

// The run thread prints events while main prints replies; the lock keeps each JSON line whole.
std::mutex out_mu;
void say(const Json& j) {
  std::lock_guard lock(out_mu);
  // std::endl flushes, so a reader on a pipe gets each line at once.
  std::cout << j.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: nest_member_tool ADDRESS PIN_FILE NAME\n");
    return 2;
  }
  const std::string pin_file = argv[2];
  // A new key on each start makes this a new device to the nest, while the pin lasts in its file.
  SecretBytes key = random_secret(32);
  MemberStore store{[&]() -> Result<SecretBytes> { return key.clone(); },
                    [&]() -> Result<std::string> {
                      // A missing file reads as "", which the store takes as no pin.
                      std::ifstream in(pin_file);
                      std::stringstream s;
                      s << in.rdbuf();
                      return s.str();
                    },
                    [&](std::string_view pin) -> Result<void> {
                      if (pin.empty()) {
                        std::remove(pin_file.c_str());
                        return {};
                      }
                      std::ofstream out(pin_file, std::ios::trunc);
                      out << pin;
                      return {};
                    }};
  MemberPeer peer{
      [](const std::string& s, const std::string& d) {
        say({{"op", "state"}, {"state", s}, {"detail", d}});
      },
      [](const std::string& pair) { say({{"op", "wu"}, {"pair", pair}}); },
      [](const std::string& fp) { say({{"op", "member"}, {"fingerprint", fp}}); },
      [](const std::string& data) { say({{"op", "part"}, {"data", data}}); },
      [] { say({{"op", "gone"}}); }};
  Member member(store, peer, argv[3], argv[1]);
  // The thread and the store use main's locals by reference, so it must be joined before main
  // returns.
  std::thread run([&] {
    member.run();
    say({{"op", "ended"}});
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    // Matches only at position 0; "part QUJD" leaves "QUJD" after the five characters are cut.
    if (line.rfind("part ", 0) == 0) {
      auto r = member.part(line.substr(5));
      say({{"op", "said"}, {"error", r ? std::string() : r.error().text}});
    } else if (line == "need") {
      member.need_wu();
    } else if (line == "cut") {
      member.cut();
    } else if (line == "stop") {
      break;
    }
  }
  // End of input arrives here as "stop" does. If run has already ended by itself, the tool still
  // waits for one of the two.
  member.stop();
  run.join();
  return 0;
}
