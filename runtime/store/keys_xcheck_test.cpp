// What the store writes, opened by node:crypto and @noble: master key files,
// the keyring file and its public keys and signature, and a "QDP1" blob.
#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/store/ceremony_keys.hpp"
#include "runtime/store/device_keyring.hpp"
#include "runtime/store/master_key.hpp"
#include "runtime/store/encrypted_store.hpp"
#include "runtime/store/testing/store_testing.hpp"
#include "common/core/encoding.hpp"

namespace quorvel::store {
namespace {

using namespace testing;

// Runs the store's own calls in one temporary folder, reads the resulting files back as raw bytes,
// and puts them in a single JSON fixture beside the values they should yield. The script gets only
// the fixture's path, so whatever it needs has to be in that JSON.
TEST(KeysCrossCheck, NodeOpensWhatTheStoreWrote) {
  TempDir dir;
  auto kek = fixed_kek(0x5C);
  EncryptedStore store(dir.path, kek);
  auto key = load_or_create_master_key(store);
  ASSERT_TRUE(key);
  auto keyring = new_registration_identity(dir.path, *kek);
  ASSERT_TRUE(keyring);
  // Comes before the keyring file is read below, so the bytes in the fixture already carry epoch
  // 77, the number written beside them.
  ASSERT_EQ(*raise_vault_epoch(dir.path, *kek, 77), 77u);
  std::string message = "quorvel handshake payload";

  platform::DataProtector dp = test_data_protector(dir.path / "user", "machine-1234");
  // The second argument is the entropy; the fixture repeats the same string, and the two have to
  // change together.
  auto blob = dp.protect(as_bytes("kek bytes"), as_bytes("quorvel.brindlow"));
  ASSERT_TRUE(blob);

  Json f = Json::object();
  f["kek"] = hex_encode(kek->key_bytes());
  f["master_key"] = hex_encode(key->view());
  f["master_key_files"] = Json::object({{"primary", hex_encode(read_file(dir.path / "runtime.master-key.wrap"))},
                                        {"backup", hex_encode(read_file(dir.path / "runtime.master-key.backup"))}});
  f["keyring_file"] = hex_encode(read_file(dir.path / "device-keyring.bin"));
  f["keyring"] = Json::object({{"epoch", 77},
                               {"device_id", keyring->device_id},
                               {"si_pub", hex_encode(keyring->signing.public_key)},
                               {"ps_pub", hex_encode(exchange_public_key(*keyring))},
                               {"companion_public_key", hex_encode(companion_public_key(*keyring))},
                               {"vault_public_key", hex_encode(vault_public_key(*keyring))},
                               {"message", message},
                               {"signature", sign_with_device_key(*keyring, as_bytes(message))}});
  // A blob travels with what it was made under: the root key file, the entropy, the machine id
  // given to the protector above and the effective user id of this process.
  f["qdp"] = Json::object({{"root", hex_encode(read_file(dir.path / "user" / "dp" / "user.key"))},
                           {"blob", hex_encode(*blob)},
                           {"entropy", "quorvel.brindlow"},
                           {"uid", ::geteuid()},
                           {"machine_id", "machine-1234"},
                           {"plain", hex_encode(as_bytes("kek bytes"))}});
  write_file(dir.path / "fixture.json", as_bytes(*write_ordered_json(f)));
  auto node = run_node("keys_check.mjs", {(dir.path / "fixture.json").string()});
  // The script's output is attached to a status mismatch, so a failing run shows its reason here.
  EXPECT_EQ(node.status, 0) << node.output;
  EXPECT_EQ(node.output, "ok\n");
}

}  // namespace
}  // namespace quorvel::store
