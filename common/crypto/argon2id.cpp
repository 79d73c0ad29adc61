// Argon2id v1.3 through libargon2's context API (the only one taking K and X).
#include <argon2.h>

#include <limits>
#include <string>

#include "common/crypto/crypto.hpp"

namespace quorvel::crypto {

// Computes an Argon2id tag by checking lengths, filling one argon2_context and handing it to
// argon2_ctx. The keyed function holds all the logic; the plain one forwards to it with an empty
// secret and empty associated data, so both give the same bytes for the same remaining arguments.
// The upper length checks must come before the casts, which would otherwise cut sizes down to 32
// bits. Cost parameters pass through untouched, and libargon2 decides whether to accept them.
Result<SecretBytes> argon2id_keyed(ByteView password, ByteView salt, ByteView secret,
                                   ByteView associated_data, std::uint32_t t_cost,
                                   std::uint32_t m_cost_kib, std::uint32_t parallelism,
                                   std::size_t out_len) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (password.size() > kMax || salt.size() > kMax || secret.size() > kMax ||
      associated_data.size() > kMax || out_len > kMax)
    return fail("CRYPTO_INPUT_LENGTH", "argon2id input too long");
  // These two minimums are tested here so that they are reported as CRYPTO_INPUT_LENGTH; left to
  // argon2_ctx they would come back as CRYPTO_FAILED.
  if (salt.size() < ARGON2_MIN_SALT_LENGTH) return fail("CRYPTO_INPUT_LENGTH", "argon2id salt");
  if (out_len < ARGON2_MIN_OUTLEN) return fail("CRYPTO_INPUT_LENGTH", "argon2id output");

  // libargon2 never writes through the input pointers unless asked to clear them
  // (ARGON2_FLAG_CLEAR_*), which we do not.
  auto in = [](ByteView b) { return b.empty() ? nullptr : const_cast<std::uint8_t*>(b.data()); };
  SecretBytes out(out_len);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out_len);
  ctx.pwd = in(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = in(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = in(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = in(associated_data);
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = t_cost;
  ctx.m_cost = m_cost_kib;
  // Lanes are an input of the hash while threads only set how many run at once, so another
  // parallelism value gives another tag.
  ctx.lanes = parallelism;
  ctx.threads = parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = nullptr;  // libargon2's own allocator wipes the memory blocks on release
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    out.wipe();
    return fail("CRYPTO_FAILED", std::string("argon2id: ") + argon2_error_message(rc));
  }
  return out;
}

Result<SecretBytes> argon2id(ByteView password, ByteView salt, std::uint32_t t_cost,
                             std::uint32_t m_cost_kib, std::uint32_t parallelism,
                             std::size_t out_len) {
  return argon2id_keyed(password, salt, {}, {}, t_cost, m_cost_kib, parallelism, out_len);
}

}  // namespace quorvel::crypto
