// Digests, XOFs, HMAC and HKDF over OpenSSL EVP.
#include <openssl/evp.h>

#include <algorithm>
#include <initializer_list>

#include "common/crypto/crypto.hpp"
#include "common/crypto/openssl_util.hpp"

namespace quorvel::crypto {
namespace {

using detail::fatal_openssl;
using detail::ptr;

// Computes digests, extendable outputs, HMAC and HKDF from OpenSSL digests that are fetched once,
// on first use, and then shared by all threads for the life of the process. One-shot hashes go
// straight to EVP, while HKDF is built on the same HMAC routine that serves the public HMAC
// functions. Hash and HMAC functions have no way to report failure and abort the process, whereas
// HKDF returns an error. The incremental hasher keeps its own context and can be reused after each
// finish.
const EVP_MD* md_sha256() { static const EVP_MD* const md = detail::fetch_md("SHA2-256"); return md; }
const EVP_MD* md_sha512() { static const EVP_MD* const md = detail::fetch_md("SHA2-512"); return md; }
const EVP_MD* md_sha3_256() { static const EVP_MD* const md = detail::fetch_md("SHA3-256"); return md; }
const EVP_MD* md_sha3_512() { static const EVP_MD* const md = detail::fetch_md("SHA3-512"); return md; }
const EVP_MD* md_shake128() { static const EVP_MD* const md = detail::fetch_md("SHAKE-128"); return md; }
const EVP_MD* md_shake256() { static const EVP_MD* const md = detail::fetch_md("SHAKE-256"); return md; }

// N has to match the output size of md. The length test runs after OpenSSL has written to out, so
// it detects a mismatch but does not prevent an overrun by a larger digest.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data, const char* name) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    fatal_openssl(name);
  return out;
}

Bytes xof(const EVP_MD* md, ByteView data, std::size_t out_len, const char* name) {
  Bytes out(out_len);
  // An empty request is answered without calling OpenSSL, so the finalising call never sees a zero
  // length.
  if (out_len == 0) return out;
  detail::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), ptr(data), data.size()) != 1 ||
      EVP_DigestFinalXOF(ctx.get(), out.data(), out_len) != 1)
    fatal_openssl(name);
  return out;
}

// HMAC (RFC 2104) straight over the fetched digest: a MAC provider context
// costs more to make than the few compressions of a short message, and one
// that names its digest fetches it from the provider store again.
bool hmac_parts(const EVP_MD* md, ByteView key, std::initializer_list<ByteView> parts, MutableByteView out) {
  // Large enough for SHA-256 (64-byte blocks) and SHA-512 (128). SHA3-256 has 136-byte blocks and
  // would be refused by the check below.
  constexpr std::size_t kMaxBlock = 128;
  const auto block = static_cast<std::size_t>(EVP_MD_get_block_size(md));
  const auto len = static_cast<std::size_t>(EVP_MD_get_size(md));
  if (block > kMaxBlock || len > block || out.size() != len) return false;
  std::uint8_t k0[kMaxBlock] = {}, pad[kMaxBlock], inner[kMaxBlock];
  unsigned int n = 0;
  // From here on, failures only clear ok. There is no early return, so the wiping at the end runs
  // on every path.
  detail::MdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx != nullptr;
  if (key.size() > block)  // a long key is replaced by its digest
    ok = ok && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), key.data(), key.size()) == 1 && EVP_DigestFinal_ex(ctx.get(), k0, &n) == 1 &&
         n == len;
  else
    std::copy(key.begin(), key.end(), k0);
  // k0 is the key, or its digest, filled up with zeros to a full block. A 20-byte key under
  // SHA-256 leaves 44 zero bytes, each of which becomes 0x36 in this pad.
  for (std::size_t i = 0; i < block; ++i) pad[i] = k0[i] ^ 0x36;
  ok = ok && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad, block) == 1;
  // The parts are hashed as one continuous message with no separators, so {a, b} gives the same
  // MAC as their concatenation. Empty parts are skipped because their pointer may be null.
  for (ByteView p : parts) ok = ok && (p.empty() || EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1);
  ok = ok && EVP_DigestFinal_ex(ctx.get(), inner, &n) == 1 && n == len;
  for (std::size_t i = 0; i < block; ++i) pad[i] = k0[i] ^ 0x5c;
  // The first write to out happens in this last step, after all parts have been read. HKDF depends
  // on that, since it passes the same block as both the first part and the output.
  ok = ok && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 && EVP_DigestUpdate(ctx.get(), pad, block) == 1 &&
       EVP_DigestUpdate(ctx.get(), inner, len) == 1 && EVP_DigestFinal_ex(ctx.get(), out.data(), &n) == 1 && n == len;
  OPENSSL_cleanse(k0, sizeof k0);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, ByteView key, ByteView data, const char* name) {
  std::array<std::uint8_t, N> out{};
  // A single-part message. The array's size N must equal the digest size, or hmac_parts refuses
  // and the process aborts.
  if (!hmac_parts(md, key, {data}, out)) fatal_openssl(name);
  return out;
}

// RFC 5869: PRK = HMAC(salt, IKM), T(i) = HMAC(PRK, T(i-1) | info | i).
Result<SecretBytes> hkdf(const EVP_MD* md, std::size_t hash_len, ByteView ikm, ByteView salt,
                         ByteView info, std::size_t out_len) {
  // The counter is one byte starting at 1, which limits the output to 255 blocks: 8160 bytes for
  // SHA-256 and 16320 for SHA-512.
  if (out_len == 0 || out_len > 255 * hash_len) return fail("CRYPTO_INPUT_LENGTH", "hkdf output");
  // No salt is HashLen zeros; HMAC pads the empty key to the same block.
  SecretBytes prk(hash_len), block(hash_len);
  if (!hmac_parts(md, salt, {ikm}, prk.mutable_view())) return detail::openssl_failure("HKDF extract");
  SecretBytes out(out_len);
  std::size_t at = 0;
  // For 80 bytes with SHA-256 the loop runs three times and takes 32, 32 and 16 bytes. At the
  // maximum length the block with i = 255 completes the output, so the loop ends before a wrapped
  // counter could be used.
  for (std::uint8_t i = 1; at < out_len; ++i) {
    const std::uint8_t counter[1] = {i};
    // T(0) is the empty string, so the first round must not feed in the still unused block.
    ByteView previous = i == 1 ? ByteView() : block.view();
    if (!hmac_parts(md, prk.view(), {previous, info, ByteView(counter)}, block.mutable_view()))
      return detail::openssl_failure("HKDF expand");
    const std::size_t n = std::min(hash_len, out_len - at);
    std::copy_n(block.data(), n, out.data() + at);
    at += n;
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) { return digest<32>(md_sha256(), data, "SHA-256"); }
std::array<std::uint8_t, 64> sha512(ByteView data) { return digest<64>(md_sha512(), data, "SHA-512"); }
std::array<std::uint8_t, 32> sha3_256(ByteView data) { return digest<32>(md_sha3_256(), data, "SHA3-256"); }
std::array<std::uint8_t, 64> sha3_512(ByteView data) { return digest<64>(md_sha3_512(), data, "SHA3-512"); }
Bytes shake128(ByteView data, std::size_t out_len) { return xof(md_shake128(), data, out_len, "SHAKE128"); }
Bytes shake256(ByteView data, std::size_t out_len) { return xof(md_shake256(), data, out_len, "SHAKE256"); }

// The context is held behind an untyped pointer and cast back at each use. It is initialised here,
// so update and finish can be called at once; finish without any update gives the digest of the
// empty message.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  if (c == nullptr || EVP_DigestInit_ex(c, md_sha256(), nullptr) != 1) fatal_openssl("SHA-256 init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteView data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), ptr(data), data.size()) != 1)
    fatal_openssl("SHA-256 update");
}

// Finalising ends the running message, and a context in that state needs a new init before it can
// take more data.
std::array<std::uint8_t, 32> Sha256::finish() {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != 32) fatal_openssl("SHA-256 final");
  // Ready for another message, like a fresh object.
  if (EVP_DigestInit_ex(c, md_sha256(), nullptr) != 1) fatal_openssl("SHA-256 init");
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  return hmac<32>(md_sha256(), key, data, "HMAC-SHA-256");
}
std::array<std::uint8_t, 64> hmac_sha512(ByteView key, ByteView data) {
  return hmac<64>(md_sha512(), key, data, "HMAC-SHA-512");
}

// The literal 32 must agree with the digest's output size: it sizes the PRK and the blocks, and
// hmac_parts refuses an output of any other length.
Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t out_len) {
  return hkdf(md_sha256(), 32, ikm, salt, info, out_len);
}
Result<SecretBytes> hkdf_sha512(ByteView ikm, ByteView salt, ByteView info, std::size_t out_len) {
  return hkdf(md_sha512(), 64, ikm, salt, info, out_len);
}

}  // namespace quorvel::crypto
