/*
 * Checks the crypto self-check in process, with and without injected faults, then the built
 * runtime as a child process. The start-up tests give each run a Profile folder of its own and
 * compare the exit status and the exact standard error text that run_runtime returns.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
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

// Runs the program in a fresh profile folder with no display.
Outcome run_runtime(const std::string& profile, const std::string& env) {
  // The order of redirections matters: standard error is pointed at the pipe before standard
  // output goes to /dev/null, so only error text is read back.
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME='" +
                    profile + "/home' XDG_RUNTIME_DIR='" + profile + "/rt' " + env + " " QUORVEL_RUNTIME_EXE
                    " 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 256> buf{};
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = pclose(p);
  // An end by signal gives -1, so it can't pass for an expected exit status of 1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

struct Profile {
  std::filesystem::path path;
  Profile() {
    // mkdtemp writes the final name over the X's in place, so it needs this mutable copy.
    std::string t = (std::filesystem::temp_directory_path() / "qstart-XXXXXX").native();
    path = mkdtemp(t.data());
    std::filesystem::create_directories(path / "home");
    std::filesystem::create_directories(path / "rt");
    std::filesystem::permissions(path / "rt", std::filesystem::perms::owner_all);
  }
  ~Profile() { std::filesystem::remove_all(path); }
  // One entry in either folder, such as a lock or socket, makes this false.
  bool untouched() const {
    return std::filesystem::is_empty(path / "home") && std::filesystem::is_empty(path / "rt");
  }
};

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
  // 76 - 32 - 32 - 12 = 0: a key or nonce drawn elsewhere would leave bytes over.
  EXPECT_EQ(fixed.remaining(), 0u);
}

TEST(RuntimeStart, FailedSelfCheckPrintsOneLineAndTouchesNothing) {
  for (const char* f : {"mismatch", "flip", "truncate", "text"}) {
    Profile p;
    auto o = run_runtime(p.path.native(), std::string("QUORVEL_TEST_SELF_CHECK_FAULT=") + f);
    EXPECT_EQ(o.status, 1) << f;
    EXPECT_EQ(o.err, "RUNTIME_CRYPTO_SELF_CHECK_FAILED\n") << f;
    EXPECT_TRUE(p.untouched()) << "no lock, socket, data folder or window before the check passed";
  }
}

// No fault is injected, so start-up passes the self-check and ends at a later step. The folder and
// instance steps come before the display, so the profile is not expected to stay empty.
TEST(RuntimeStart, NoDisplayIsAnApplicationFailure) {
  Profile p;
  auto o = run_runtime(p.path.native(), "");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "RUNTIME_APP_FAILED\n");
}

}  // namespace
