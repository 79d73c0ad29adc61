// AES-256-GCM and ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag
// appended to the ciphertext.
#include <algorithm>
#include <climits>
#include <utility>

#include "common/crypto/crypto.hpp"
#include "common/crypto/openssl_util.hpp"

namespace quorvel::crypto {
namespace {

const EVP_CIPHER* aes256gcm() {
  // Fetched on the first call and then shared; C++ runs the initialiser of a local static once
  // even when threads race to it.
  static const EVP_CIPHER* const c = detail::fetch_cipher("AES-256-GCM");
  return c;
}
const EVP_CIPHER* chacha20poly1305() {
  static const EVP_CIPHER* const c = detail::fetch_cipher("ChaCha20-Poly1305");
  return c;
}

constexpr std::size_t kKey = 32;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
// EVP takes int lengths; longer inputs go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Returns nullopt when both fit. EVP init takes bare pointers and reads the cipher's full key and
// nonce length whatever the views hold, so this has to come first.
std::optional<Error> check_key_nonce(ByteView key, ByteView nonce) {
  if (key.size() != kKey) return fail("CRYPTO_KEY_LENGTH");
  if (nonce.size() != kNonce) return fail("CRYPTO_NONCE_LENGTH");
  return std::nullopt;
}

// A null out marks the input as additional data: it is authenticated but gives no output. Empty
// input makes no EVP call at all.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  while (n > 0) {
    // 2^30 fits in an int. An input of 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    const std::size_t step = std::min(n, kChunk);
    int outl = 0;
    const int rc = encrypt ? EVP_EncryptUpdate(ctx, out, &outl, in, static_cast<int>(step))
                           : EVP_DecryptUpdate(ctx, out, &outl, in, static_cast<int>(step));
    // Both ciphers give one byte out for each byte in, so any other count is a failure.
    if (rc != 1 || static_cast<std::size_t>(outl) != step) return false;
    in += step;
    if (out != nullptr) out += step;
    n -= step;
  }
  return true;
}

// The message after a context's init with its key and nonce: writes
// in.size() + kTag bytes at out; out may equal in.data().
Result<void> seal_with(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView in, std::uint8_t* out) {
  // Additional data has to go in before the first byte of the message; EVP takes the two in that
  // order.
  if (!update(ctx, true, aad.data(), aad.size(), nullptr) || !update(ctx, true, in.data(), in.size(), out))
    return detail::openssl_failure("AEAD encrypt");
  int outl = 0;
  // The final call adds no bytes with these ciphers, but it must run before the tag can be read.
  // The tag lands right behind the ciphertext: for 100 bytes of input, at 100..115.
  if (EVP_EncryptFinal_ex(ctx, out + in.size(), &outl) != 1 || outl != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, out + in.size()) != 1)
    return detail::openssl_failure("AEAD tag");
  return {};
}

// The same to open, after init with key and nonce and before the tag is set:
// writes sealed.size() - kTag bytes at out. On any failure the caller wipes out.
Result<void> open_with(EVP_CIPHER_CTX* ctx, ByteView aad, ByteView sealed, std::uint8_t* out) {
  // Needs at least kTag bytes or the subtraction wraps; open_to and open_into check that before
  // they call.
  const std::size_t n = sealed.size() - kTag;
  std::uint8_t tag[kTag];
  std::copy_n(sealed.data() + n, kTag, tag);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, tag) != 1) return detail::openssl_failure("AEAD init");
  // Plaintext is written to out before the tag has been checked, so nothing there may be used
  // until the final call succeeds.
  if (!update(ctx, false, aad.data(), aad.size(), nullptr) || !update(ctx, false, sealed.data(), n, out))
    return detail::openssl_failure("AEAD decrypt");
  int outl = 0;
  // The final call compares the tags. A mismatch gets its own code, apart from library failures,
  // and the error queue is cleared so that a later failure does not find this entry.
  if (EVP_DecryptFinal_ex(ctx, out + n, &outl) != 1) {
    ERR_clear_error();
    return fail("CRYPTO_AUTH_FAILED");
  }
  return {};
}

// One message with a context of its own. The size of out is not known here: the caller must
// provide in.size() + kTag bytes.
Result<void> seal_to(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView in,
                     std::uint8_t* out) {
  if (auto e = check_key_nonce(key, nonce)) return *e;
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1)
    return detail::openssl_failure("AEAD init");
  return seal_with(ctx.get(), aad, in, out);
}

Result<void> open_to(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView sealed,
                     std::uint8_t* out) {
  if (auto e = check_key_nonce(key, nonce)) return *e;
  // Keeps the subtraction in open_with from wrapping.
  if (sealed.size() < kTag) return fail("CRYPTO_INPUT_LENGTH");
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1)
    return detail::openssl_failure("AEAD init");
  return open_with(ctx.get(), aad, sealed, out);
}

Result<Bytes> seal(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView pt) {
  Bytes out(pt.size() + kTag);
  if (auto r = seal_to(cipher, key, nonce, aad, pt, out.data()); !r) {
    // A failure part way may have left output here, so the block is wiped before it is freed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::move(r).error();
  }
  return out;
}

Result<Bytes> open(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  // One block at its final size (plus one spare byte so that an empty plaintext
  // still has a valid output pointer): reserving after sizing would copy it all.
  const std::size_t n = sealed.size() >= kTag ? sealed.size() - kTag : 0;
  Bytes out;
  out.reserve(n + 1);
  out.resize(n);
  // Input shorter than a tag arrives with n = 0 and is refused by open_to, so the length error has
  // one source.
  if (auto r = open_to(cipher, key, nonce, aad, sealed, out.data()); !r) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::move(r).error();
  }
  return out;
}

}  // namespace

Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return seal(aes256gcm(), key, nonce, aad, plaintext);
}

Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag) {
  return open(aes256gcm(), key, nonce, aad, ciphertext_and_tag);
}

Result<SecretBytes> aes256gcm_open_secret(ByteView key, ByteView nonce, ByteView aad,
                                          ByteView ciphertext_and_tag) {
  const std::size_t n = ciphertext_and_tag.size() >= kTag ? ciphertext_and_tag.size() - kTag : 0;
  // Same steps as open, but the plaintext is written straight into a SecretBytes, with no copy in
  // an ordinary buffer.
  SecretBytes out;
  out.reserve(n + 1);
  out.resize(n);
  if (auto r = open_to(aes256gcm(), key, nonce, aad, ciphertext_and_tag, out.data()); !r) {
    out.wipe();
    return std::move(r).error();
  }
  return out;
}

Result<void> aes256gcm_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                                 MutableByteView out) {
  // The size must match exactly, as the tag fills the last 16 bytes of out. A mismatch returns
  // before anything is written.
  if (out.size() != plaintext.size() + kTag) return fail("CRYPTO_INPUT_LENGTH");
  auto r = seal_to(aes256gcm(), key, nonce, aad, plaintext, out.data());
  if (!r) OPENSSL_cleanse(out.data(), out.size());
  return r;
}

Result<void> aes256gcm_open_into(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
                                 MutableByteView out) {
  // The minimum is tested first, so the subtraction after it cannot wrap.
  if (ciphertext_and_tag.size() < kTag || out.size() != ciphertext_and_tag.size() - kTag)
    return fail("CRYPTO_INPUT_LENGTH");
  std::uint8_t spare;  // a valid pointer for an empty plaintext
  auto r = open_to(aes256gcm(), key, nonce, aad, ciphertext_and_tag, out.empty() ? &spare : out.data());
  // Past the size check any failure wipes out, a wrong key length included.
  if (!r) OPENSSL_cleanse(out.data(), out.size());
  return r;
}

Result<void> aes256gcm_seal_in_place(ByteView key, ByteView nonce, ByteView aad, Bytes& buffer) {
  // Checked before the buffer is touched, so a wrong key or nonce length leaves the plaintext as
  // it was. Later failures leave the buffer empty.
  if (auto e = check_key_nonce(key, nonce)) return *e;
  const std::size_t n = buffer.size();
  // With room for the tag, resize does not reallocate and the ciphertext overwrites the plaintext
  // where it lies. A buffer of 100 bytes needs a capacity of 116.
  if (buffer.capacity() >= n + kTag) {
    buffer.resize(n + kTag);
    // The view covers only the first n bytes; the 16 added by resize are room for the tag, not
    // message.
    auto r = seal_to(aes256gcm(), key, nonce, aad, ByteView(buffer.data(), n), buffer.data());
    if (!r) {
      OPENSSL_cleanse(buffer.data(), buffer.size());
      buffer.clear();
    }
    return r;
  }
  // Growing would leave a plaintext copy in the freed block: seal into a new one and
  // clear the old.
  Bytes grown(n + kTag);
  auto r = seal_to(aes256gcm(), key, nonce, aad, buffer, grown.data());
  if (!r) OPENSSL_cleanse(grown.data(), grown.size());
  // Runs on success and failure alike, and before the swap: afterwards grown owns the old block
  // and frees it on return.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  buffer.swap(grown);
  // After a failure the swap has put wiped bytes in buffer; clearing them gives the same empty
  // result as the branch above.
  if (!r) buffer.clear();
  return r;
}

Result<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return seal(chacha20poly1305(), key, nonce, aad, plaintext);
}

Result<Bytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad,
                                    ByteView ciphertext_and_tag) {
  return open(chacha20poly1305(), key, nonce, aad, ciphertext_and_tag);
}

// Does the key setup once, so that each message only has to set a nonce. Use::seal builds only the
// sealing context, Use::open only the opening one, any other value both.
Result<Aes256GcmKey> Aes256GcmKey::make(ByteView key, Use use) {
  if (key.size() != kKey) return fail("CRYPTO_KEY_LENGTH");
  Aes256GcmKey k;
  if (use != Use::open) {
    auto* s = EVP_CIPHER_CTX_new();
    // Stored before the check, so that on an early return the destructor of k frees it.
    k.seal_ = s;
    // The nonce stays null here; seal_into sets one for each message.
    if (!s || EVP_EncryptInit_ex(s, aes256gcm(), nullptr, key.data(), nullptr) != 1)
      return detail::openssl_failure("AEAD init");
  }
  if (use != Use::seal) {
    auto* o = EVP_CIPHER_CTX_new();
    k.open_ = o;
    if (!o || EVP_DecryptInit_ex(o, aes256gcm(), nullptr, key.data(), nullptr) != 1)
      return detail::openssl_failure("AEAD init");
  }
  return k;
}

// The source is left with null contexts: its destructor frees nothing, and sealing or opening with
// it gives CRYPTO_KEY_USE.
Aes256GcmKey::Aes256GcmKey(Aes256GcmKey&& o) noexcept
    : seal_(std::exchange(o.seal_, nullptr)), open_(std::exchange(o.open_, nullptr)) {}

Aes256GcmKey& Aes256GcmKey::operator=(Aes256GcmKey&& o) noexcept {
  // Without this test a self-move would free both contexts and leave the key unusable. Freeing a
  // null context does nothing.
  if (this != &o) {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(seal_));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(open_));
    seal_ = std::exchange(o.seal_, nullptr);
    open_ = std::exchange(o.open_, nullptr);
  }
  return *this;
}

// Freeing a context wipes its key schedule.
Aes256GcmKey::~Aes256GcmKey() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(seal_));
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(open_));
}

// Each call changes the nonce and running state inside the shared context, so two threads must not
// seal with one key object at once. Nonces are not remembered: GCM needs a new one for each
// message under a key, which is up to the caller.
Result<void> Aes256GcmKey::seal_into(ByteView nonce, ByteView aad, ByteView plaintext, MutableByteView out) {
  if (out.size() != plaintext.size() + kTag) return fail("CRYPTO_INPUT_LENGTH");
  if (nonce.size() != kNonce) return fail("CRYPTO_NONCE_LENGTH");
  if (seal_ == nullptr) return fail("CRYPTO_KEY_USE");
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(seal_);
  // Null cipher and key keep those set in make; only the nonce is new, and the context starts a
  // fresh message.
  Result<void> r = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1
                       ? seal_with(ctx, aad, plaintext, out.data())
                       : Result<void>(detail::openssl_failure("AEAD init"));
  if (!r) OPENSSL_cleanse(out.data(), out.size());
  return r;
}

Result<void> Aes256GcmKey::open_into(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag, MutableByteView out) {
  if (ciphertext_and_tag.size() < kTag || out.size() != ciphertext_and_tag.size() - kTag)
    return fail("CRYPTO_INPUT_LENGTH");
  if (nonce.size() != kNonce) return fail("CRYPTO_NONCE_LENGTH");
  // Reached by a key made with Use::seal or one that was moved from. Unlike the length errors
  // above, this one wipes out.
  if (open_ == nullptr) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail("CRYPTO_KEY_USE");
  }
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(open_);
  std::uint8_t spare;  // a valid pointer for an empty plaintext
  Result<void> r = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1
                       ? open_with(ctx, aad, ciphertext_and_tag, out.empty() ? &spare : out.data())
                       : Result<void>(detail::openssl_failure("AEAD init"));
  // Covers a failed tag check, when out already holds plaintext that was never authenticated.
  if (!r) OPENSSL_cleanse(out.data(), out.size());
  return r;
}

}  // namespace quorvel::crypto
