// ML-KEM-768/1024 and ML-DSA-87 over PQClean's portable C, and the randombytes
// PQClean calls. ML-KEM runs through the derand entry points with our own draws; ML-DSA
// has no seeded entry points, so its one draw per call is answered from a
// thread-local plan when the seed or rnd is given.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "common/crypto/pqclean_api.hpp"

namespace quorvel::crypto {
namespace {

// Bytes the next PQCLEAN_randombytes call on this thread must return.
struct DrawPlan {
  // Borrowed, not copied: the caller's seed or rnd must stay alive until the PQClean call has
  // returned.
  const std::uint8_t* bytes;
  std::size_t size;
  // Set by the draw itself, so that a second draw, or none at all, can be told apart from the
  // expected single one.
  bool taken = false;
};
// Null means that draws come from the system's own random source. Being per thread, a plan set for
// one signature cannot feed a key generation running on another thread.
thread_local DrawPlan* t_plan = nullptr;

// Aborts because the mismatch shows up inside a C call, and going on would produce keys or
// signatures from bytes other than the planned ones.
[[noreturn]] void plan_broken(const char* what) {
  std::fprintf(stderr, "quorvel crypto: PQClean randomness plan broken: %s\n", what);
  std::abort();
}

// While alive, PQClean's single draw yields `bytes`; the call must take exactly them.
class PlannedDraw {
 public:
  // Publishes a pointer to its own member, which is why the object cannot be copied. Only one plan
  // may exist per thread, as the destructor resets the pointer to null and does not restore an
  // earlier one.
  explicit PlannedDraw(ByteView bytes) : plan_{bytes.data(), bytes.size()} {
    if (t_plan != nullptr) plan_broken("nested plan");
    t_plan = &plan_;
  }
  // Also runs on the early error returns, so a failed call leaves no stale pointer for the next
  // draw on this thread.
  ~PlannedDraw() { t_plan = nullptr; }
  PlannedDraw(const PlannedDraw&) = delete;
  PlannedDraw& operator=(const PlannedDraw&) = delete;
  // Called only after PQClean reports success. A call that fails before drawing is therefore
  // returned as an ordinary error and does not abort.
  void expect_taken() const {
    if (!plan_.taken) plan_broken("draw not taken");
  }

 private:
  DrawPlan plan_;
};

const std::uint8_t* nonnull(ByteView b) {
  static const std::uint8_t kEmpty[1] = {0};
  return b.empty() ? kEmpty : b.data();
}

}  // namespace
}  // namespace quorvel::crypto

// PQClean's C code calls this by name, hence the C linkage and the place outside the namespace.
extern "C" int PQCLEAN_randombytes(std::uint8_t* output, std::size_t n) {
  using quorvel::crypto::t_plan;
  if (t_plan != nullptr) {
    // Tested before the copy, so a request for more than the planned bytes can never read past
    // them.
    if (t_plan->taken || n != t_plan->size) quorvel::crypto::plan_broken("unexpected draw");
    std::memcpy(output, t_plan->bytes, n);
    t_plan->taken = true;
    return 0;
  }
  quorvel::random_fill({output, n});
  return 0;
}

namespace quorvel::crypto {
namespace {

// Lets the code below serve both parameter sets without branching. The function pointers take
// outputs first: keypair fills ek then dk from the seed, enc fills ciphertext then secret from ek
// and m, and dec fills the secret from ciphertext and dk.
struct KemOps {
  MlKemSizes sizes;
  std::size_t k;  // module rank
  int (*keypair)(std::uint8_t*, std::uint8_t*, const std::uint8_t*);
  int (*enc)(std::uint8_t*, std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
  int (*dec)(std::uint8_t*, const std::uint8_t*, const std::uint8_t*);
};

const KemOps& kem_ops(MlKem kind) {
  // Sizes are in the order ek, dk, ciphertext, shared secret. With rank 3, ek is 3 * 384 + 32 =
  // 1184 bytes and dk is 1152 + 1184 + 32 + 32 = 2400.
  static const KemOps k768{{1184, 2400, 1088, 32}, 3,
                           PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand,
                           PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand,
                           PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec};
  static const KemOps k1024{{1568, 3168, 1568, 32}, 4,
                            PQCLEAN_MLKEM1024_CLEAN_crypto_kem_keypair_derand,
                            PQCLEAN_MLKEM1024_CLEAN_crypto_kem_enc_derand,
                            PQCLEAN_MLKEM1024_CLEAN_crypto_kem_dec};
  // Any value other than k768 selects the 1024 set.
  return kind == MlKem::k768 ? k768 : k1024;
}

constexpr std::size_t kPolyBytes = 384;  // 256 coefficients of 12 bits

}  // namespace

MlKemSizes mlkem_sizes(MlKem kind) { return kem_ops(kind).sizes; }

// Deterministic: the same 64 bytes give the same pair. The buffers are sized from the table
// because the C function receives bare pointers and cannot check them.
Result<MlKemKeyPair> mlkem_keypair_from_seed(MlKem kind, ByteView d_z64) {
  if (d_z64.size() != 64) return fail("CRYPTO_KEY_LENGTH", "ML-KEM seed");
  const auto& ops = kem_ops(kind);
  MlKemKeyPair pair{Bytes(ops.sizes.ek), SecretBytes(ops.sizes.dk)};
  if (ops.keypair(pair.encapsulation_key.data(), pair.decapsulation_key.data(), d_z64.data()) != 0)
    return fail("CRYPTO_FAILED", "ML-KEM key generation");
  return pair;
}

MlKemKeyPair mlkem_generate(MlKem kind) {
  SecretBytes seed = random_secret(64);
  return std::move(mlkem_keypair_from_seed(kind, seed.view())).value();
}

// Refuses keys holding a coefficient of 3329 or more. Such a value fits in 12 bits but is not
// reduced modulo q, so the same key could otherwise be written in several ways.
bool mlkem_check_encapsulation_key(MlKem kind, ByteView ek) {
  const auto& ops = kem_ops(kind);
  if (ek.size() != ops.sizes.ek) return false;
  // ByteEncode12 packs two coefficients into three bytes; the trailing 32 bytes are rho.
  const std::uint8_t* p = ek.data();
  std::uint32_t bad = 0;
  // Covers only the packed coefficients. For rank 3 that is 1152 bytes, a multiple of 3, so p[i +
  // 2] stays in range.
  for (std::size_t i = 0; i < ops.k * kPolyBytes; i += 3) {
    // The middle byte is shared: its low half tops off c0 and its high half starts c1. Bytes 01 0d
    // 00 give c0 = 0x001 | 0xd00 = 3329, which is refused, and c1 = 0.
    const std::uint32_t c0 = p[i] | (std::uint32_t{p[i + 1]} & 0x0f) << 8;
    const std::uint32_t c1 = p[i + 1] >> 4 | std::uint32_t{p[i + 2]} << 4;
    bad |= static_cast<std::uint32_t>(c0 >= 3329) | static_cast<std::uint32_t>(c1 >= 3329);
  }
  return bad == 0;
}

// The result depends only on ek and m32, so m32 must be fresh and secret for each real
// encapsulation; repeating it for a key repeats the shared secret.
Result<MlKemEncapsulation> mlkem_encapsulate_derand(MlKem kind, ByteView ek, ByteView m32) {
  const auto& ops = kem_ops(kind);
  if (ek.size() != ops.sizes.ek) return fail("CRYPTO_KEY_LENGTH", "ML-KEM encapsulation key");
  if (m32.size() != 32) return fail("CRYPTO_INPUT_LENGTH", "ML-KEM message");
  if (!mlkem_check_encapsulation_key(kind, ek)) return fail("CRYPTO_KEY_INVALID", "ML-KEM encapsulation key");
  MlKemEncapsulation out{Bytes(ops.sizes.ct), SecretBytes(ops.sizes.ss)};
  if (ops.enc(out.ciphertext.data(), out.shared_secret.data(), ek.data(), m32.data()) != 0)
    return fail("CRYPTO_FAILED", "ML-KEM encapsulation");
  return out;
}

Result<MlKemEncapsulation> mlkem_encapsulate(MlKem kind, ByteView ek) {
  // Checked before the draw so that a refused key costs no randomness.
  const auto& ops = kem_ops(kind);
  if (ek.size() != ops.sizes.ek) return fail("CRYPTO_KEY_LENGTH", "ML-KEM encapsulation key");
  if (!mlkem_check_encapsulation_key(kind, ek)) return fail("CRYPTO_KEY_INVALID", "ML-KEM encapsulation key");
  SecretBytes m = random_secret(32);
  return mlkem_encapsulate_derand(kind, ek, m.view());
}

// A ciphertext of the right length that was altered is not reported as an error. ML-KEM rejects it
// implicitly by returning a different secret derived from z, so success here does not prove that
// both sides agree.
Result<SecretBytes> mlkem_decapsulate(MlKem kind, ByteView dk, ByteView ciphertext) {
  const auto& ops = kem_ops(kind);
  if (dk.size() != ops.sizes.dk) return fail("CRYPTO_KEY_LENGTH", "ML-KEM decapsulation key");
  if (ciphertext.size() != ops.sizes.ct) return fail("CRYPTO_INPUT_LENGTH", "ML-KEM ciphertext");
  // dk = dk_pke || ek || H(ek) || z
  const std::size_t pke = ops.k * kPolyBytes;
  // For rank 3, ek occupies bytes 1152 to 2335 of dk and its hash bytes 2336 to 2367. Recomputing
  // the hash finds a dk whose embedded public key or hash was damaged.
  const auto h = sha3_256(dk.subspan(pke, ops.sizes.ek));
  if (!constant_time_equal(h, dk.subspan(pke + ops.sizes.ek, 32)))
    return fail("CRYPTO_KEY_INVALID", "ML-KEM decapsulation key hash");
  SecretBytes ss(ops.sizes.ss);
  if (ops.dec(ss.data(), ciphertext.data(), dk.data()) != 0) {
    // Clears whatever the failed call may have written before the buffer is given up.
    ss.wipe();
    return fail("CRYPTO_FAILED", "ML-KEM decapsulation");
  }
  return ss;
}

Result<MlDsaKeyPair> mldsa87_keypair_from_seed(ByteView seed32) {
  if (seed32.size() != 32) return fail("CRYPTO_KEY_LENGTH", "ML-DSA seed");
  MlDsaKeyPair pair{Bytes(kMlDsa87PublicKeySize), SecretBytes(kMlDsa87SecretKeySize)};
  // Must be in place before the PQClean call, whose only draw is the 32-byte seed. From then on
  // the pair depends on seed32 alone.
  PlannedDraw draw(seed32);
  if (PQCLEAN_MLDSA87_CLEAN_crypto_sign_keypair(pair.public_key.data(), pair.secret_key.data()) != 0)
    return fail("CRYPTO_FAILED", "ML-DSA key generation");
  draw.expect_taken();
  return pair;
}

MlDsaKeyPair mldsa87_generate() {
  SecretBytes seed = random_secret(32);
  return std::move(mldsa87_keypair_from_seed(seed.view())).value();
}

// With rnd32 supplied, the same key, message and rnd give the same signature.
Result<Bytes> mldsa87_sign_with_rnd(ByteView secret_key, ByteView message, ByteView rnd32) {
  if (secret_key.size() != kMlDsa87SecretKeySize) return fail("CRYPTO_KEY_LENGTH", "ML-DSA secret key");
  if (rnd32.size() != 32) return fail("CRYPTO_INPUT_LENGTH", "ML-DSA rnd");
  Bytes sig(kMlDsa87SignatureSize);
  std::size_t len = 0;
  // Passes an empty context string through a valid pointer with length 0. Verification uses an
  // empty context too; changing only one side would make every signature fail.
  static const std::uint8_t kNoContext[1] = {0};
  PlannedDraw draw(rnd32);
  if (PQCLEAN_MLDSA87_CLEAN_crypto_sign_signature_ctx(sig.data(), &len, nonnull(message), message.size(),
                                                       kNoContext, 0, secret_key.data()) != 0 ||
      len != kMlDsa87SignatureSize)
    return fail("CRYPTO_FAILED", "ML-DSA signing");
  draw.expect_taken();
  return sig;
}

Result<Bytes> mldsa87_sign(ByteView secret_key, ByteView message) {
  // Repeats a check made in the function called below, so that a key of the wrong size is refused
  // before any randomness is drawn.
  if (secret_key.size() != kMlDsa87SecretKeySize) return fail("CRYPTO_KEY_LENGTH", "ML-DSA secret key");
  SecretBytes rnd = random_secret(32);
  return mldsa87_sign_with_rnd(secret_key, message, rnd.view());
}

// A wrong length and a bad signature both give false, with no reason reported. The length tests
// come first because the key is passed to C without its size.
bool mldsa87_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kMlDsa87PublicKeySize || signature.size() != kMlDsa87SignatureSize) return false;
  static const std::uint8_t kNoContext[1] = {0};
  return PQCLEAN_MLDSA87_CLEAN_crypto_sign_verify_ctx(signature.data(), signature.size(), nonnull(message),
                                                      message.size(), kNoContext, 0, public_key.data()) == 0;
}

}  // namespace quorvel::crypto
