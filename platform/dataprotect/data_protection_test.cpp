/*
 * Exercises sealing and opening against real files in a temporary folder, so modes, owners and
 * links are checked by the kernel rather than simulated. The fixture supplies a config with its
 * own key folder and machine id, and the tests vary one condition at a time from there. Two tests
 * fork, to cover racing first use and a different user, and report back through files or exit
 * codes. The last one leaves the fixture and changes the process environment to reach the default
 * folder.
 */
#include "platform/dataprotect/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/crypto/crypto.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

const Bytes kLabel = to_bytes("quorvel.brindlow");

// mkdtemp fills in the X characters in place, so the template must be a writable array. The
// destructor deletes the whole tree, which is why forked children must not run it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qdp-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

struct Fixture : ::testing::Test {
  TempDir dir;
  DataProtectionConfig config() {
    DataProtectionConfig c;
    // Left uncreated, so the first protect has to make it with the right mode.
    c.root_folder = dir.path / "keys";
    // Each call rewrites the same id, so protectors built from separate calls bind to the same
    // machine.
    write_text(dir.path / "machine-id", "0123456789abcdef0123456789abcdef\n");
    c.machine_id_files = {dir.path / "machine-id"};
    return c;
  }
};

TEST_F(Fixture, RoundTripMakesPrivateRootAndBlobLayout) {
  DataProtector dp(config());
  auto blob = dp.protect(as_bytes("secret"), kLabel);
  ASSERT_TRUE(blob) << blob.error().text;
  // Magic 4, nonce 12 and tag 16 make 32 bytes, plus 6 for the text.
  EXPECT_EQ(blob->size(), 32u + 6u);
  EXPECT_EQ(as_text(ByteView(*blob).first(4)), "QDP1");
  auto opened = dp.unprotect(*blob, kLabel);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->text(), "secret");
  EXPECT_EQ(mode_of(dir.path / "keys"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "keys" / "user.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir.path / "keys" / "user.key"), 32u);
  // One root per user: a second protector reuses it.
  DataProtector again(config());
  EXPECT_TRUE(again.unprotect(*blob, kLabel));
}

TEST_F(Fixture, BindingToLabelUserAndMachine) {
  DataProtector dp(config());
  auto blob = dp.protect(as_bytes("k"), kLabel);
  ASSERT_TRUE(blob);

  DataProtectionConfig other_uid = config();
  // The key folder is still owned by the running user, so the root is read as usual and the
  // failure comes from the associated data.
  other_uid.uid = ::geteuid() + 1;
  DataProtectionConfig other_machine = config();
  write_text(dir.path / "machine-id-2", "ffffffffffffffffffffffffffffffff\n");
  other_machine.machine_id_files = {dir.path / "machine-id-2"};
  DataProtectionConfig no_machine = config();
  no_machine.machine_id_files = {dir.path / "absent"};

  struct Case {
    const char* name;
    DataProtectionConfig cfg;
    Bytes label;
  } cases[] = {
      {"other label", config(), to_bytes("quorvel-runtime-kek.v1")},
      {"other uid", other_uid, kLabel},
      {"other machine id", other_machine, kLabel},
      {"machine id source gone", no_machine, kLabel},
  };
  for (auto& c : cases) {
    auto r = DataProtector(c.cfg).unprotect(*blob, c.label);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "DPAPI_FAILED") << c.name;
  }
  // A missing machine id is a fallback, not a failure.
  auto empty_id = DataProtector(no_machine).protect(as_bytes("k"), kLabel);
  ASSERT_TRUE(empty_id);
  EXPECT_TRUE(DataProtector(no_machine).unprotect(*empty_id, kLabel));
}

TEST_F(Fixture, RefusesDamagedBlobsAndUnsafeFiles) {
  DataProtector dp(config());
  auto blob = dp.protect(as_bytes("payload"), kLabel);
  ASSERT_TRUE(blob);
  // Flips one bit in each of the 39 bytes in turn: 0 to 3 fail the magic check, 4 to 15 alter the
  // nonce, and the rest alter the ciphertext or tag.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    Bytes b = *blob;
    b[i] ^= 0x01;
    auto r = dp.unprotect(b, kLabel);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().code(), "DPAPI_FAILED");
  }
  // One byte below the smallest possible blob, so the size check refuses it.
  EXPECT_FALSE(dp.unprotect(ByteView(*blob).first(31), kLabel));

  fs::path key = dir.path / "keys" / "user.key";
  ::chmod(key.c_str(), 0640);
  // Modes are put back after each step, so every refusal has a single cause and its exact text can
  // be compared.
  EXPECT_EQ(dp.unprotect(*blob, kLabel).error().text, "DPAPI_FAILED: key file is open to other users");
  ::chmod(key.c_str(), 0600);
  ::chmod((dir.path / "keys").c_str(), 0750);
  EXPECT_EQ(dp.unprotect(*blob, kLabel).error().text, "DPAPI_FAILED: key folder is open to other users");
  ::chmod((dir.path / "keys").c_str(), 0700);
  // The link leads to the genuine key with the right owner and mode, so the refusal is due to the
  // link alone.
  fs::rename(key, dir.path / "elsewhere");
  fs::create_symlink(dir.path / "elsewhere", key);
  EXPECT_EQ(dp.unprotect(*blob, kLabel).error().code(), "DPAPI_FAILED");
  // Unprotect never makes a root.
  fs::remove(key);
  EXPECT_EQ(dp.unprotect(*blob, kLabel).error().text, "DPAPI_FAILED: no data-protection key for this user");
  EXPECT_FALSE(fs::exists(key));
}

TEST_F(Fixture, ConcurrentFirstUseAgreesOnOneRoot) {
  // Built once before forking, because config() rewrites the machine id file and a child could
  // otherwise read it half written.
  DataProtectionConfig cfg = config();
  constexpr int kChildren = 8;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto blob = DataProtector(cfg).protect(as_bytes("race"), kLabel);
      // Children leave through _exit, which skips destructors and the test framework's exit work;
      // a normal return would delete the folder the others still use.
      if (!blob) ::_exit(2);
      std::ofstream(dir.path / ("blob" + std::to_string(i)), std::ios::binary)
          .write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    std::ifstream in(dir.path / ("blob" + std::to_string(i)), std::ios::binary);
    Bytes blob((std::istreambuf_iterator<char>(in)), {});
    // Opening every blob with the one stored root shows that no child sealed with a root that lost
    // the race.
    EXPECT_TRUE(DataProtector(cfg).unprotect(blob, kLabel)) << i;
  }
  // No staging file is left behind.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path / "keys")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(Fixture, AnotherUserCannotOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  DataProtectionConfig cfg = config();
  auto blob = DataProtector(cfg).protect(as_bytes("mine"), kLabel);
  ASSERT_TRUE(blob);
  ::chmod(dir.path.c_str(), 0755);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // The temporary folder was opened to 0755, so the child can reach the key folder and is
    // refused there by the owner check. Exit 3 means the switch failed, 1 that the blob opened or
    // gave another code.
    auto r = DataProtector(cfg).unprotect(*blob, kLabel);
    ::_exit(!r && r.error().code() == "DPAPI_FAILED" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DataProtectionFolder, FollowsXdgConfigHome) {
  TempDir dir;
  // Copied into strings before setenv, which can invalidate the pointers getenv returned.
  std::string old_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", (dir.path / "cfg").c_str(), 1);
  EXPECT_EQ(*default_data_protection_folder(), dir.path / "cfg" / "quorvel" / "data-protection");
  // An empty config selects the default layout, so this also covers creating cfg and the quorvel
  // folder below it.
  DataProtector dp;
  auto blob = dp.protect(as_bytes("x"), kLabel);
  ASSERT_TRUE(blob) << blob.error().text;
  EXPECT_EQ(mode_of(dir.path / "cfg" / "quorvel"), 0700u);
  EXPECT_TRUE(fs::exists(dir.path / "cfg" / "quorvel" / "data-protection" / "user.key"));
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", dir.path.c_str(), 1);
  EXPECT_EQ(*default_data_protection_folder(), dir.path / ".config" / "quorvel" / "data-protection");
  if (old_xdg.empty()) ::unsetenv("XDG_CONFIG_HOME"); else ::setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
  ::setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace quorvel::platform
