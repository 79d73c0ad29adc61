#pragma once
// The Node stream double on one loopback address, with its control side.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/transport/testing/node_pipe.hpp"

namespace quorvel::vospex::testing {

class StreamDouble {
 public:
  // Starts the double on address:443 (control on address:18080) and points the
  // test resolution and the trusted roots at it; the address is the tree's own
  // (testing::test_address).
  explicit StreamDouble(std::string address);

  void script(const nlohmann::json& s);
  nlohmann::json log();
  void reset();
  // TLS handshakes the double accepted since the last reset.
  int tls_handshakes();
  // Closes the double's idle kept-alive connections, as a server's keep-alive time-out does.
  void close_idle();
  // What the double's health route answers from now on ("ok" until a reset).
  void health(const std::string& mode);
  const std::string& address() const { return address_; }

  static std::string ca_file();
  static std::string other_ca_file();

 private:
  nlohmann::json control(const std::string& method, const std::string& path, const std::string& body);
  std::string address_;
  std::unique_ptr<NodeProcess> node_;
};

}  // namespace quorvel::vospex::testing
