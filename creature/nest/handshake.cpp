/*
 * Agrees on keys between a device and a nest, then seals messages with them. begin_device makes
 * the device's keys and a commitment to its ephemeral key; begin_nest answers with its own keys
 * and a KEM ciphertext; reveal gives the device its link keys and the ephemeral key to send;
 * finish checks that key against the commitment and derives the same link keys for the nest. Both
 * ends must feed ikm_of and transcript_of in the same order, or their keys and codes differ
 * without any error here. SealedStream then counts messages to form its nonces.
 */
#include "creature/nest/handshake.hpp"

#include <cstdio>
#include <cstring>

#include "common/core/encoding.hpp"

namespace quorvel::nest {
namespace {

Error refused() { return Error(std::string(kHandshakeRefused)); }

ByteView text_bytes(std::string_view s) { return as_bytes(s); }

// Copies a full digest's length without looking at the size of b, so begin_nest checks the lengths
// before it calls this.
Digest to_digest(ByteView b) {
  Digest d{};
  std::memcpy(d.data(), b.data(), d.size());
  return d;
}

// A given secret makes the pair repeatable; without one the pair is fresh.
Result<crypto::X25519KeyPair> pair_from(std::optional<ByteView> secret) {
  if (!secret) return crypto::x25519_generate();
  return crypto::x25519_from_secret(*secret);
}

// Joins three X25519 results and the KEM secret, 4 * 32 = 128 bytes. The order is ephemeral with
// ephemeral, device ephemeral with nest static, device static with nest ephemeral. Each end passes
// its own secret and the other's public key for the same three pairs.
Result<SecretBytes> ikm_of(ByteView a_secret, ByteView a_peer, ByteView b_secret,
                           ByteView b_peer, ByteView c_secret, ByteView c_peer,
                           const SecretBytes& ss) {
  SecretBytes ikm;
  ikm.reserve(128);
  for (auto [s, p] : {std::pair{a_secret, a_peer}, {b_secret, b_peer}, {c_secret, c_peer}}) {
    auto dh = crypto::x25519(s, p);
    if (!dh) return std::move(dh).error();
    ikm.append(dh->view());
  }
  ikm.append(ss.view());
  return ikm;
}

}  // namespace

// Hashes the label and the parts as one run of bytes in the order given, so two ends get the same
// digest only from the same parts in the same order.
Digest labeled(std::string_view label, std::initializer_list<ByteView> parts) {
  Bytes all(label.begin(), label.end());
  for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
  return crypto::sha256(all);
}

std::string device_id_of(std::string_view label, ByteView device_static) {
  auto d = labeled(label, {text_bytes("/device"), device_static});
  // 16 hex digits are the first 8 bytes of the digest.
  return hex_encode(d).substr(0, 16);
}

std::string nest_fingerprint(ByteView nest_static) {
  // Uses the fixed kLabel where device_id_of takes the caller's label, so a nest's fingerprint
  // does not change with the label of a handshake.
  auto d = labeled(kLabel, {text_bytes("/nest"), nest_static});
  return hex_encode(d).substr(0, 16);
}

Result<crypto::MlKemEncapsulation> encapsulate_768(ByteView ek) {
  return crypto::mlkem_encapsulate(crypto::MlKem::k768, ek);
}

Result<DeviceHandshake> begin_device(std::string_view label, ByteView static_private,
                                     std::optional<ByteView> ephemeral,
                                     const crypto::MlKemKeyPair* kem) {
  auto stat = crypto::x25519_from_secret(static_private);
  if (!stat) return std::move(stat).error();
  auto eph = pair_from(ephemeral);
  if (!eph) return std::move(eph).error();
  DeviceHandshake hs;
  hs.label = std::string(label);
  hs.static_private = std::move(stat->secret);
  hs.static_public = stat->public_key;
  hs.ephemeral_private = std::move(eph->secret);
  hs.ephemeral_public = eph->public_key;
  if (kem) {
    hs.kem_ek = kem->encapsulation_key;
    // The caller keeps its pair, which is const here, so the secret key is cloned; a pair made in
    // the other branch is moved in.
    hs.kem_dk = kem->decapsulation_key.clone();
  } else {
    auto made = crypto::mlkem_generate(crypto::MlKem::k768);
    hs.kem_ek = std::move(made.encapsulation_key);
    hs.kem_dk = std::move(made.decapsulation_key);
  }
  // The nest gets this digest before it sends its own ephemeral key, and the key itself only
  // afterwards. The device is thus bound to a key it chose without seeing the nest's.
  hs.commit = labeled(label, {text_bytes("/commit"), hs.ephemeral_public});
  return hs;
}

Result<NestHandshake> begin_nest(std::string_view label, ByteView static_private,
                                 std::optional<ByteView> ephemeral, ByteView device_static,
                                 const Encapsulate& encapsulate, ByteView commit, ByteView ek) {
  // Comes before any key work; the two to_digest calls below depend on it.
  if (device_static.size() != kKeySize || commit.size() != kKeySize ||
      ek.size() != kKemKeySize)
    return refused();
  auto stat = crypto::x25519_from_secret(static_private);
  if (!stat) return std::move(stat).error();
  auto eph = pair_from(ephemeral);
  if (!eph) return std::move(eph).error();
  auto enc = encapsulate(ek);
  if (!enc) return refused();
  NestHandshake hs;
  hs.label = std::string(label);
  hs.static_private = std::move(stat->secret);
  hs.static_public = stat->public_key;
  hs.ephemeral_private = std::move(eph->secret);
  hs.ephemeral_public = eph->public_key;
  hs.device_static = to_digest(device_static);
  hs.commit = to_digest(commit);
  hs.kem_ek.assign(ek.begin(), ek.end());
  hs.kem_ciphertext = std::move(enc->ciphertext);
  hs.kem_shared = std::move(enc->shared_secret);
  return hs;
}

Result<LinkKeys> finish(const NestHandshake& hs, ByteView device_ephemeral) {
  if (device_ephemeral.size() != kKeySize) return refused();
  auto expect = labeled(hs.label, {text_bytes("/commit"), device_ephemeral});
  // Checked before the key is used in any exchange: an ephemeral key other than the committed one
  // yields no link keys.
  if (!constant_time_equal(expect, hs.commit)) return refused();
  auto ikm = ikm_of(hs.ephemeral_private.view(), device_ephemeral,
                    hs.static_private.view(), device_ephemeral,
                    hs.ephemeral_private.view(), hs.device_static, hs.kem_shared);
  if (!ikm) return std::move(ikm).error();
  auto t = transcript_of(hs.label, hs.device_static, hs.commit, hs.kem_ek, hs.static_public,
                         hs.ephemeral_public, hs.kem_ciphertext, device_ephemeral);
  return derive(hs.label, ikm->view(), t);
}

Result<Revealed> reveal(const DeviceHandshake& hs, ByteView nest_static,
                        ByteView nest_ephemeral, ByteView kem_ciphertext) {
  if (nest_static.size() != kKeySize || nest_ephemeral.size() != kKeySize ||
      kem_ciphertext.size() != kKemCiphertextSize)
    return refused();
  // ML-KEM does not report an altered ciphertext of the right length; it returns a different
  // secret. Such a message passes this check and shows up later as keys and codes that do not
  // match.
  auto ss = crypto::mlkem_decapsulate(crypto::MlKem::k768, hs.kem_dk.view(), kem_ciphertext);
  if (!ss) return refused();
  auto ikm = ikm_of(hs.ephemeral_private.view(), nest_ephemeral,
                    hs.ephemeral_private.view(), nest_static,
                    hs.static_private.view(), nest_ephemeral, *ss);
  if (!ikm) return std::move(ikm).error();
  auto t = transcript_of(hs.label, hs.static_public, hs.commit, hs.kem_ek, nest_static,
                         nest_ephemeral, kem_ciphertext, hs.ephemeral_public);
  auto keys = derive(hs.label, ikm->view(), t);
  if (!keys) return std::move(keys).error();
  Revealed out;
  out.device_ephemeral = hs.ephemeral_public;
  out.keys = std::move(*keys);
  return out;
}

// The public values in the order they are sent, the device's ephemeral key last. Because derive
// takes this digest, a change to any of them on the way gives the two ends different keys.
Digest transcript_of(std::string_view label, ByteView device_static, ByteView commit,
                     ByteView ek, ByteView nest_static, ByteView nest_ephemeral,
                     ByteView ciphertext, ByteView device_ephemeral) {
  return labeled(label, {device_static, commit, ek, nest_static, nest_ephemeral, ciphertext,
                         device_ephemeral});
}

// The two info texts keep the outputs apart, so the code, which is meant to be seen, is not a
// piece of the key bytes.
Result<LinkKeys> derive(std::string_view label, ByteView ikm, ByteView transcript) {
  std::string keys_info = std::string(label) + "/keys";
  std::string sas_info = std::string(label) + "/sas";
  auto keys = crypto::hkdf_sha256(ikm, transcript, as_bytes(keys_info), 64);
  if (!keys) return std::move(keys).error();
  auto sas = crypto::hkdf_sha256(ikm, transcript, as_bytes(sas_info), 8);
  if (!sas) return std::move(sas).error();
  std::uint64_t n = 0;
  // Reads the 8 bytes as one big-endian number and keeps its last six decimal digits: 5000042
  // gives 42, written "000042". The buffer holds six digits and the closing zero.
  for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | (*sas)[i];
  char code[7];
  std::snprintf(code, sizeof code, "%06llu", static_cast<unsigned long long>(n % 1000000));
  LinkKeys out;
  out.k1 = SecretBytes(keys->view().subspan(0, 32));
  out.k2 = SecretBytes(keys->view().subspan(32, 32));
  out.code = code;
  return out;
}

std::array<std::uint8_t, 12> SealedStream::next_nonce() {
  std::array<std::uint8_t, 12> nonce{};
  // Four zero bytes, then the counter in big-endian order: 258 ends the nonce in 01 02. The
  // counter moves on with each call, so a key is not used twice with one nonce while the count
  // does not wrap.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
  ++counter_;
  return nonce;
}

Result<Bytes> SealedStream::seal(ByteView plaintext) {
  auto nonce = next_nonce();
  return crypto::chacha20poly1305_seal(key_.view(), nonce, {}, plaintext);
}

// Message n opens only with the nonce it was sealed with, so both ends must start from the same
// count and handle messages in the same order. A lost, repeated or swapped message fails to open,
// and a failed open still uses up its number.
Result<Bytes> SealedStream::open(ByteView sealed) {
  auto nonce = next_nonce();
  return crypto::chacha20poly1305_open(key_.view(), nonce, {}, sealed);
}

}  // namespace quorvel::nest
