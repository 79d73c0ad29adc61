// One POST /residence exchange from the command line, for checks written in
// other languages: pipe_client_tool DEADLINE_MS REQUEST. The endpoint comes
// from the environment (XDG_RUNTIME_DIR, HOME). Prints "OK <data>" or "ERR <code>".
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "creature/home/pipe_client.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pipe_client_tool DEADLINE_MS REQUEST\n";
    return 2;
  }
  quorvel::home::PipeClientOptions o;
  o.deadline = std::chrono::milliseconds(std::atoi(argv[1]));
  o.log = [](std::string_view line) { std::cerr << line << '\n'; };
  auto r = quorvel::home::residence_transport(argv[2], o);
  if (r.ok())
    std::cout << "OK " << *r << "\n";
  else
    std::cout << "ERR " << r.error().text << "\n";
  return 0;
}
