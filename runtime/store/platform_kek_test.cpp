// The platform KEK file: raw and TPM-wrapped forms, the never-downgrade rule,
// data-protection binding, failures of each file step, and the key protector.
#include "runtime/store/platform_kek.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "runtime/store/testing/store_testing.hpp"
#include "common/core/encoding.hpp"

namespace quorvel::store {
namespace {

using namespace testing;

// Each test gets its own folder. dir is declared before dp because dp is built from its path, and
// the "data" folder of kek_path() is left for the code under test to create.
struct KekTest : ::testing::Test {
  TempDir dir;
  platform::DataProtector dp = test_data_protector(dir.path / "user");
  fs::path kek_path() const { return dir.path / "data" / "windows.kek"; }
  std::ostringstream warnings;
  // The returned struct points at members of the fixture, so it is valid only while the fixture
  // lives.
  KekEnvironment env(platform::TpmProvider* tpm = nullptr, FileOps* files = nullptr) {
    return KekEnvironment{&dp, tpm, files, &warnings};
  }
  // Removes just the data-protection layer. What is left shows which form was written: 32 raw key
  // bytes, or the marker followed by the TPM's output.
  SecretBytes file_plaintext() {
    auto plain = dpapi_protect(dp, read_file(kek_path()), false);
    EXPECT_TRUE(plain) << plain.error().text;
    return plain ? std::move(plain).value() : SecretBytes();
  }
};

TEST_F(KekTest, RawFormWithoutTpmAndReload) {
  auto kek = load_platform_kek(kek_path(), env());
  ASSERT_TRUE(kek) << kek.error().text;
  EXPECT_EQ(warnings.str(), "");
  SecretBytes plain = file_plaintext();
  EXPECT_EQ(plain.size(), 32u);
  EXPECT_TRUE(constant_time_equal(plain.view(), (*kek)->key_bytes()));
  // The mode must be exactly 0600: the owner may read and write, and group and others get nothing.
  EXPECT_EQ(fs::status(kek_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(kek_temporary_path(kek_path())));
  Bytes file = read_file(kek_path());
  // A TPM that appears later changes nothing: the raw key stays raw.
  platform::SoftTpm tpm(dir.path);
  auto again = load_platform_kek(kek_path(), env(&tpm));
  ASSERT_TRUE(again);
  EXPECT_TRUE(constant_time_equal((*again)->key_bytes(), (*kek)->key_bytes()));
  EXPECT_EQ(read_file(kek_path()), file);
  // The absent TPM key file shows that loading a raw key never asked the provider to wrap it.
  EXPECT_FALSE(fs::exists(tpm.key_path()));
}

TEST_F(KekTest, TpmWrappedFormAndNeverDowngrade) {
  platform::SoftTpm tpm(dir.path);
  auto kek = load_platform_kek(kek_path(), env(&tpm));
  ASSERT_TRUE(kek) << kek.error().text;
  SecretBytes plain = file_plaintext();
  // 15 bytes of marker and 256 of wrapped key make 271; 256 bytes is the length of one RSA-2048
  // ciphertext.
  ASSERT_EQ(plain.size(), 15u + 256u);
  EXPECT_EQ(plain.text().substr(0, 15), "quorvel.tpm.v1\n");
  Bytes file = read_file(kek_path());

  // OpenSSL's own OAEP-SHA-256 decryption finds the key in the wrapped bytes.
  fs::path wrapped = dir.path / "wrapped.bin";
  // The marker is cut off first, since OpenSSL must be given the ciphertext alone.
  write_file(wrapped, plain.view().subspan(15));
  auto out = run_command({"/usr/bin/openssl", "pkeyutl", "-decrypt", "-inkey", tpm.key_path().string(), "-in",
                          wrapped.string(), "-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                          "-pkeyopt", "rsa_mgf1_md:sha256", "-out", (dir.path / "key.bin").string()});
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(read_file(dir.path / "key.bin"), Bytes((*kek)->key_bytes().begin(), (*kek)->key_bytes().end()));

  auto reload = load_platform_kek(kek_path(), env(&tpm));
  ASSERT_TRUE(reload);
  EXPECT_TRUE(constant_time_equal((*reload)->key_bytes(), (*kek)->key_bytes()));

  struct Case {
    const char* name;
    platform::TpmProvider* tpm;
    std::string code;
  };
  platform::NoTpm none;
  platform::SoftTpm closed(dir.path, false);
  platform::SoftTpm lost(dir.path / "other-tpm");
  fs::create_directories(dir.path / "other-tpm");
  // Two different causes are kept apart. `closed` uses the folder that holds the right key but
  // cannot be reached, which counts as unavailable, while `lost` can be reached but has no key in
  // its folder, which is a failed unseal. In each case the load must fail and not fall back to a
  // fresh key, so the file is compared byte for byte afterwards.
  for (const Case& c : {Case{"no provider", &none, "RUNTIME_KEK_TPM_UNAVAILABLE"},
                        Case{"provider closed", &closed, "RUNTIME_KEK_TPM_UNAVAILABLE"},
                        Case{"key removed", &lost, "RUNTIME_KEK_TPM_UNSEAL_FAILED"}}) {
    auto r = load_platform_kek(kek_path(), env(c.tpm));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_EQ(read_file(kek_path()), file) << c.name << ": the wrapped file must stay";
  }
  // The detail must begin with the failing provider call, so the TPM's own message has to survive
  // the trip through load_existing.
  auto r = load_platform_kek(kek_path(), env(&lost));
  EXPECT_EQ(r.error().detail().substr(0, 15), "NCryptOpenKey: ");
  EXPECT_FALSE(fs::exists(lost.key_path())) << "unwrapping never creates the key";
}

TEST_F(KekTest, TpmRefusalWarnsAndKeepsRawKey) {
  // The provider's folder does not exist, so creating its key fails. That is a refusal and not an
  // unavailable TPM, which is why a warning is expected here.
  platform::SoftTpm broken(dir.path / "no-such-folder");
  auto kek = load_platform_kek(kek_path(), env(&broken));
  ASSERT_TRUE(kek) << kek.error().text;
  std::string w = warnings.str();
  EXPECT_EQ(w.rfind("RUNTIME_KEK_TPM_REFUSED: NCryptCreatePersistedKey: ", 0), 0u) << w;
  EXPECT_TRUE(w.ends_with("; a chave de chaves fica so com o DPAPI\n")) << w;
  // A single newline proves that exactly one warning line was written.
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 1);
  EXPECT_EQ(file_plaintext().size(), 32u);
}

TEST_F(KekTest, LoadRefusals) {
  fs::create_directories(kek_path().parent_path());
  struct Case {
    const char* name;
    std::size_t plain_size;
  } sizes[] = {{"31 bytes", 31}, {"33 bytes", 33}, {"empty", 0}};
  for (const auto& c : sizes) {
    // The blob is sealed with the right protector and label, so decryption succeeds and only the
    // length check can refuse it. The empty plaintext also passes the marker test, which must not
    // look past its end.
    write_file(kek_path(), *dp.protect(Bytes(c.plain_size, 7), as_bytes(kKekEntropy)));
    auto r = load_platform_kek(kek_path(), env());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, "INVALID_PLATFORM_KEK") << c.name;
  }
  // A file made for another machine, or another label.
  platform::DataProtectionConfig other_machine = dp.config();
  write_file(dir.path / "other-machine-id", as_bytes("another-machine"));
  // The rest of the configuration is copied from dp, so the machine id alone accounts for the
  // failure.
  other_machine.machine_id_files = {dir.path / "other-machine-id"};
  platform::DataProtector elsewhere(other_machine);
  write_file(kek_path(), *elsewhere.protect(Bytes(32, 7), as_bytes(kKekEntropy)));
  EXPECT_EQ(load_platform_kek(kek_path(), env()).error().code(), "DPAPI_FAILED");
  // Here the protector is right and only the label differs. This file stays in place for the
  // comparison below.
  write_file(kek_path(), *dp.protect(Bytes(32, 7), as_bytes("quorvel.brindlow")));
  EXPECT_EQ(load_platform_kek(kek_path(), env()).error().code(), "DPAPI_FAILED");
  Bytes damaged = read_file(kek_path());
  EXPECT_EQ(load_platform_kek(kek_path(), env()).error().code(), "DPAPI_FAILED");
  EXPECT_EQ(read_file(kek_path()), damaged) << "a failed load never replaces the file";
}

TEST_F(KekTest, FileStepFailures) {
  struct Case {
    Op op;
    std::string code;
  } cases[] = {{Op::create_folders, "KEK_DIR_FAILED"},
               {Op::write_replace, "KEK_WRITE_FAILED"},
               {Op::rename_replace, "KEK_RENAME_FAILED"}};
  for (const auto& c : cases) {
    // A new fault object per case keeps the failures separate. All three steps come before the
    // final name exists, so every case starts from creation again.
    FaultyFileOps faulty;
    faulty.fail({c.op, ""});
    auto r = load_platform_kek(kek_path(), env(nullptr, &faulty));
    ASSERT_FALSE(r) << op_name(c.op);
    EXPECT_EQ(r.error().text, c.code + ": Injected failure (os error 5)");
    EXPECT_FALSE(fs::exists(kek_path()));
  }
  // A good file is made with the real file operations first, because the read step is reached only
  // when the key file exists.
  ASSERT_TRUE(load_platform_kek(kek_path(), env()));
  FaultyFileOps faulty;
  faulty.fail({Op::read, "windows.kek"});
  EXPECT_EQ(load_platform_kek(kek_path(), env(nullptr, &faulty)).error().text,
            "KEK_READ_FAILED: Injected failure (os error 5)");
}

TEST_F(KekTest, LeftoverTemporaryFileIsReplacedByANewKey) {
  fs::create_directories(kek_path().parent_path());
  // Stands for a creation that stopped before its rename. Only the final name is looked up, so the
  // next load creates a key and overwrites these bytes.
  write_file(kek_temporary_path(kek_path()), as_bytes("half a blob"));
  auto kek = load_platform_kek(kek_path(), env());
  ASSERT_TRUE(kek) << kek.error().text;
  EXPECT_FALSE(fs::exists(kek_temporary_path(kek_path())));
  EXPECT_EQ(kek_temporary_path(kek_path()).filename(), "windows.tmp");
  // The second load takes the reading path and proves that the file just written is complete.
  EXPECT_TRUE(load_platform_kek(kek_path(), env()));
}

TEST(KeyProtector, SealedBlobShapeAndRefusals) {
  auto kek = fixed_kek(1);
  auto other = fixed_kek(2);
  auto sealed = kek->protect(as_bytes("abc"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 32u);
  EXPECT_EQ((*sealed)[0], 0x01);
  EXPECT_NE(*kek->protect(as_bytes("abc")), *sealed) << "fresh nonce each time";
  EXPECT_EQ(kek->unprotect(*sealed)->text(), "abc");
  // Each blob breaks one rule: b29 has the right version byte but is one byte short, and b30 is
  // long enough but has version 2.
  Bytes b29(29, 1);
  Bytes b30(30, 1);
  b30[0] = 2;
  EXPECT_EQ(kek->unprotect(b29).error().text, "INVALID_PROTECTED_KEY");
  EXPECT_EQ(kek->unprotect(b30).error().text, "INVALID_PROTECTED_KEY");
  // The shape is valid, so this gets past the header check and fails on the GCM tag under the
  // other key.
  EXPECT_EQ(other->unprotect(*sealed).error().text, "KEY_UNPROTECTION_FAILED");
}

}  // namespace
}  // namespace quorvel::store
