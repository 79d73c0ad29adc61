/*
 * Starts the Node stream server for a test and steers it over plain HTTP. The constructor launches
 * the process, waits for its ready line and then sets the environment so that the test host name
 * and trusted roots lead to it. Calls that script, query or reset the server go through one
 * helper, which opens a new connection per request and parses the JSON reply.
 */
#include "runtime/transport/testing/stream_double.hpp"
#include "common/testing/test_net.hpp"

#include <cstdlib>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace quorvel::vospex::testing {

namespace beast = boost::beast;
namespace http = beast::http;

std::string StreamDouble::ca_file() { return test_ca_dir() + "/ca.pem"; }
std::string StreamDouble::other_ca_file() { return test_ca_dir() + "/other-ca.pem"; }

StreamDouble::StreamDouble(std::string address) : address_(quorvel::testing::test_address(address)) {
  std::string dir = test_ca_dir();
  if (dir.empty()) throw std::runtime_error("QUORVEL_TEST_CA_DIR is not set");
  node_ = std::make_unique<NodeProcess>(
      "server.mjs", std::vector<std::string>{"--host", address_, "--cert", dir + "/leaf.pem", "--key", dir + "/leaf.key"});
  std::string line = node_->read_line();
  // Only the start of the line is compared, so more text may follow "ready". The empty line of a
  // child that ended early is refused here too.
  if (line.rfind("ready", 0) != 0) throw std::runtime_error("stream double did not start: " + line);
  // The final 1 overwrites an earlier value, so the double built last in the process wins. The
  // variables stay set after the object is gone.
  setenv("QUORVEL_TEST_RESOLVE", ("stream.quorvel.test:443:" + address_).c_str(), 1);
  setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
  // The double has no WebTransport side of its own: a realtime connect to it
  // gives up after a short handshake (tests with a WebTransport server may set more).
  setenv("QUORVEL_TEST_QUIC_HANDSHAKE_MS", "1000", 0);
}

nlohmann::json StreamDouble::control(const std::string& method, const std::string& path, const std::string& body) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address(address_), 18080});
  http::request<http::string_body> req{method == "POST" ? http::verb::post : http::verb::get, path, 11};
  req.set(http::field::host, address_);
  req.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Beast limits response bodies to 8 MB by default, and a longer log would make the read fail.
  parser.body_limit(64 * 1024 * 1024);
  http::read(socket, buffer, parser);
  return nlohmann::json::parse(parser.get().body());
}

void StreamDouble::script(const nlohmann::json& s) { control("POST", "/script", s.dump()); }
nlohmann::json StreamDouble::log() { return control("GET", "/log", ""); }
void StreamDouble::reset() { control("POST", "/reset", ""); }
int StreamDouble::tls_handshakes() { return control("GET", "/connections", "").at("tls_handshakes").get<int>(); }
void StreamDouble::close_idle() { control("POST", "/close-idle", ""); }
void StreamDouble::health(const std::string& mode) { control("POST", "/health", nlohmann::json{{"mode", mode}}.dump()); }

}  // namespace quorvel::vospex::testing
