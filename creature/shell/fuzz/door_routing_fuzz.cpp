// libFuzzer: the door's request path without the socket. Fuzzed bytes are
// parsed as the door parses them (bounded buffer, header limit, the route's
// body limit, no body on routes that take none) and go through admission
// and the routes of a host over a home in a temporary folder, keyed and
// unkeyed alike.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/testing/temp_dir.hpp"
#include "creature/home/home.hpp"
#include "creature/home/host.hpp"
#include "creature/home/vault.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace quorvel;

struct World {
  quorvel::testing::TempDir folder{"door-fuzz-"};
  std::string dir = folder.str();
  std::unique_ptr<home::KeyProtector> dp;
  std::unique_ptr<home::DeviceTpm> tpm;
  std::unique_ptr<home::Vault> vault;
  std::unique_ptr<home::Home> home;
  home::FrontFiles front{{"index.html", "<html>"}, {"creature/life.qvl", "life"}};
  std::unique_ptr<home::Host> host;
  std::shared_ptr<const home::Routes> routes;
  std::string key;

  World() {
    dp = home::platform_key_protector(dir + "/dp");
    tpm = home::no_tpm();
    vault = std::make_unique<home::Vault>(*dp, *tpm);
    home = std::move(home::Home::make(dir + "/being", dir + "/machine", *vault)).value();
    host = std::make_unique<home::Host>(*home, front);
    auto [r, k] = host->door("127.0.0.1:4000");
    routes = std::move(r);
    key = std::move(k);
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  // The first byte chooses whether the door's key and Host are put in front.
  std::string text;
  bool keyed = size > 0 && (data[0] & 1);
  std::string_view rest(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
  auto line_end = rest.find("\r\n");
  if (keyed && line_end != std::string_view::npos) {
    text.append(rest.substr(0, line_end + 2));
    text += "Host: 127.0.0.1:4000\r\nX-Brindlow-Key: " + w.key + "\r\n";
    text.append(rest.substr(line_end + 2));
  } else {
    text.assign(rest);
  }
  // The door reads into a 64 KiB buffer: a longer head never parses.
  std::string_view input(text);
  if (input.size() > 65536) input = input.substr(0, 65536);
  http::request_parser<http::string_body> parser;
  parser.header_limit(65536);
  parser.eager(false);
  beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec || !parser.is_header_done()) return 0;
  auto& h = parser.get();
  home::HttpRequest req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  for (auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  home::Admission adm = w.routes->admit(req);
  if (adm.early) return 0;
  bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
  if ((has_body && !adm.takes_body) || (parser.content_length() && *parser.content_length() > adm.body_limit))
    return 0;
  if (has_body) {
    parser.body_limit(adm.body_limit);
    parser.eager(true);
    std::string_view body = std::string_view(text).substr(used);
    while (!body.empty() && !parser.is_done()) {
      std::size_t k = parser.put(boost::asio::buffer(body.data(), body.size()), ec);
      if (ec == http::error::need_more) break;
      if (ec) return 0;
      if (k == 0) break;
      body.remove_prefix(k);
    }
    if (!parser.is_done()) return 0;
  }
  req.body = parser.get().body();
  home::HttpReply reply = w.routes->serve(req);
  (void)reply;
  return 0;
}
