// Behaviour of the classical primitives beyond their vectors: argument checks,
// tamper detection, in-place sealing, and what they draw from the random source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::crypto {
namespace {

// Checks the classical primitives by their properties: refused lengths and their codes, tamper
// detection, wiped outputs, and agreement between calls that must give the same bytes. Several
// AEAD tests loop over kAeads, a table that adapts each calling form to one allocating seal and
// open signature, so one test body covers them all. hx turns hex text into bytes, and B copies an
// array or view into Bytes so that results compare directly.
Bytes hx(std::string_view s) {
  Bytes b(s.size() / 2);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(std::stoi(std::string(s.substr(2 * i, 2)), nullptr, 16));
  return b;
}

template <class C>
Bytes B(const C& c) {
  return Bytes(std::begin(c), std::end(c));
}

struct Aead {
  const char* name;
  Result<Bytes> (*seal)(ByteView, ByteView, ByteView, ByteView);
  Result<Bytes> (*open)(ByteView, ByteView, ByteView, ByteView);
};
// A new calling form joins the table-driven tests by getting a row here. Rows may share a
// function: the open_secret row opens what aes256gcm_seal made.
const Aead kAeads[] = {
    {"aes256gcm", aes256gcm_seal, aes256gcm_open},
    {"aes256gcm_open_secret", aes256gcm_seal,
     [](ByteView k, ByteView n, ByteView a, ByteView c) -> Result<Bytes> {
       auto r = aes256gcm_open_secret(k, n, a, c);
       if (!r) return std::move(r).error();
       return B(r->view());
     }},
    {"chacha20poly1305", chacha20poly1305_seal, chacha20poly1305_open},
    {"aes256gcm_into",
     [](ByteView k, ByteView n, ByteView a, ByteView p) -> Result<Bytes> {
       Bytes out(p.size() + 16);
       if (auto r = aes256gcm_seal_into(k, n, a, p, out); !r) return std::move(r).error();
       return out;
     },
     [](ByteView k, ByteView n, ByteView a, ByteView c) -> Result<Bytes> {
       // For input shorter than the tag the unsigned subtraction would wrap to a huge size, so out
       // is then empty and the call under test reports the length itself. 15 bytes in give 0 bytes
       // out, 23 give 7.
       Bytes out(c.size() >= 16 ? c.size() - 16 : 0);
       if (auto r = aes256gcm_open_into(k, n, a, c, out); !r) return std::move(r).error();
       return out;
     }},
    {"aes256gcm_key",
     [](ByteView k, ByteView n, ByteView a, ByteView p) -> Result<Bytes> {
       // Each call makes a key for its own direction only, so the one-direction schedules run
       // through the same cases as the one-shot functions.
       auto key = Aes256GcmKey::make(k, Aes256GcmKey::Use::seal);
       if (!key) return std::move(key).error();
       Bytes out(p.size() + 16);
       if (auto r = key->seal_into(n, a, p, out); !r) return std::move(r).error();
       return out;
     },
     [](ByteView k, ByteView n, ByteView a, ByteView c) -> Result<Bytes> {
       auto key = Aes256GcmKey::make(k, Aes256GcmKey::Use::open);
       if (!key) return std::move(key).error();
       Bytes out(c.size() >= 16 ? c.size() - 16 : 0);
       if (auto r = key->open_into(n, a, c, out); !r) return std::move(r).error();
       return out;
     }},
};

// One key object over many messages matches the one-shot calls message by
// message, and stays usable after a refused open.
TEST(Aead, OneKeyForManyMessages) {
  const Bytes key(32, 0x42);
  auto k = Aes256GcmKey::make(key);
  ASSERT_TRUE(k.ok());
  for (std::size_t i = 0; i < 40; ++i) {
    // The factors vary the shapes: i = 6 gives 1 byte of aad and 5862 % 5000 = 862 bytes of
    // plaintext, while i = 0 leaves both empty. The nonce is filled with i, so the 40 messages use
    // 40 different nonces under the one key.
    Bytes nonce(12, static_cast<std::uint8_t>(i)), aad(i % 5, 0xa0), pt(i * 977 % 5000, static_cast<std::uint8_t>(i * 3));
    const Bytes want = aes256gcm_seal(key, nonce, aad, pt).value();
    Bytes got(pt.size() + 16);
    ASSERT_TRUE(k->seal_into(nonce, aad, pt, got).ok());
    EXPECT_EQ(got, want) << i;
    // True for i = 3, 10, 17, 24, 31 and 38. The refused open then sits between a seal and a good
    // open on the same object, so a context left in a failed state would break the steps after it.
    if (i % 7 == 3) {
      Bytes bad = want;
      bad[i % bad.size()] ^= 1;
      Bytes out(pt.size(), 0x55);
      EXPECT_TRUE(k->open_into(nonce, aad, bad, out).error().is("CRYPTO_AUTH_FAILED")) << i;
      EXPECT_EQ(out, Bytes(pt.size(), 0)) << "a refused open wipes its output";
    }
    Bytes back(pt.size());
    ASSERT_TRUE(k->open_into(nonce, aad, want, back).ok()) << i;
    EXPECT_EQ(back, pt) << i;
  }
  // 16 bytes is the right size for sealing an empty plaintext, so the first call can only fail on
  // its 8-byte nonce. The second would need 1 + 16 = 17 bytes and fails on size.
  Bytes out(16);
  EXPECT_TRUE(k->seal_into(Bytes(8), {}, {}, out).error().is("CRYPTO_NONCE_LENGTH"));
  EXPECT_TRUE(k->seal_into(Bytes(12), {}, Bytes(1), out).error().is("CRYPTO_INPUT_LENGTH"));
  EXPECT_TRUE(Aes256GcmKey::make(Bytes(16)).error().is("CRYPTO_KEY_LENGTH"));
}

// A key made for one direction refuses the other, and wipes an open's output.
TEST(Aead, OneDirectionKeysRefuseTheOther) {
  const Bytes key(32, 0x17), nonce(12, 3), pt = to_bytes("one way");
  auto sealer = Aes256GcmKey::make(key, Aes256GcmKey::Use::seal);
  auto opener = Aes256GcmKey::make(key, Aes256GcmKey::Use::open);
  ASSERT_TRUE(sealer.ok() && opener.ok());
  Bytes sealed(pt.size() + 16);
  ASSERT_TRUE(sealer->seal_into(nonce, {}, pt, sealed).ok());
  EXPECT_EQ(sealed, aes256gcm_seal(key, nonce, {}, pt).value());
  // Filled with 0x55 so that the zeros expected below prove a wipe and not an untouched fresh
  // buffer.
  Bytes out(pt.size(), 0x55);
  EXPECT_TRUE(sealer->open_into(nonce, {}, sealed, out).error().is("CRYPTO_KEY_USE"));
  EXPECT_EQ(out, Bytes(pt.size(), 0));
  // The refused seal is given sealed as its output and nothing checks what it leaves there, so the
  // next step opens a freshly made ciphertext instead.
  EXPECT_TRUE(opener->seal_into(nonce, {}, pt, sealed).error().is("CRYPTO_KEY_USE"));
  ASSERT_TRUE(opener->open_into(nonce, {}, aes256gcm_seal(key, nonce, {}, pt).value(), out).ok());
  EXPECT_EQ(out, pt);
  EXPECT_TRUE(Aes256GcmKey::make(Bytes(31), Aes256GcmKey::Use::seal).error().is("CRYPTO_KEY_LENGTH"));
}

TEST(Aead, RefusesBadLengthsWithTheirCodes) {
  const Bytes key(32, 7), nonce(12, 9), pt = to_bytes("payload");
  struct Case {
    Bytes key, nonce;
    const char* code;
  };
  // Each row spoils one argument and keeps the other right, so the code can only come from the
  // spoiled one. 31 and 33, like 11 and 13, lie one byte either side of the accepted length.
  const Case cases[] = {
      {Bytes(0), nonce, "CRYPTO_KEY_LENGTH"},   {Bytes(31), nonce, "CRYPTO_KEY_LENGTH"},
      {Bytes(33), nonce, "CRYPTO_KEY_LENGTH"},  {key, Bytes(0), "CRYPTO_NONCE_LENGTH"},
      {key, Bytes(11), "CRYPTO_NONCE_LENGTH"},  {key, Bytes(13), "CRYPTO_NONCE_LENGTH"},
      {key, Bytes(24), "CRYPTO_NONCE_LENGTH"},
  };
  for (const auto& a : kAeads) {
    const Bytes sealed = a.seal(key, nonce, {}, pt).value();
    for (const auto& c : cases) {
      EXPECT_TRUE(a.seal(c.key, c.nonce, {}, pt).error().is(c.code)) << a.name << " " << c.code;
      EXPECT_TRUE(a.open(c.key, c.nonce, {}, sealed).error().is(c.code)) << a.name << " " << c.code;
    }
    // 15 is the longest input that cannot hold a tag. 16 bytes would pass the length check as an
    // empty plaintext and fail on authentication instead.
    for (std::size_t n : {0, 1, 15})
      EXPECT_TRUE(a.open(key, nonce, {}, Bytes(n)).error().is("CRYPTO_INPUT_LENGTH")) << a.name << " " << n;
  }
}

TEST(Aead, AnyChangeFailsAuthentication) {
  // The plaintext is one byte longer than an AES block, so its last byte is encrypted with a
  // partly used block of key stream.
  const Bytes key(32, 1), nonce(12, 2), aad = to_bytes("header"), pt = to_bytes("seventeen bytes!!");
  for (const auto& a : kAeads) {
    const Bytes sealed = a.seal(key, nonce, aad, pt).value();
    ASSERT_EQ(sealed.size(), pt.size() + 16);
    EXPECT_EQ(a.open(key, nonce, aad, sealed).value(), pt);
    for (std::size_t i = 0; i < sealed.size(); ++i) {  // every ciphertext and tag byte
      Bytes bad = sealed;
      bad[i] ^= 0x01;
      EXPECT_TRUE(a.open(key, nonce, aad, bad).error().is("CRYPTO_AUTH_FAILED")) << a.name << " byte " << i;
    }
    Bytes other_key = key, other_nonce = nonce, other_aad = aad;
    other_key[31] ^= 1;
    other_nonce[0] ^= 1;
    // The extra byte is zero on purpose. Both AEADs pad the aad with zeros to 16 bytes, so only
    // the authenticated length tells the two headers apart.
    other_aad.push_back(0);
    EXPECT_TRUE(a.open(other_key, nonce, aad, sealed).error().is("CRYPTO_AUTH_FAILED")) << a.name;
    EXPECT_TRUE(a.open(key, other_nonce, aad, sealed).error().is("CRYPTO_AUTH_FAILED")) << a.name;
    EXPECT_TRUE(a.open(key, nonce, other_aad, sealed).error().is("CRYPTO_AUTH_FAILED")) << a.name;
    EXPECT_TRUE(a.open(key, nonce, {}, sealed).error().is("CRYPTO_AUTH_FAILED")) << a.name;
    // 33 sealed bytes become 32, still more than a tag, so this must be refused by authentication
    // and not by length.
    Bytes truncated(sealed.begin() + 1, sealed.end());
    EXPECT_TRUE(a.open(key, nonce, aad, truncated).error().is("CRYPTO_AUTH_FAILED")) << a.name;
  }
}

TEST(Aead, EmptyAndLargePlaintextsRoundTrip) {
  const Bytes key(32, 3), nonce(12, 4);
  Bytes big(3 << 20);
  // 131 is odd, so each run of 256 bytes holds every byte value once.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (const auto& a : kAeads) {
    for (const Bytes& pt : {Bytes(), Bytes(1, 0xaa), big}) {
      const Bytes sealed = a.seal(key, nonce, to_bytes("ad"), pt).value();
      EXPECT_EQ(sealed.size(), pt.size() + 16);
      EXPECT_EQ(a.open(key, nonce, to_bytes("ad"), sealed).value(), pt) << a.name << " " << pt.size();
    }
  }
}

TEST(Aead, SealInPlaceMatchesSealWhetherOrNotItMustGrow) {
  const Bytes key(32, 5), nonce(12, 6), aad = to_bytes("in place");
  for (std::size_t n : {0, 1, 100, 4096}) {
    Bytes pt(n);
    for (std::size_t i = 0; i < n; ++i) pt[i] = static_cast<std::uint8_t>(i);
    const Bytes want = aes256gcm_seal(key, nonce, aad, pt).value();

    // Shrinking asks for a buffer without spare room, so that appending the tag has to move it.
    Bytes tight = pt;
    tight.shrink_to_fit();
    ASSERT_TRUE(aes256gcm_seal_in_place(key, nonce, aad, tight).ok());
    EXPECT_EQ(tight, want) << n;

    // The 64 spare bytes more than cover the tag, so sealing has no need to reallocate and the
    // data pointer must stay the same.
    Bytes roomy = pt;
    roomy.reserve(n + 64);
    const auto* block = roomy.data();
    ASSERT_TRUE(aes256gcm_seal_in_place(key, nonce, aad, roomy).ok());
    EXPECT_EQ(roomy, want) << n;
    EXPECT_EQ(roomy.data(), block) << "spare capacity should be used";
  }
  // One buffer goes through both refused calls, so a change made by either shows in the comparison
  // after them.
  Bytes untouched = to_bytes("plain");
  EXPECT_TRUE(aes256gcm_seal_in_place(Bytes(16), nonce, aad, untouched).error().is("CRYPTO_KEY_LENGTH"));
  EXPECT_TRUE(aes256gcm_seal_in_place(key, Bytes(8), aad, untouched).error().is("CRYPTO_NONCE_LENGTH"));
  EXPECT_EQ(untouched, to_bytes("plain"));
}

TEST(Aead, IntoCallerMemoryTakesOnlyTheExactSizeAndWipesAFailedOpen) {
  const Bytes key(32, 5), nonce(12, 6), pt = to_bytes("caller memory");
  const Bytes sealed = aes256gcm_seal(key, nonce, {}, pt).value();
  // The plaintext has 13 bytes, so the sizes are 12, 14 and 30. Sealing needs exactly 29 and
  // opening exactly 13, which makes each size wrong for both calls.
  for (std::size_t n : {pt.size() - 1, pt.size() + 1, pt.size() + 17}) {
    Bytes out(n);
    EXPECT_TRUE(aes256gcm_seal_into(key, nonce, {}, pt, out).error().is("CRYPTO_INPUT_LENGTH")) << n;
    EXPECT_TRUE(aes256gcm_open_into(key, nonce, {}, sealed, out).error().is("CRYPTO_INPUT_LENGTH")) << n;
  }
  Bytes tampered = sealed;
  // The last byte belongs to the tag, so the ciphertext still decrypts to the real plaintext. The
  // zeros checked below show that none of it stays in out.
  tampered.back() ^= 1;
  Bytes out(pt.size(), 0xAA);
  EXPECT_TRUE(aes256gcm_open_into(key, nonce, {}, tampered, out).error().is("CRYPTO_AUTH_FAILED"));
  EXPECT_EQ(out, Bytes(pt.size(), 0));
}

TEST(Hkdf, OutputLengthBounds) {
  const Bytes ikm(22, 0x0b);
  struct Case {
    Result<SecretBytes> (*kdf)(ByteView, ByteView, ByteView, std::size_t);
    std::size_t hash_len;
  };
  // HKDF numbers its blocks with one byte starting at 1, which caps the output at 255 blocks: 8160
  // bytes for SHA-256 and 16320 for SHA-512. The cap itself must work and one byte more must not.
  for (const Case& c : {Case{hkdf_sha256, 32}, Case{hkdf_sha512, 64}}) {
    EXPECT_TRUE(c.kdf(ikm, {}, {}, 0).error().is("CRYPTO_INPUT_LENGTH"));
    EXPECT_TRUE(c.kdf(ikm, {}, {}, 255 * c.hash_len + 1).error().is("CRYPTO_INPUT_LENGTH"));
    auto longest = c.kdf(ikm, to_bytes("salt"), to_bytes("info"), 255 * c.hash_len);
    ASSERT_TRUE(longest.ok()) << longest.error().text;
    // Shorter outputs are prefixes of longer ones (same T(i) blocks).
    auto short_one = c.kdf(ikm, to_bytes("salt"), to_bytes("info"), c.hash_len + 1).value();
    // At hash_len + 1 bytes the comparison reaches one byte into the second block, for example
    // byte 33 with SHA-256.
    EXPECT_TRUE(std::equal(short_one.view().begin(), short_one.view().end(), longest->view().begin()));
    // An absent salt is HashLen zeros.
    EXPECT_EQ(c.kdf(ikm, {}, to_bytes("i"), 40).value(), c.kdf(ikm, Bytes(c.hash_len), to_bytes("i"), 40).value());
    // Empty key material is allowed.
    EXPECT_TRUE(c.kdf({}, {}, {}, 32).ok());
  }
}

TEST(Hashes, Sha256ObjectStartsOverAfterFinish) {
  Sha256 h;
  h.update(to_bytes("first message"));
  EXPECT_EQ(h.finish(), sha256(to_bytes("first message")));
  h.update(to_bytes("ab"));
  // An empty update in mid-message must change nothing: the three calls together hash "abc".
  h.update({});
  h.update(to_bytes("c"));
  EXPECT_EQ(B(h.finish()), hx("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // Nothing was fed since the last finish, so this must be the digest of the empty message and not
  // a repeat of the previous one.
  EXPECT_EQ(h.finish(), sha256({}));
}

TEST(Hashes, XofOutputsOfAnyLengthArePrefixes) {
  const Bytes m = to_bytes("xof");
  for (auto* f : {shake128, shake256}) {
    EXPECT_TRUE(f(m, 0).empty());
    const Bytes longer = f(m, 1000);
    // 168 bytes is the SHAKE128 rate, so that output ends exactly on a squeezed block, while 999
    // stops one byte short of the reference.
    for (std::size_t n : {1, 31, 168, 999}) EXPECT_EQ(f(m, n), Bytes(longer.begin(), longer.begin() + n)) << n;
  }
}

TEST(Hmac, KeysLongerThanTheInternalLimitActAsTheirDigest) {
  // HMAC replaces a key longer than the hash block (64 bytes for SHA-256, 128 for SHA-512) by its
  // digest, so this 3 MiB key and its digest must give the same MAC.
  const Bytes key(3 << 20, 0x5c), msg = to_bytes("m");
  EXPECT_EQ(hmac_sha256(key, msg), hmac_sha256(sha256(key), msg));
  EXPECT_EQ(hmac_sha512(key, msg), hmac_sha512(sha512(key), msg));
  // A function that ignored its key would pass both equalities above, so another key of the same
  // length must change the MAC.
  EXPECT_NE(hmac_sha256(Bytes(3 << 20, 0x5d), msg), hmac_sha256(key, msg));
}

TEST(X25519, RefusesLowOrderPeersAndBadLengths) {
  const Bytes secret = hx("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // Points whose product with any scalar is the identity (u = 0).
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // Clamping makes the scalar a multiple of 8, which sends these points to zero whatever the
  // secret is. The result would not depend on the key at all, hence a refusal and not an output.
  for (const char* p : low_order) {
    auto r = x25519(secret, hx(p));
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_TRUE(r.error().is("CRYPTO_KEY_INVALID")) << p << " " << r.error().text;
  }
  EXPECT_TRUE(x25519(Bytes(31), Bytes(32, 9)).error().is("CRYPTO_KEY_LENGTH"));
  EXPECT_TRUE(x25519(secret, Bytes(33, 9)).error().is("CRYPTO_KEY_LENGTH"));
  EXPECT_TRUE(x25519_from_secret(Bytes(64)).error().is("CRYPTO_KEY_LENGTH"));
}

TEST(X25519, GenerateDrawsExactlyTheSecret) {
  Bytes drawn(32);
  // The bytes run from 1 to 32, all different, so a reordered or repeated draw would show.
  for (std::size_t i = 0; i < 32; ++i) drawn[i] = static_cast<std::uint8_t>(i + 1);
  FixedRandom fixed(drawn);
  ScopedRandom scope(fixed);
  const auto pair = x25519_generate();
  EXPECT_EQ(fixed.remaining(), 0u);
  // The secret is kept as drawn, without clamping: its first byte is 1, which clamping would turn
  // into 0.
  EXPECT_EQ(B(pair.secret.view()), drawn);
  EXPECT_EQ(pair.public_key, x25519_from_secret(drawn).value().public_key);
  const auto peer = x25519_from_secret(Bytes(32, 0x42)).value();
  // Both sides must reach one shared secret, which ties the generated public key to its secret.
  EXPECT_EQ(x25519(pair.secret.view(), peer.public_key).value(), x25519(peer.secret.view(), pair.public_key).value());
}

TEST(Ed25519, VerifyRefusesEveryAlteration) {
  const Bytes seed(32, 0x11), msg = to_bytes("sign me");
  const auto pub = ed25519_public_key(seed).value();
  const auto sig = ed25519_sign(seed, msg).value();
  ASSERT_TRUE(ed25519_verify(pub, msg, sig));

  Bytes other_msg = msg;
  other_msg.back() ^= 1;
  EXPECT_FALSE(ed25519_verify(pub, other_msg, sig));
  // These are the first and last bytes of each half: 0 and 31 in R, 32 and 63 in S.
  for (std::size_t i : {0, 31, 32, 63}) {
    auto bad = B(sig);
    bad[i] ^= 0x04;
    EXPECT_FALSE(ed25519_verify(pub, msg, bad)) << i;
  }
  auto bad_pub = B(pub);
  bad_pub[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(bad_pub, msg, sig));
  EXPECT_FALSE(ed25519_verify(Bytes(pub.begin(), pub.end() - 1), msg, sig));
  EXPECT_FALSE(ed25519_verify(pub, msg, Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(ed25519_verify(pub, msg, Bytes(65)));

  // S + L is the same scalar but not canonical: refused (no malleability).
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto malleated = B(sig);
  unsigned carry = 0;
  // Adds L to the little-endian S half byte by byte. The first sum is at most 255 + 0xed = 492,
  // and no later one exceeds 511, so the carry is 0 or 1.
  for (std::size_t i = 0; i < 32; ++i) {
    carry += malleated[32 + i] + L[i];
    malleated[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  // S is below L and L is just over 2^252, so S + L stays under 2^254 and fits in 32 bytes. A
  // carry out would mean that the bytes no longer encode the same scalar modulo L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(pub, msg, malleated));

  EXPECT_TRUE(ed25519_sign(Bytes(31), msg).error().is("CRYPTO_KEY_LENGTH"));
  EXPECT_TRUE(ed25519_public_key(Bytes(64)).error().is("CRYPTO_KEY_LENGTH"));
}

TEST(Ed25519, SpkiDer) {
  const auto pub = ed25519_public_key(Bytes(32, 0x22)).value();
  const Bytes der = ed25519_spki_der(pub);
  ASSERT_EQ(der.size(), 44u);
  EXPECT_EQ(Bytes(der.begin(), der.begin() + 12), hx("302a300506032b6570032100"));
  EXPECT_EQ(Bytes(der.begin() + 12, der.end()), B(pub));
  EXPECT_TRUE(ed25519_spki_der(Bytes(31)).empty());
}

TEST(Argon2id, ArgumentChecks) {
  const Bytes pw = to_bytes("password"), salt(16, 1);
  struct Case {
    std::size_t salt_len;
    std::uint32_t t, m, p;
    std::size_t out;
    const char* code;
  };
  // Each row changes one value of a working set: 16-byte salt, 1 pass, 64 KiB, 1 lane, 32 bytes
  // out. The first two stop at argon2id_keyed's own length checks; the other three reach
  // libargon2, which refuses the costs.
  const Case cases[] = {
      {7, 1, 64, 1, 32, "CRYPTO_INPUT_LENGTH"},  // salt under 8 bytes
      {16, 1, 64, 1, 3, "CRYPTO_INPUT_LENGTH"},  // output under 4 bytes
      {16, 0, 64, 1, 32, "CRYPTO_FAILED"},       // no passes
      {16, 1, 7, 1, 32, "CRYPTO_FAILED"},        // under 8 KiB per lane
      {16, 1, 64, 0, 32, "CRYPTO_FAILED"},       // no lanes
  };
  for (const auto& c : cases) {
    auto r = argon2id(pw, Bytes(c.salt_len, 1), c.t, c.m, c.p, c.out);
    ASSERT_FALSE(r.ok()) << c.code;
    EXPECT_TRUE(r.error().is(c.code)) << r.error().text;
  }
  // 4 bytes is the shortest output accepted, and two lanes need at least 16 KiB, so 64 is enough.
  auto ok = argon2id(pw, salt, 1, 64, 2, 4);
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok->size(), 4u);
  // The plain form is the keyed form without K and X.
  EXPECT_EQ(argon2id(pw, salt, 2, 64, 1, 32).value(), argon2id_keyed(pw, salt, {}, {}, 2, 64, 1, 32).value());
  // If K were lost on its way into the context, the equality above would still hold; this
  // comparison would not.
  EXPECT_NE(argon2id(pw, salt, 2, 64, 1, 32).value(),
            argon2id_keyed(pw, salt, to_bytes("k"), {}, 2, 64, 1, 32).value());
}

}  // namespace
}  // namespace quorvel::crypto
