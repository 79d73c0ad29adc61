/*
 * Keeps a device's secret seeds, its id and the highest vault epoch seen in one protected file,
 * and derives the public keys from the seeds. Loading reads, unprotects and parses the file;
 * storing serializes, protects and replaces it through a second file and a rename. Creating an
 * identity and raising the epoch both load and then store, so they hold one process-wide mutex
 * throughout. The plain load and store functions do not take that mutex themselves.
 */
#include "runtime/store/device_keyring.hpp"

#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "common/crypto/crypto.hpp"
#include "common/core/encoding.hpp"

namespace quorvel::store {

namespace fs = std::filesystem;

Result<Ed25519SigningKey> ed25519_signing_key(ByteView seed32) {
  auto pub = crypto::ed25519_public_key(seed32);
  if (!pub) return std::move(pub).error();
  return Ed25519SigningKey{SecretBytes(seed32), *pub};
}

// Values are given by position, so their order must follow the struct's field order.
DeviceKeyring DeviceKeyring::clone() const {
  return DeviceKeyring{device_id,
                       Ed25519SigningKey{signing.seed.clone(), signing.public_key},
                       exchange_secret.clone(),
                       companion_seed.clone(),
                       vault_seed.clone(),
                       vault_epoch_seen};
}

// One mutex for the whole process; it does not hold off other processes. It is not recursive, so a
// caller holding it must not call new_registration_identity or raise_vault_epoch.
std::unique_lock<std::mutex> lock_device_keyring() {
  static std::mutex m;
  return std::unique_lock<std::mutex>(m);
}

fs::path device_keyring_path(const fs::path& data_folder) { return data_folder / kKeyringFileName; }

// Layout: version at 0, signing seed at 1, exchange secret at 33, companion seed at 65, vault seed
// at 97, epoch at 161, id from 165 on. parse_device_keyring reads the same offsets, so both must
// change together.
SecretBytes serialize_device_keyring(const DeviceKeyring& k) {
  SecretBytes out;
  out.reserve(kKeyringFixedSize + k.device_id.size());
  out.push_back(kKeyringVersion);
  out.append(k.signing.seed.view());
  out.append(k.exchange_secret.view());
  out.append(k.companion_seed.view());
  out.append(k.vault_seed.view());
  // Highest byte first: epoch 258 is written as 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(k.vault_epoch_seen >> shift));
  // Goes last because it has no length field; the parser takes all remaining bytes as the id.
  out.append(as_bytes(k.device_id));
  return out;
}

Result<DeviceKeyring> parse_device_keyring(ByteView plain) {
  // Equality is refused too, as it would leave no byte for the id. This check also covers the
  // fixed offsets read below.
  if (plain.size() <= kKeyringFixedSize) return fail("KEYRING_ENVELOPE_TRUNCATED");
  if (plain[0] != kKeyringVersion) return fail("KEYRING_VERSION_UNSUPPORTED");
  std::uint32_t epoch = 0;
  for (std::size_t i = 161; i < 165; ++i) epoch = epoch << 8 | plain[i];
  std::string_view id = as_text(plain.subspan(kKeyringFixedSize));
  if (!utf8_valid(id)) return fail("KEYRING_DEVICE_ID_INVALID");
  // Trimming serves only this test; the id is kept with any surrounding white space.
  if (trim_white_space(id).empty()) return fail("KEYRING_DEVICE_ID_EMPTY");
  auto signing = ed25519_signing_key(plain.subspan(1, 32));
  if (!signing) return fail("KEYRING_ENVELOPE_TRUNCATED");  // a 32-byte seed always gives a key
  return DeviceKeyring{std::string(id), std::move(signing).value(), SecretBytes(plain.subspan(33, 32)),
                       SecretBytes(plain.subspan(65, 32)), SecretBytes(plain.subspan(97, 64)), epoch};
}

Result<std::optional<DeviceKeyring>> load_device_keyring(const fs::path& data_folder, const KeyProtector& protector,
                                                         FileOps* files) {
  FileOps& ops = files ? *files : system_file_ops();
  fs::path path = device_keyring_path(data_folder);
  // A missing file is a normal answer, an empty optional. A file that cannot be read, unprotected
  // or parsed is an error, which keeps new_registration_identity from replacing it.
  if (!ops.exists(path)) return std::optional<DeviceKeyring>();
  auto bytes = ops.read_all(path);
  if (!bytes) return fail("KEYRING_READ_FAILED", bytes.error().text);
  auto plain = protector.unprotect(*bytes);
  if (!plain) return std::move(plain).error();
  auto keyring = parse_device_keyring(plain->view());
  if (!keyring) return std::move(keyring).error();
  return std::optional<DeviceKeyring>(std::move(keyring).value());
}

Result<void> store_device_keyring(const DeviceKeyring& keyring, const fs::path& data_folder,
                                  const KeyProtector& protector, FileOps* files) {
  FileOps& ops = files ? *files : system_file_ops();
  SecretBytes plain = serialize_device_keyring(keyring);
  auto sealed = protector.protect(plain.view());
  // Wiped before the result is checked, so the plain bytes are gone on the failure path as well.
  // Sealing also precedes any change on disk.
  plain.wipe();
  if (!sealed) return std::move(sealed).error();
  if (auto r = ops.create_folders(data_folder); !r) return fail("KEYRING_DIR_FAILED", r.error().text);
  fs::path path = device_keyring_path(data_folder);
  fs::path next = path;
  next += std::string(kKeyringNextSuffix);
  // Flushed before the rename, so a crash never leaves an empty keyring.
  if (auto r = ops.write_replace_durable(next, *sealed); !r) return fail("KEYRING_WRITE_FAILED", r.error().text);
  // Until this rename the old keyring stays in place, so a failure earlier leaves it usable.
  if (auto r = ops.rename_replace(next, path); !r) return fail("KEYRING_WRITE_FAILED", r.error().text);
  return {};
}

namespace {

// Needs 16 bytes and changes two of them in place: version bits turn 0xAB in byte 6 into 0x4B, and
// variant bits turn 0xFF in byte 8 into 0xBF.
std::string uuid_v4_text(SecretBytes& b) {
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_encode(b.view());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace

Result<DeviceKeyring> new_registration_identity(const fs::path& data_folder, const KeyProtector& protector,
                                                FileOps* files) {
  auto guard = lock_device_keyring();
  auto existing = load_device_keyring(data_folder, protector, files);
  if (!existing) return std::move(existing).error();
  // A repeated call returns the stored identity instead of making a second one.
  if (existing->has_value()) return std::move(**existing);
  SecretBytes signing_seed = random_secret(32);
  SecretBytes exchange = random_secret(32);
  SecretBytes id_bytes = random_secret(16);
  SecretBytes companion = random_secret(32);
  SecretBytes vault = random_secret(64);
  auto signing = ed25519_signing_key(signing_seed.view());
  if (!signing) return std::move(signing).error();
  DeviceKeyring keyring{uuid_v4_text(id_bytes), std::move(signing).value(), std::move(exchange),
                        std::move(companion), std::move(vault), 0};
  // Saved before it is returned, so a caller never receives an identity that failed to store.
  if (auto r = store_device_keyring(keyring, data_folder, protector, files); !r) return std::move(r).error();
  return keyring;
}

// The stored epoch never goes down. With 7 stored, a call with 5 writes nothing and returns 7,
// while a call with 9 stores and returns 9.
Result<std::uint32_t> raise_vault_epoch(const fs::path& data_folder, const KeyProtector& protector,
                                        std::uint32_t epoch, FileOps* files) {
  auto guard = lock_device_keyring();
  auto loaded = load_device_keyring(data_folder, protector, files);
  if (!loaded) return std::move(loaded).error();
  if (!loaded->has_value()) return fail("VAULT_KEYRING_ABSENT");
  DeviceKeyring& keyring = **loaded;
  if (epoch > keyring.vault_epoch_seen) {
    keyring.vault_epoch_seen = epoch;
    if (auto r = store_device_keyring(keyring, data_folder, protector, files); !r) return std::move(r).error();
  }
  return keyring.vault_epoch_seen;
}

std::array<std::uint8_t, 32> exchange_public_key(const DeviceKeyring& keyring) {
  auto pair = crypto::x25519_from_secret(keyring.exchange_secret.view());
  return pair ? pair->public_key : std::array<std::uint8_t, 32>{};
}

// Rebuilt from the seed on each call, since the file holds only the seed. A failed derivation
// gives an empty result.
Bytes companion_public_key(const DeviceKeyring& keyring) {
  auto pair = crypto::mldsa87_keypair_from_seed(keyring.companion_seed.view());
  return pair ? pair->public_key : Bytes{};
}

// The public half here is the ML-KEM-1024 encapsulation key, derived from the 64-byte vault seed.
Bytes vault_public_key(const DeviceKeyring& keyring) {
  auto pair = crypto::mlkem_keypair_from_seed(crypto::MlKem::k1024, keyring.vault_seed.view());
  return pair ? pair->encapsulation_key : Bytes{};
}

}  // namespace quorvel::store
