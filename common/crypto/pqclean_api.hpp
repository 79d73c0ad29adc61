#pragma once
// The PQClean entry points we call. kem.h cannot be included here: it drags in
// the unprefixed KYBER_* macros of one parameter set, so 768 and 1024 would clash.
#include <cstddef>
#include <cstdint>

extern "C" {

// Our own definition (post_quantum.cpp); PQClean's randombytes.c is not built.
int PQCLEAN_randombytes(std::uint8_t* output, std::size_t n);

// coins: d || z for key generation, m for encapsulation.
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair_derand(std::uint8_t* pk, std::uint8_t* sk,
                                                     const std::uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc_derand(std::uint8_t* ct, std::uint8_t* ss,
                                                 const std::uint8_t* pk, const std::uint8_t* coins);
int PQCLEAN_MLKEM768_CLEAN_crypto_kem_dec(std::uint8_t* ss, const std::uint8_t* ct,
                                          const std::uint8_t* sk);

int PQCLEAN_MLKEM1024_CLEAN_crypto_kem_keypair_derand(std::uint8_t* pk, std::uint8_t* sk,
                                                      const std::uint8_t* coins);
int PQCLEAN_MLKEM1024_CLEAN_crypto_kem_enc_derand(std::uint8_t* ct, std::uint8_t* ss,
                                                  const std::uint8_t* pk, const std::uint8_t* coins);
int PQCLEAN_MLKEM1024_CLEAN_crypto_kem_dec(std::uint8_t* ss, const std::uint8_t* ct,
                                           const std::uint8_t* sk);

// Key generation draws the 32-byte seed xi, signing the 32-byte rnd, each with one
// randombytes call.
int PQCLEAN_MLDSA87_CLEAN_crypto_sign_keypair(std::uint8_t* pk, std::uint8_t* sk);
int PQCLEAN_MLDSA87_CLEAN_crypto_sign_signature_ctx(std::uint8_t* sig, std::size_t* siglen,
                                                    const std::uint8_t* m, std::size_t mlen,
                                                    const std::uint8_t* ctx, std::size_t ctxlen,
                                                    const std::uint8_t* sk);
int PQCLEAN_MLDSA87_CLEAN_crypto_sign_verify_ctx(const std::uint8_t* sig, std::size_t siglen,
                                                 const std::uint8_t* m, std::size_t mlen,
                                                 const std::uint8_t* ctx, std::size_t ctxlen,
                                                 const std::uint8_t* pk);

}  // extern "C"
