#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "common/core/random.hpp"
#include "common/crypto/self_check.hpp"

namespace {

using quorvel::crypto::crypto_self_check;
using quorvel::crypto::SelfCheckFault;

struct Outcome {
  int status;
  std::string err;
};

Outcome run_runtime(const std::string& env) {
  std::string cmd = env + " " QUORVEL_RUNTIME_EXE " 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(SelfCheck, PassesAndEachFaultIsCaughtWithItsCode) {
  EXPECT_TRUE(crypto_self_check().ok());
  struct Case {
    SelfCheckFault fault;
    const char* code;
  } cases[] = {
      {SelfCheckFault::key_mismatch, "CRYPTO_SELF_CHECK_DECRYPT_FAILED"},
      {SelfCheckFault::flip_sealed_byte, "CRYPTO_SELF_CHECK_DECRYPT_FAILED"},
      {SelfCheckFault::truncate_sealed, "CRYPTO_SELF_CHECK_DECRYPT_FAILED"},
      {SelfCheckFault::wrong_opened_text, "CRYPTO_SELF_CHECK_MISMATCH"},
  };
  for (const auto& c : cases) {
    auto r = crypto_self_check(c.fault);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.code);
  }
}

TEST(SelfCheck, DrawsItsKeysAndNonceFromTheRandomSource) {
  // 32 + 32 + 12 bytes: a fixed source holding exactly that much must suffice.
  quorvel::FixedRandom fixed(quorvel::Bytes(76, 0x42));
  quorvel::ScopedRandom scope(fixed);
  // Equal secrets give equal public keys; the agreement still has to round-trip.
  EXPECT_TRUE(crypto_self_check().ok());
  EXPECT_EQ(fixed.remaining(), 0u);
}

TEST(RuntimeStart, FailedSelfCheckPrintsOneLineAndFails) {
  for (const char* f : {"mismatch", "flip", "truncate", "text"}) {
    auto o = run_runtime(std::string("QUORVEL_TEST_SELF_CHECK_FAULT=") + f);
    EXPECT_EQ(o.status, 1) << f;
    EXPECT_EQ(o.err, "RUNTIME_CRYPTO_SELF_CHECK_FAILED\n") << f;
  }
  auto ok = run_runtime("");
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
}

}  // namespace
