#include "runtime/shell/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/crypto/self_check.hpp"

namespace quorvel::runtime {

namespace {

crypto::SelfCheckFault injected_fault() {
#ifdef QUORVEL_TEST_BUILD
  // Test builds can break the self-check from outside to prove that start-up stops.
  if (const char* f = std::getenv("QUORVEL_TEST_SELF_CHECK_FAULT")) {
    std::string_view v(f);
    if (v == "mismatch") return crypto::SelfCheckFault::key_mismatch;
    if (v == "flip") return crypto::SelfCheckFault::flip_sealed_byte;
    if (v == "truncate") return crypto::SelfCheckFault::truncate_sealed;
    if (v == "text") return crypto::SelfCheckFault::wrong_opened_text;
  }
#endif
  return crypto::SelfCheckFault::none;
}

}  // namespace

int run(int /*argc*/, char** /*argv*/) {
  if (!crypto::crypto_self_check(injected_fault())) {
    std::fputs("RUNTIME_CRYPTO_SELF_CHECK_FAILED\n", stderr);
    // A failed start-up must not look like success to whoever started us.
    return 1;
  }
  return 0;
}

}  // namespace quorvel::runtime
