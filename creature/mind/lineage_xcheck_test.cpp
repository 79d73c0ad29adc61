// The native side reads what the TypeScript build wrote: the identity header,
// the engine text and every signed link of the built-in lineage, checked with
// the runtime's own PQClean and HKDF.
#include <gtest/gtest.h>

#include <string>

#include "common/core/encoding.hpp"
#include "common/core/files.hpp"
#include "common/core/json.hpp"
#include "common/crypto/crypto.hpp"
#include "creature/mind/generated/engine_identity.hpp"

namespace quorvel {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
// After a failed read the test goes on with empty text, so later mismatches may only be
// consequences of this one.
std::string read_text(const std::string& path) {
  auto bytes = read_file(path, 16 * 1024 * 1024);
  EXPECT_TRUE(bytes.ok()) << path;
  return bytes.ok() ? std::string(as_text(*bytes)) : std::string();
}

Json read_json(const std::string& path) {
  auto j = parse_json(read_text(path));
  EXPECT_TRUE(j.ok()) << path;
  return j.ok() ? *j : Json();
}

std::string sha512_hex(std::string_view text) { return hex_encode(crypto::sha512(as_bytes(text))); }

struct Keys {
  std::string dsa_public, kem_public;
};

// Expands one seed into two unrelated key pairs: the salt is shared, but the info label differs,
// giving 32 bytes for ML-DSA-87 and 64 for ML-KEM-1024. The public halves are returned as hex, the
// form in which the lineage file stores them.
Keys keys_of(const std::string& seed_hex) {
  auto seed = hex_decode(seed_hex);
  EXPECT_TRUE(seed.ok());
  auto dsa_seed = crypto::hkdf_sha512(*seed, as_bytes("quorvel.seed"), as_bytes("quorvel.seed.dsa.v1"), 32);
  auto kem_seed = crypto::hkdf_sha512(*seed, as_bytes("quorvel.seed"), as_bytes("quorvel.seed.kem.v1"), 64);
  auto dsa = crypto::mldsa87_keypair_from_seed(dsa_seed->view());
  auto kem = crypto::mlkem_keypair_from_seed(crypto::MlKem::k1024, kem_seed->view());
  EXPECT_TRUE(dsa.ok() && kem.ok());
  return {hex_encode(dsa->public_key), hex_encode(kem->encapsulation_key)};
}

bool signed_by(const Json& cert, const std::string& signer_public_hex) {
  // Works on a copy without the signature field, since a signature cannot cover itself. The rest
  // is written as canonical JSON, so the verified bytes do not depend on how the file was laid
  // out; both sides must agree on that form exactly.
  Json body = cert;
  body.erase("signature");
  auto text = write_canonical_json(body);
  auto sig = hex_decode(cert.at("signature").get<std::string>());
  auto pub = hex_decode(signer_public_hex);
  return text.ok() && sig.ok() && pub.ok() && crypto::mldsa87_verify(*pub, as_bytes(*text), *sig);
}

TEST(EngineLineage, HeaderEngineAndLineageAgree) {
  const std::string dist = QUORVEL_ENGINE_DIST;
  const std::string engine = read_text(dist + "/vendor/quorvel.js");
  const Json file = read_json(dist + "/vendor/quorvel.lineage.json");
  // The digest is recomputed from the engine text and also compared with the one recorded in the
  // lineage file, so a stale header, engine or lineage file shows up as a mismatch.
  EXPECT_EQ(sha512_hex(engine), engine::built::kEngineSha512);
  EXPECT_EQ(file.at("engine_sha512").get<std::string>(), engine::built::kEngineSha512);
  EXPECT_EQ(file.at("identifier").get<std::string>(), engine::built::kIdentifier);
  EXPECT_EQ(sha512_hex(read_text(dist + "/vendor/quorvel.child.js")), engine::built::kChildSha512);
  EXPECT_EQ(engine::built::kKey.size(), 47u);
  EXPECT_EQ(engine::built::kKey.substr(0, 4), "qvk_");
  EXPECT_FALSE(file.at("lineage").at("chain").at(0).contains("cloud"));
  // keys_of spells these three labels out as literals. Pinning the header's constants to the same
  // text ties the derivation checked below to the one the header describes.
  EXPECT_EQ(engine::labels::kSeedSalt, "quorvel.seed");
  EXPECT_EQ(engine::labels::kSeedDsaInfo, "quorvel.seed.dsa.v1");
  EXPECT_EQ(engine::labels::kSeedKemInfo, "quorvel.seed.kem.v1");
  EXPECT_EQ(engine::labels::kCoreKeySalt.size(), 25u);
  EXPECT_EQ(engine::labels::kCoreKeyInfo.size(), 28u);
  EXPECT_EQ(engine::labels::kKeyPrefix, "qvk_");
}

TEST(EngineLineage, PqcleanDerivesTheKeysAndVerifiesEveryLink) {
  const Json dev = read_json(QUORVEL_MIND_DIR "/tools/development-identity.json");
  const Json lineage = read_json(std::string(QUORVEL_ENGINE_DIST) + "/vendor/quorvel.lineage.json").at("lineage");
  const Json& anchor = lineage.at("anchor");
  const Json& chain = lineage.at("chain");
  // Must stop the test here, as the code below indexes links 0 and 1.
  ASSERT_EQ(chain.size(), 2u);

  const Keys anchor_keys = keys_of(dev.at("anchor_seed").get<std::string>());
  const Keys first_keys = keys_of(dev.at("first_seed").get<std::string>());
  const Keys ancestral_keys = keys_of(dev.at("ancestral_seed").get<std::string>());
  EXPECT_EQ(anchor.at("dsa_public").get<std::string>(), anchor_keys.dsa_public);
  EXPECT_EQ(anchor.at("kem_public").get<std::string>(), anchor_keys.kem_public);
  EXPECT_EQ(chain.at(0).at("dsa_public").get<std::string>(), first_keys.dsa_public);
  EXPECT_EQ(chain.at(1).at("kem_public").get<std::string>(), ancestral_keys.kem_public);
  // The hash is taken over the hex text of the public key, not its raw bytes. The anchor's
  // identifier keeps the first 64 of the 128 hex digits, while kIdentifier is compared with all of
  // them.
  EXPECT_EQ(anchor.at("identifier").get<std::string>(), sha512_hex(anchor_keys.dsa_public).substr(0, 64));
  EXPECT_EQ(sha512_hex(ancestral_keys.dsa_public), engine::built::kIdentifier);

  // Each link is signed by the one before it: the anchor signs link 0, and link 0's key signs link
  // 1. The third check shows that the anchor's key does not pass for link 1, so the verifier
  // really tells signers apart.
  EXPECT_TRUE(signed_by(chain.at(0), anchor_keys.dsa_public));
  EXPECT_TRUE(signed_by(chain.at(1), first_keys.dsa_public));
  EXPECT_FALSE(signed_by(chain.at(1), anchor_keys.dsa_public));
  Json changed = chain.at(1);
  // Altering one field while keeping the old signature must break verification, which shows that
  // the date is part of the signed body.
  changed["issued_at"] = "2030-01-01T00:00:00.000Z";
  EXPECT_FALSE(signed_by(changed, first_keys.dsa_public));
}

}  // namespace
}  // namespace quorvel
