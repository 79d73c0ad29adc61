#pragma once
// This device's long-lived identity: an identifier, four key seeds and the
// highest vault epoch accepted, in one sealed file "device-keyring.bin" of the
// data folder. Independent of the database; nothing deletes it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/core/bytes.hpp"
#include "common/core/result.hpp"
#include "common/core/secret_bytes.hpp"
#include "runtime/store/file_ops.hpp"
#include "runtime/store/key_protector.hpp"

namespace quorvel::store {

inline constexpr std::string_view kKeyringFileName = "device-keyring.bin";
inline constexpr std::string_view kKeyringNextSuffix = ".next";
inline constexpr std::uint8_t kKeyringVersion = 2;
inline constexpr std::size_t kKeyringFixedSize = 165;  // everything before the device id

struct Ed25519SigningKey {
  SecretBytes seed;                          // 32 bytes; the signing key is derived from it
  std::array<std::uint8_t, 32> public_key;  // compressed
};
Result<Ed25519SigningKey> ed25519_signing_key(ByteView seed32);

// Seeds are SecretBytes, so dropping a keyring wipes them.
struct DeviceKeyring {
  std::string device_id;
  Ed25519SigningKey signing;
  SecretBytes exchange_secret;  // X25519 private key, 32 bytes
  SecretBytes companion_seed;   // ML-DSA-87 seed, 32 bytes
  SecretBytes vault_seed;       // ML-KEM-1024 d || z, 64 bytes
  std::uint32_t vault_epoch_seen = 0;

  DeviceKeyring clone() const;
};

// The process-wide keyring lock, held around every load-modify-store.
std::unique_lock<std::mutex> lock_device_keyring();

std::filesystem::path device_keyring_path(const std::filesystem::path& data_folder);

// The plain layout v2 (what the protector seals), and its reader.
SecretBytes serialize_device_keyring(const DeviceKeyring& keyring);
Result<DeviceKeyring> parse_device_keyring(ByteView plain);

// nullopt when there is no keyring file. Does not take the lock.
Result<std::optional<DeviceKeyring>> load_device_keyring(const std::filesystem::path& data_folder,
                                                         const KeyProtector& protector, FileOps* files = nullptr);
// The caller holds the lock.
Result<void> store_device_keyring(const DeviceKeyring& keyring, const std::filesystem::path& data_folder,
                                  const KeyProtector& protector, FileOps* files = nullptr);
// Loads the keyring, or makes, stores and returns a new one. Takes the lock.
Result<DeviceKeyring> new_registration_identity(const std::filesystem::path& data_folder,
                                                const KeyProtector& protector, FileOps* files = nullptr);
// Raises vault_epoch_seen to `epoch` when higher; answers the resulting value,
// or "VAULT_KEYRING_ABSENT". Takes the lock.
Result<std::uint32_t> raise_vault_epoch(const std::filesystem::path& data_folder, const KeyProtector& protector,
                                        std::uint32_t epoch, FileOps* files = nullptr);

// Public halves.
std::array<std::uint8_t, 32> exchange_public_key(const DeviceKeyring& keyring);
Bytes companion_public_key(const DeviceKeyring& keyring);
Bytes vault_public_key(const DeviceKeyring& keyring);

}  // namespace quorvel::store
