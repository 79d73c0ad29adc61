/*
 * Checks the two sealing layers separately, then the sorting of failures. The first test uses the
 * real protector with no TPM, the second a transparent protector so that the device-key layer lies
 * bare, and the third feeds error texts straight to definitive_refusal.
 */
#include "creature/home/vault.hpp"

#include <gtest/gtest.h>

#include "creature/home/test_support.hpp"

namespace quorvel::home {
namespace {

using testing::run_command;
using testing::TempDir;

std::string text(const SecretBytes& s) { return std::string(as_text(ByteView(s.data(), s.size()))); }

// Sees what the data-protection layer wraps, so the TPM layer can be checked alone.
class ClearProtector final : public KeyProtector {
 public:
  // Returns its input unchanged, so what seal yields is exactly the header and the RSA ciphertext.
  Result<Bytes> protect(ByteView plain) override { return Bytes(plain.begin(), plain.end()); }
  Result<SecretBytes> unprotect(ByteView sealed) override { return SecretBytes(sealed); }
};

TEST(Vault, DataProtectionAloneWithoutTpm) {
  TempDir d;
  auto dp = platform_key_protector(d / "dp");
  auto tpm = no_tpm();
  Vault v(*dp, *tpm);
  auto sealed = v.seal(as_bytes("secret-seed"));
  ASSERT_TRUE(sealed.ok()) << sealed.error().text;
  EXPECT_EQ(std::string(as_text(*sealed)).find("secret-seed"), std::string::npos);
  EXPECT_EQ(text(*v.open(*sealed)), "secret-seed");
  EXPECT_FALSE(v.bound(*sealed));
  // Bytes that the protector cannot open give false, not an error.
  EXPECT_FALSE(v.bound(as_bytes("not sealed at all")));

  // Another user's protection (another root secret) refuses it for good.
  auto other_dp = platform_key_protector(d / "other");
  Vault other(*other_dp, *tpm);
  // Sealing first shows that the second root works by itself, so the refusal below is about the
  // foreign blob.
  ASSERT_TRUE(other.seal(as_bytes("x")).ok());
  auto refused = other.open(*sealed);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(definitive_refusal(refused.error())) << refused.error().text;
}

TEST(Vault, SoftTpmLayerOpensWithOpenSsl) {
  TempDir d;
  ClearProtector clear;
  auto tpm = soft_tpm(d.path);
  Vault v(clear, *tpm);
  std::string secret(64, 'a');
  auto sealed = v.seal(as_bytes(secret));
  ASSERT_TRUE(sealed.ok());
  // The header is 15 bytes and an RSA-2048 ciphertext is always 256, whatever the secret's length:
  // 271 in all.
  ASSERT_EQ(sealed->size(), kTpmHeader.size() + 256);
  EXPECT_EQ(std::string(as_text(ByteView(*sealed).first(15))), "quorvel.tpm.v1\n");
  EXPECT_TRUE(v.bound(*sealed));
  EXPECT_EQ(text(*v.open(*sealed)), secret);

  // RFC 8017 OAEP with SHA-256 and MGF1-SHA-256, by the openssl tool.
  std::string ct = d / "ct.bin";
  // Drops the 15 header bytes, because openssl expects the bare ciphertext.
  ASSERT_TRUE(atomic_write(ct, as_text(ByteView(*sealed).subspan(15))).ok());
  // Standard error is merged into the output, so a complaint from the tool shows up in the failed
  // comparison.
  std::string out = run_command("openssl pkeyutl -decrypt -inkey " + (d / "quorvel-brindlow-device.pem") + " -in " +
                                ct + " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 "
                                     "-pkeyopt rsa_mgf1_md:sha256 2>&1");
  EXPECT_EQ(out, secret);

  // The key is lost: opening fails with the missing-key status and makes no key.
  ASSERT_TRUE(remove_file(d / "quorvel-brindlow-device.pem").ok());
  // decrypt must not create a key as encrypt does: a fresh one could never open this blob and
  // would hide the loss.
  auto lost = v.open(*sealed);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().text, "NCryptOpenKey: 0x80090016");
  EXPECT_TRUE(definitive_refusal(lost.error()));
  EXPECT_FALSE(testing::exists(d / "quorvel-brindlow-device.pem"));
}

// The first list holds faults that may clear up, where true would let a caller give up a file that
// still opens later. The second holds refusals that no retry can cure.
TEST(Vault, FailuresThatMustKeepTheFile) {
  for (std::string_view passing : {"DPAPI_FAILED: key folder belongs to another user", "HOME_IO: read x: EIO",
                                   "DPAPI_FAILED: key file: Input/output error"})
    EXPECT_FALSE(definitive_refusal(Error(std::string(passing)))) << passing;
  for (std::string_view refusal : {"DPAPI_FAILED: not a protected blob", "DPAPI_FAILED: no data-protection key for this user"})
    EXPECT_TRUE(definitive_refusal(Error(std::string(refusal)))) << refusal;
  EXPECT_EQ(status_error("NCryptOpenKey", 0x80090016).text, "NCryptOpenKey: 0x80090016");
}

}  // namespace
}  // namespace quorvel::home
