// ML-KEM and ML-DSA-87 behaviour: input checks, implicit rejection, the random draws
// they make, and thread safety of the seeded ML-DSA paths. Agreement with an
// independent implementation is in xcheck/ (against @noble/post-quantum).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::crypto {
namespace {

// Copies a container or view into an owning Bytes, so that a shared secret seen through a view can
// be compared with the Bytes a hash returns.
template <class C>
Bytes B(const C& c) {
  return Bytes(std::begin(c), std::end(c));
}

// Gives n consecutive byte values from start, so that a swapped or shifted byte shows up in a
// comparison. The cast wraps at 256: counting(100, 200) would run 200..255 and then 0..43.
Bytes counting(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

struct Kem {
  MlKem kind;
  const char* name;
  MlKemSizes sizes;
};
// The sizes are written out as literals, in the order ek, dk, ct, ss, so that mlkem_sizes is
// compared with numbers it did not supply itself. They fit together: 2400 is 1152 bytes of secret
// vector, the 1184-byte ek, its 32-byte hash and the 32-byte z.
const Kem kKems[] = {
    {MlKem::k768, "ML-KEM-768", {1184, 2400, 1088, 32}},
    {MlKem::k1024, "ML-KEM-1024", {1568, 3168, 1568, 32}},
};

// Sets the 12-bit coefficient `index` of an encoded key.
void set_coefficient(Bytes& ek, std::size_t index, std::uint16_t value) {
  // Two 12-bit coefficients share three bytes, so the integer division must come before the
  // multiplication. Index 257 gives 128 * 3, the group starting at byte 384, which it shares with
  // index 256.
  std::uint8_t* p = ek.data() + index / 2 * 3;
  // An even index owns the first byte and the low nibble of the second. 3329 is 0xd01, so p[0]
  // becomes 0x01 and the low nibble 0xd. The value must stay below 4096, or its top bits would
  // spill into the neighbour's nibble.
  if (index % 2 == 0) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>((p[1] & 0xf0) | (value >> 8));
  } else {
    // An odd index owns the high nibble of the second byte and the whole third byte. 0xd01 puts
    // 0x1 in that nibble and 0xd0 in p[2], and the mask keeps the even neighbour's bits.
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | (value & 0x0f) << 4);
    p[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

TEST(MlKem, RoundTripAndSizes) {
  for (const auto& k : kKems) {
    const auto s = mlkem_sizes(k.kind);
    EXPECT_EQ(s.ek, k.sizes.ek);
    EXPECT_EQ(s.dk, k.sizes.dk);
    EXPECT_EQ(s.ct, k.sizes.ct);
    EXPECT_EQ(s.ss, k.sizes.ss);
    const auto pair = mlkem_generate(k.kind);
    // The size checks are fatal because the calls below work on these buffers, and a wrong length
    // would only bring further failures that hide the first one.
    ASSERT_EQ(pair.encapsulation_key.size(), s.ek);
    ASSERT_EQ(pair.decapsulation_key.size(), s.dk);
    EXPECT_TRUE(mlkem_check_encapsulation_key(k.kind, pair.encapsulation_key));
    const auto enc = mlkem_encapsulate(k.kind, pair.encapsulation_key).value();
    ASSERT_EQ(enc.ciphertext.size(), s.ct);
    ASSERT_EQ(enc.shared_secret.size(), 32u);
    EXPECT_EQ(mlkem_decapsulate(k.kind, pair.decapsulation_key.view(), enc.ciphertext).value(),
              enc.shared_secret)
        << k.name;
  }
}

// Ties the random entry points to the seeded ones: with the same bytes served as randomness, both
// must give the same output. The other tests can then use seeded keys and still speak for the
// generated ones.
TEST(MlKem, SeedFixesTheKeysAndDrawsAreExact) {
  for (const auto& k : kKems) {
    const Bytes seed = counting(64, 1), m = counting(32, 100);
    const auto a = mlkem_keypair_from_seed(k.kind, seed).value();
    {
      // The inner block limits how long the fixed source is installed. Zero bytes remaining means
      // that key generation took all 64 seed bytes, d and z, and left nothing unread.
      FixedRandom fixed(seed);
      ScopedRandom scope(fixed);
      const auto b = mlkem_generate(k.kind);
      EXPECT_EQ(fixed.remaining(), 0u);
      EXPECT_EQ(b.encapsulation_key, a.encapsulation_key) << k.name;
      EXPECT_EQ(b.decapsulation_key, a.decapsulation_key) << k.name;
    }
    // The seed's second half is z, stored last in the decapsulation key.
    EXPECT_EQ(Bytes(a.decapsulation_key.view().end() - 32, a.decapsulation_key.view().end()),
              Bytes(seed.begin() + 32, seed.end()));
    const auto fixed_enc = mlkem_encapsulate_derand(k.kind, a.encapsulation_key, m).value();
    {
      // The same holds for encapsulation, whose only draw is the 32-byte m. Ciphertext and shared
      // secret both have to match the result of passing m in directly.
      FixedRandom fixed(m);
      ScopedRandom scope(fixed);
      const auto enc = mlkem_encapsulate(k.kind, a.encapsulation_key).value();
      EXPECT_EQ(fixed.remaining(), 0u);
      EXPECT_EQ(enc.ciphertext, fixed_enc.ciphertext) << k.name;
      EXPECT_EQ(enc.shared_secret, fixed_enc.shared_secret) << k.name;
    }
    Bytes other_seed = seed;
    other_seed[0] ^= 1;  // d alone changes the key
    EXPECT_NE(mlkem_keypair_from_seed(k.kind, other_seed).value().encapsulation_key, a.encapsulation_key);
  }
}

// A ciphertext of the right length that was altered gives no error: decapsulation succeeds with a
// secret derived from z and the ciphertext received. A caller therefore notices the change only
// when the two secrets are used and disagree.
TEST(MlKem, ImplicitRejectionYieldsJOfZAndCiphertext) {
  for (const auto& k : kKems) {
    const auto pair = mlkem_keypair_from_seed(k.kind, counting(64, 9)).value();
    const auto enc = mlkem_encapsulate_derand(k.kind, pair.encapsulation_key, counting(32, 3)).value();
    const ByteView dk = pair.decapsulation_key.view();
    // First, middle and last byte, for ML-KEM-768 at 0, 544 and 1087. These reach both parts of
    // the ciphertext, the compressed vector at the front and the compressed polynomial at the end.
    for (std::size_t at : {std::size_t{0}, k.sizes.ct / 2, k.sizes.ct - 1}) {
      Bytes bad = enc.ciphertext;
      bad[at] ^= 0x10;
      auto ss = mlkem_decapsulate(k.kind, dk, bad);
      ASSERT_TRUE(ss.ok()) << ss.error().text;
      // K-bar = J(z || c) = SHAKE256(z || c, 32), computed here with OpenSSL.
      Bytes zc(dk.end() - 32, dk.end());
      zc.insert(zc.end(), bad.begin(), bad.end());
      EXPECT_EQ(B(ss->view()), shake256(zc, 32)) << k.name << " byte " << at;
      // Checked on its own because a decapsulation that ignored the change would hand back the
      // original secret.
      EXPECT_NE(*ss, enc.shared_secret);
    }
  }
}

// Keys and seeds of a wrong length report CRYPTO_KEY_LENGTH, while a wrong message or ciphertext
// length reports CRYPTO_INPUT_LENGTH. The plain key check has no error to return and answers
// false.
TEST(MlKem, LengthErrors) {
  for (const auto& k : kKems) {
    const auto pair = mlkem_keypair_from_seed(k.kind, counting(64, 0)).value();
    const Bytes& ek = pair.encapsulation_key;
    const ByteView dk = pair.decapsulation_key.view();
    const Bytes ct = mlkem_encapsulate_derand(k.kind, ek, counting(32, 0)).value().ciphertext;
    const Bytes short_ek(ek.begin(), ek.end() - 1), short_ct(ct.begin(), ct.end() - 1);
    Bytes long_dk(dk.begin(), dk.end());
    long_dk.push_back(0);
    EXPECT_TRUE(mlkem_keypair_from_seed(k.kind, Bytes(63)).error().is("CRYPTO_KEY_LENGTH"));
    // 32 bytes would be d without z. Key generation needs both halves and must not accept one of
    // them.
    EXPECT_TRUE(mlkem_keypair_from_seed(k.kind, Bytes(32)).error().is("CRYPTO_KEY_LENGTH"));
    EXPECT_TRUE(mlkem_encapsulate_derand(k.kind, short_ek, Bytes(32)).error().is("CRYPTO_KEY_LENGTH"));
    EXPECT_TRUE(mlkem_encapsulate(k.kind, short_ek).error().is("CRYPTO_KEY_LENGTH"));
    EXPECT_TRUE(mlkem_encapsulate_derand(k.kind, ek, Bytes(31)).error().is("CRYPTO_INPUT_LENGTH"));
    EXPECT_TRUE(mlkem_decapsulate(k.kind, long_dk, ct).error().is("CRYPTO_KEY_LENGTH"));
    EXPECT_TRUE(mlkem_decapsulate(k.kind, dk, short_ct).error().is("CRYPTO_INPUT_LENGTH"));
    EXPECT_FALSE(mlkem_check_encapsulation_key(k.kind, short_ek));
    // A key of the other parameter set is refused by length.
    const MlKem other = k.kind == MlKem::k768 ? MlKem::k1024 : MlKem::k768;
    EXPECT_TRUE(mlkem_encapsulate(other, ek).error().is("CRYPTO_KEY_LENGTH"));
    // Key and ciphertext both have the wrong length for the other set here, so the expected code
    // also fixes the order: the key is looked at first.
    EXPECT_TRUE(mlkem_decapsulate(other, dk, ct).error().is("CRYPTO_KEY_LENGTH"));
  }
}

TEST(MlKem, ModulusCheckOnEveryCoefficientPosition) {
  for (const auto& k : kKems) {
    const Bytes ek = mlkem_keypair_from_seed(k.kind, counting(64, 5)).value().encapsulation_key;
    // Everything before the 32-byte rho is packed coefficients, two to three bytes: (1184 - 32) *
    // 2 / 3 = 768 for ML-KEM-768 and 1024 for ML-KEM-1024.
    const std::size_t coefficients = (k.sizes.ek - 32) * 2 / 3;
    // 0 and 1 cover both packings, 256 is the first coefficient of the second polynomial, and the
    // last two catch a loop that stops early.
    for (std::size_t index : {std::size_t{0}, std::size_t{1}, std::size_t{256}, coefficients - 2, coefficients - 1}) {
      struct Case {
        std::uint16_t value;
        bool ok;
      };
      // The modulus is 3329, so 3328 is the largest value allowed, 3329 the first one refused, and
      // 4095 the largest that 12 bits can hold.
      for (const Case c : {Case{3328, true}, Case{3329, false}, Case{4095, false}}) {
        Bytes e = ek;
        set_coefficient(e, index, c.value);
        EXPECT_EQ(mlkem_check_encapsulation_key(k.kind, e), c.ok) << k.name << " " << index << "=" << c.value;
        if (c.ok) {
          EXPECT_TRUE(mlkem_encapsulate(k.kind, e).ok());
        } else {
          FixedRandom nothing({});  // a refused key must not cost a draw
          ScopedRandom scope(nothing);
          EXPECT_TRUE(mlkem_encapsulate(k.kind, e).error().is("CRYPTO_KEY_INVALID"));
          EXPECT_TRUE(mlkem_encapsulate_derand(k.kind, e, Bytes(32)).error().is("CRYPTO_KEY_INVALID"));
        }
      }
    }
    // The trailing rho is any 32 bytes.
    Bytes e = ek;
    // Read as packed coefficients these bytes would all be 4095 and be refused, so this passes
    // only if the modulus check stops where rho begins.
    std::fill(e.end() - 32, e.end(), 0xff);
    EXPECT_TRUE(mlkem_check_encapsulation_key(k.kind, e));
  }
}

TEST(MlKem, DecapsulationKeyWithWrongHashIsRefused) {
  for (const auto& k : kKems) {
    const auto pair = mlkem_keypair_from_seed(k.kind, counting(64, 7)).value();
    const Bytes ct = mlkem_encapsulate_derand(k.kind, pair.encapsulation_key, Bytes(32)).value().ciphertext;
    // The decapsulation key is the secret vector, ek, H(ek) and z in that order. The vector is as
    // long as the packed part of ek, so ek starts at 1152 for ML-KEM-768 and its hash at 1152 +
    // 1184 = 2336.
    const std::size_t pke = k.sizes.ek - 32;
    // Flip a byte in the embedded ek, then in the stored H(ek).
    for (std::size_t at : {pke + 5, pke + k.sizes.ek + 3}) {
      Bytes dk(pair.decapsulation_key.view().begin(), pair.decapsulation_key.view().end());
      // Either flip makes the stored hash disagree with the embedded ek. Unlike an altered
      // ciphertext this is a reported error, since the key itself is damaged.
      dk[at] ^= 1;
      EXPECT_TRUE(mlkem_decapsulate(k.kind, dk, ct).error().is("CRYPTO_KEY_INVALID")) << k.name << " " << at;
    }
  }
}

TEST(MlDsa87, SignVerifyAndRefusals) {
  const auto pair = mldsa87_keypair_from_seed(counting(32, 1)).value();
  ASSERT_EQ(pair.public_key.size(), kMlDsa87PublicKeySize);
  ASSERT_EQ(pair.secret_key.size(), kMlDsa87SecretKeySize);
  // Both keys open with rho.
  EXPECT_EQ(Bytes(pair.public_key.begin(), pair.public_key.begin() + 32),
            Bytes(pair.secret_key.view().begin(), pair.secret_key.view().begin() + 32));
  const Bytes msg = to_bytes("message to sign");
  // An empty message, a short one and one of 100000 bytes must all sign, and the signature has the
  // same size for each.
  for (const Bytes& m : {Bytes(), msg, Bytes(100000, 0x61)}) {
    const Bytes sig = mldsa87_sign(pair.secret_key.view(), m).value();
    ASSERT_EQ(sig.size(), kMlDsa87SignatureSize);
    EXPECT_TRUE(mldsa87_verify(pair.public_key, m, sig)) << m.size();
  }
  const Bytes sig = mldsa87_sign(pair.secret_key.view(), msg).value();
  Bytes other_msg = msg;
  other_msg[0] ^= 1;
  EXPECT_FALSE(mldsa87_verify(pair.public_key, other_msg, sig));
  // The three positions fall in different parts of the signature: byte 0 in the challenge hash,
  // byte 100 in the response vector, and the last byte in the hint encoding.
  for (std::size_t at : {std::size_t{0}, std::size_t{100}, kMlDsa87SignatureSize - 1}) {
    Bytes bad = sig;
    bad[at] ^= 0x01;
    EXPECT_FALSE(mldsa87_verify(pair.public_key, msg, bad)) << at;
  }
  Bytes bad_pk = pair.public_key;
  // Byte 40 lies past the 32-byte rho, so this damages the packed vector of the public key and not
  // the matrix seed.
  bad_pk[40] ^= 1;
  EXPECT_FALSE(mldsa87_verify(bad_pk, msg, sig));
  // Verification returns a plain bool, so a wrong length has to read as false, the same as a
  // signature that does not match.
  EXPECT_FALSE(mldsa87_verify(Bytes(pair.public_key.begin(), pair.public_key.end() - 1), msg, sig));
  EXPECT_FALSE(mldsa87_verify(pair.public_key, msg, Bytes(sig.begin(), sig.end() - 1)));
  Bytes long_sig = sig;
  long_sig.push_back(0);
  EXPECT_FALSE(mldsa87_verify(pair.public_key, msg, long_sig));
  const auto other = mldsa87_keypair_from_seed(counting(32, 2)).value();
  EXPECT_FALSE(mldsa87_verify(other.public_key, msg, sig));

  EXPECT_TRUE(mldsa87_keypair_from_seed(Bytes(31)).error().is("CRYPTO_KEY_LENGTH"));
  EXPECT_TRUE(mldsa87_keypair_from_seed(Bytes(64)).error().is("CRYPTO_KEY_LENGTH"));
  const Bytes short_sk(pair.secret_key.view().begin(), pair.secret_key.view().end() - 1);
  EXPECT_TRUE(mldsa87_sign(short_sk, msg).error().is("CRYPTO_KEY_LENGTH"));
  EXPECT_TRUE(mldsa87_sign_with_rnd(short_sk, msg, Bytes(32)).error().is("CRYPTO_KEY_LENGTH"));
  // The key is in order here and only rnd is one byte short, which counts as an input error, not a
  // key error.
  EXPECT_TRUE(mldsa87_sign_with_rnd(pair.secret_key.view(), msg, Bytes(31)).error().is("CRYPTO_INPUT_LENGTH"));
}

TEST(MlDsa87, SeedAndRndFixTheResultAndDrawsAreExact) {
  const Bytes seed = counting(32, 50), rnd = counting(32, 200), msg = to_bytes("m");
  const auto a = mldsa87_keypair_from_seed(seed).value();
  EXPECT_EQ(mldsa87_keypair_from_seed(seed).value().public_key, a.public_key);
  {
    FixedRandom fixed(seed);
    ScopedRandom scope(fixed);
    const auto b = mldsa87_generate();
    EXPECT_EQ(fixed.remaining(), 0u);
    EXPECT_EQ(b.public_key, a.public_key);
    EXPECT_EQ(b.secret_key, a.secret_key);
  }
  const Bytes fixed_sig = mldsa87_sign_with_rnd(a.secret_key.view(), msg, rnd).value();
  EXPECT_EQ(mldsa87_sign_with_rnd(a.secret_key.view(), msg, rnd).value(), fixed_sig);
  // Same key and message with another rnd must give another signature, which shows that rnd really
  // enters the signing.
  EXPECT_NE(mldsa87_sign_with_rnd(a.secret_key.view(), msg, Bytes(32)).value(), fixed_sig);
  {
    FixedRandom fixed(rnd);
    ScopedRandom scope(fixed);
    // Signing must run before remaining() is read. The equality shows that the random path uses
    // the drawn 32 bytes as rnd and nothing else.
    EXPECT_EQ(mldsa87_sign(a.secret_key.view(), msg).value(), fixed_sig);
    EXPECT_EQ(fixed.remaining(), 0u);
  }
}

TEST(MlDsa87, SeededPathsAreSafeAcrossThreads) {
  // Each thread's seed and rnd reach only its own PQClean call.
  constexpr int kThreads = 6;
  // The expected keys and signatures are computed one after another before any worker starts, so
  // they cannot be affected by the concurrency under test.
  std::vector<Bytes> want_pk(kThreads), want_sig(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    const auto pair = mldsa87_keypair_from_seed(counting(32, static_cast<std::uint8_t>(t * 7))).value();
    want_pk[t] = pair.public_key;
    want_sig[t] = mldsa87_sign_with_rnd(pair.secret_key.view(), to_bytes("t"), counting(32, static_cast<std::uint8_t>(t))).value();
  }
  // Each thread counts in its own int, so no lock is needed. A vector<bool> would pack
  // neighbouring slots into shared bytes and make these writes race.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The vectors are
    // captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      SeededRandom noise(static_cast<std::uint64_t>(t));  // hedged draws interleave with the seeded ones
      ScopedRandom scope(noise);
      for (int i = 0; i < 5; ++i) {
        const auto pair = mldsa87_keypair_from_seed(counting(32, static_cast<std::uint8_t>(t * 7))).value();
        const Bytes sig = mldsa87_sign_with_rnd(pair.secret_key.view(), to_bytes("t"),
                                                counting(32, static_cast<std::uint8_t>(t))).value();
        // This signature depends on the drawn noise, so it has no expected value to compare with
        // and is checked by verifying it.
        const Bytes hedged = mldsa87_sign(pair.secret_key.view(), to_bytes("t")).value();
        if (pair.public_key != want_pk[t] || sig != want_sig[t] || !mldsa87_verify(pair.public_key, to_bytes("t"), hedged))
          ++mismatches[t];
      }
    });
  }
  // The counters may be read only after the joins, which order the workers' writes before the loop
  // below.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quorvel::crypto
