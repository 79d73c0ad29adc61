// Line-oriented front end of the core codecs for the Python and Node cross-checks
// under tools/doubles/core-xcheck/.
//
//   core_xcheck_tool json     each stdin line is a JSON text; prints
//                             "<canonical>\t<ordered>" or "ERR\t<error>"
//   core_xcheck_tool base64   each stdin line is "<hex>\t<base64>\t<base64url>";
//                             prints our base64 and base64url of the bytes, then
//                             the hex of decoding the given base64, base64url,
//                             and base64 with its padding removed ("ERR" on error)
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/encoding.hpp"
#include "common/core/json.hpp"

namespace {

using namespace quorvel;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

template <class R>
std::string hex_or_err(const R& r) {
  return r ? hex_encode(*r) : std::string("ERR");
}

int run_json(std::string_view input, std::string& out) {
  for (std::string_view line : split(input, '\n')) {
    if (line.empty()) continue;
    auto v = parse_json(line);
    if (!v) {
      out += "ERR\t" + v.error().text + "\n";
      continue;
    }
    auto c = write_canonical_json(*v);
    auto o = write_ordered_json(*v);
    if (!c || !o) {
      out += "ERR\t" + (c ? o.error().text : c.error().text) + "\n";
      continue;
    }
    out += *c + "\t" + *o + "\n";
  }
  return 0;
}

int run_base64(std::string_view input, std::string& out) {
  for (std::string_view line : split(input, '\n')) {
    if (line.empty()) continue;
    const auto f = split(line, '\t');
    if (f.size() != 3) {
      std::cerr << "bad line\n";
      return 2;
    }
    auto bytes = hex_decode(f[0]);
    if (!bytes) {
      std::cerr << bytes.error().text << "\n";
      return 2;
    }
    std::string_view unpadded = f[1];
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
    out += base64_encode(*bytes) + "\t" + base64url_encode(*bytes) + "\t" + hex_or_err(base64_decode(f[1])) +
           "\t" + hex_or_err(base64url_decode(f[2])) + "\t" + hex_or_err(base64_decode(unpadded)) + "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: core_xcheck_tool json|base64 < lines\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string out;
  const std::string_view mode = argv[1];
  int rc = 2;
  if (mode == "json") {
    rc = run_json(input, out);
  } else if (mode == "base64") {
    rc = run_base64(input, out);
  } else {
    std::cerr << "unknown mode\n";
  }
  std::cout << out;
  return rc;
}
