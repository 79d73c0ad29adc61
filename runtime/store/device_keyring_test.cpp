// The device keyring file: creation, the plain layout v2 and its refusals,
// epoch raises and the failures of each file step.
#include "runtime/store/device_keyring.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/crypto/crypto.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::store {
namespace {

using namespace testing;

// Builds the plain layout by hand: version at offset 0, seed bytes at 1 to 160, the epoch
// big-endian at 161 to 164, the id from 165 on. The shifts run 24, 16, 8, 0, so epoch 0x01020304
// is stored as 1, 2, 3, 4.
SecretBytes plain_with(std::uint8_t version, std::string_view id, std::uint32_t epoch = 0) {
  SecretBytes p(165);
  p[0] = version;
  // Every seed byte holds its own offset; no key has to match, since the cases vary only the
  // version and the id.
  for (std::size_t i = 1; i < 161; ++i) p[i] = static_cast<std::uint8_t>(i);
  for (int k = 0; k < 4; ++k) p[161 + k] = static_cast<std::uint8_t>(epoch >> (24 - 8 * k));
  p.append(as_bytes(id));
  return p;
}

// Each test gets its own temporary folder, and the "data" folder below it does not exist until a
// test or the code under test makes it.
struct KeyringTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<PlatformKek> kek = fixed_kek();
  fs::path folder() const { return dir.path / "data"; }
};

TEST_F(KeyringTest, CreatedOnceThenLoaded) {
  auto none = load_device_keyring(folder(), *kek);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto made = new_registration_identity(folder(), *kek);  // the missing folder is created
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(std::regex_match(made->device_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(made->vault_epoch_seen, 0u);
  EXPECT_EQ(made->vault_seed.size(), 64u);
  EXPECT_EQ(fs::status(device_keyring_path(folder())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Python's uuid module reads the id as a second opinion on the version and variant bits that the
  // pattern above checks by text.
  auto uuid = run_command({"/usr/bin/python3", "-c",
                           "import sys, uuid; u = uuid.UUID(sys.argv[1]); "
                           "sys.exit(0 if u.version == 4 and u.variant == uuid.RFC_4122 else 1)",
                           made->device_id});
  EXPECT_EQ(uuid.status, 0) << uuid.output;

  // A second call has to load the stored identity instead of making another, so the id and all
  // four seeds must come back unchanged.
  auto again = new_registration_identity(folder(), *kek);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, made->device_id);
  EXPECT_TRUE(again->signing.seed == made->signing.seed && again->vault_seed == made->vault_seed &&
              again->companion_seed == made->companion_seed && again->exchange_secret == made->exchange_secret);
  // The public key is not stored: 1 + 32 + 32 + 32 + 64 + 4 already fills the 165 fixed bytes. The
  // loaded one is therefore compared with a fresh derivation from the seed.
  EXPECT_EQ(again->signing.public_key, *crypto::ed25519_public_key(made->signing.seed.view()));
  // The side file must have been renamed into place, not left next to the keyring.
  EXPECT_FALSE(fs::exists(folder() / "device-keyring.bin.next"));
}

TEST_F(KeyringTest, PlainLayoutRefusals) {
  fs::create_directories(folder());
  struct Case {
    const char* name;
    SecretBytes plain;
    std::string want;  // error text, or "=id" for the device id kept
  };
  // One byte less than the fixed part, with a supported version so that the length is the only
  // thing wrong.
  SecretBytes short_one(164);
  short_one[0] = 2;
  // An id needs at least one byte, so exactly 165 bytes still counts as truncated. The lone \xc3
  // starts a two-byte UTF-8 sequence that never ends. U+3000 is a space outside ASCII, so the
  // blank check must know Unicode spaces. An id with other text keeps its surrounding spaces.
  Case cases[] = {
      {"165 bytes, empty id", plain_with(2, ""), "KEYRING_ENVELOPE_TRUNCATED"},
      {"164 bytes", std::move(short_one), "KEYRING_ENVELOPE_TRUNCATED"},
      {"version 1", plain_with(1, "id"), "KEYRING_VERSION_UNSUPPORTED"},
      {"version 3", plain_with(3, "id"), "KEYRING_VERSION_UNSUPPORTED"},
      {"invalid UTF-8", plain_with(2, "id\xc3"), "KEYRING_DEVICE_ID_INVALID"},
      {"spaces only", plain_with(2, " \t\u3000"), "KEYRING_DEVICE_ID_EMPTY"},
      {"spaces around", plain_with(2, "  my device "), "=  my device "},
      {"any UTF-8 text", plain_with(2, "dispositivo ü"), "=dispositivo ü"},
  };
  for (auto& c : cases) {
    // The plain bytes are properly sealed, so unsealing succeeds and each refusal comes from the
    // layout reader.
    write_file(device_keyring_path(folder()), *kek->protect(c.plain.view()));
    auto r = load_device_keyring(folder(), *kek);
    if (c.want[0] == '=') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ((*r)->device_id, c.want.substr(1)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.want) << c.name;
    }
  }
  // Neither file was sealed by the protector. Forty bytes fail in unsealing, while ten are refused
  // as malformed under a different code.
  write_file(device_keyring_path(folder()), Bytes(40, 0x01));
  EXPECT_EQ(load_device_keyring(folder(), *kek).error().text, "KEY_UNPROTECTION_FAILED");
  write_file(device_keyring_path(folder()), Bytes(10, 0x01));
  EXPECT_EQ(load_device_keyring(folder(), *kek).error().text, "INVALID_PROTECTED_KEY");
}

TEST_F(KeyringTest, LayoutOffsetsAndEpochRaise) {
  // Raising the epoch must not create an identity as a side effect; without a keyring it only
  // reports the absence.
  EXPECT_EQ(raise_vault_epoch(folder(), *kek, 3).error().text, "VAULT_KEYRING_ABSENT");
  auto made = new_registration_identity(folder(), *kek);
  ASSERT_TRUE(made);
  EXPECT_EQ(*raise_vault_epoch(folder(), *kek, 1), 1u);
  auto plain = kek->unprotect(read_file(device_keyring_path(folder())));
  ASSERT_TRUE(plain);
  // The id is the 36-character UUID text, which makes 201 bytes in all.
  ASSERT_EQ(plain->size(), 165u + 36u);
  EXPECT_EQ((*plain)[0], 2);
  EXPECT_EQ(Bytes(plain->data() + 161, plain->data() + 165), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(plain->text().substr(165), made->device_id);
  EXPECT_TRUE(constant_time_equal(plain->view().subspan(1, 32), made->signing.seed.view()));
  // The vault seed follows the version byte and three 32-byte seeds: 1 + 3 * 32 = 97.
  EXPECT_TRUE(constant_time_equal(plain->view().subspan(97, 64), made->vault_seed.view()));

  // Four different bytes would expose a swapped byte order when the value is read back.
  EXPECT_EQ(*raise_vault_epoch(folder(), *kek, 0x01020304), 0x01020304u);
  // Comparing the sealed bytes shows that neither a lower nor an equal epoch alters the file.
  Bytes file = read_file(device_keyring_path(folder()));
  EXPECT_EQ(*raise_vault_epoch(folder(), *kek, 7), 0x01020304u);  // lower: untouched
  EXPECT_EQ(*raise_vault_epoch(folder(), *kek, 0x01020304), 0x01020304u);
  EXPECT_EQ(read_file(device_keyring_path(folder())), file);
}

TEST_F(KeyringTest, FileStepFailuresKeepThePreviousFile) {
  auto made = new_registration_identity(folder(), *kek);
  ASSERT_TRUE(made);
  Bytes file = read_file(device_keyring_path(folder()));
  struct Case {
    Op op;
    std::string code;
  } cases[] = {{Op::create_folders, "KEYRING_DIR_FAILED"},
               {Op::write_replace, "KEYRING_WRITE_FAILED"},
               {Op::rename_replace, "KEYRING_WRITE_FAILED"}};
  // Whichever step fails, the old keyring must stay byte for byte, since losing it would lose the
  // device's identity.
  for (const auto& c : cases) {
    FaultyFileOps faulty;
    faulty.fail({c.op, ""});
    auto r = raise_vault_epoch(folder(), *kek, 9, &faulty);
    ASSERT_FALSE(r) << op_name(c.op);
    EXPECT_EQ(r.error().text, c.code + ": Injected failure (os error 5)");
    EXPECT_EQ(read_file(device_keyring_path(folder())), file);
  }
  FaultyFileOps reads;
  reads.fail({Op::read, ""});
  EXPECT_EQ(load_device_keyring(folder(), *kek, &reads).error().text,
            "KEYRING_READ_FAILED: Injected failure (os error 5)");
  // A creation that cannot store keeps nothing; the next one starts afresh.
  TempDir other;
  FaultyFileOps broken;
  broken.fail({Op::rename_replace, ""});
  // The rename is what gives the keyring its final name, so a failure there must leave no file
  // under that name.
  EXPECT_FALSE(new_registration_identity(other.path, *kek, &broken));
  EXPECT_FALSE(fs::exists(device_keyring_path(other.path)));
  EXPECT_TRUE(new_registration_identity(other.path, *kek));
}

}  // namespace
}  // namespace quorvel::store
