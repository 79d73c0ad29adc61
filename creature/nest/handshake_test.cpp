/*
 * These tests run both sides of the key agreement in one process and check the results against
 * stored vectors, against each other and against damaged input. Control follows the protocol:
 * begin_device feeds begin_nest, reveal takes the nest's answer, and finish takes the ephemeral
 * that reveal gives up. The keys from the last two steps then feed SealedStream objects, whose two
 * ends must make the same number of calls to stay in step.
 */
#include "creature/nest/handshake.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/core/encoding.hpp"
#include "common/core/json.hpp"

namespace quorvel::nest {
namespace {

Bytes unhex(const Json& v) { return hex_decode(v.get<std::string>()).value(); }

// EXPECT is used because gtest's ASSERT macros return void and cannot stand in a function
// returning Json. A failed parse yields an empty array, which the count check in the vector test
// then rejects.
Json load_vectors() {
  std::ifstream in(std::string(QUORVEL_NEST_TESTDATA) + "/handshake_kat.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = parse_json(ss.str());
  EXPECT_TRUE(j.ok());
  return j.ok() ? (*j)["vectors"] : Json::array();
}

// A fixed message makes the ciphertext repeatable. It is captured by value, so the returned
// function does not depend on the caller's buffer.
Encapsulate derand(Bytes m) {
  return [m](ByteView ek) { return crypto::mlkem_encapsulate_derand(crypto::MlKem::k768, ek, m); };
}

struct Pair {
  DeviceHandshake device;
  NestHandshake nest;
};

// Runs the agreement up to the nest's answer with every random input taken from the vector. The
// device goes first because the nest needs its static key, commit and ML-KEM key.
Pair agree(const Json& v) {
  auto kem = crypto::mlkem_keypair_from_seed(crypto::MlKem::k768, unhex(v["kem_seed"])).value();
  Bytes e_d = unhex(v["e_d"]), e_n = unhex(v["e_n"]);
  auto dev = begin_device(kLabel, unhex(v["s_d"]), ByteView(e_d), &kem).value();
  auto nest = begin_nest(kLabel, unhex(v["s_n"]), ByteView(e_n), dev.static_public,
                         derand(unhex(v["m"])), dev.commit, dev.kem_key())
                  .value();
  return {std::move(dev), std::move(nest)};
}

TEST(NestHandshake, ReproducesTheNodeVectors) {
  auto vectors = load_vectors();
  // Without this count, an empty vector list would skip the loop and the test would pass having
  // checked nothing.
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto [dev, nest] = agree(v);
    EXPECT_EQ(hex_encode(dev.static_public), v["device_static"]);
    EXPECT_EQ(hex_encode(dev.commit), v["commit"]);
    EXPECT_EQ(hex_encode(crypto::sha256(dev.kem_key())), v["kem_key_sha256"]);
    EXPECT_EQ(hex_encode(nest.kem_ciphertext), v["kem_ciphertext"]);
    EXPECT_EQ(device_id_of(kLabel, dev.static_public), v["device_id"]);
    EXPECT_EQ(nest_fingerprint(nest.static_public), v["fingerprint"]);
    EXPECT_EQ(hex_encode(transcript_of(kLabel, dev.static_public, dev.commit, dev.kem_key(),
                                       nest.static_public, nest.ephemeral_public,
                                       nest.kem_ciphertext, dev.ephemeral_public)),
              v["transcript"]);

    auto revealed = reveal(dev, nest.static_public, nest.ephemeral_public, nest.kem_ciphertext);
    ASSERT_TRUE(revealed.ok()) << revealed.error().text;
    // The nest learns the device ephemeral only here, from reveal's result, so reveal has to run
    // before finish.
    auto finished = finish(nest, revealed->device_ephemeral);
    ASSERT_TRUE(finished.ok()) << finished.error().text;
    // Both sides are held to the same stored values, which also proves them equal to each other.
    for (const LinkKeys* k : {&revealed->keys, &*finished}) {
      EXPECT_EQ(hex_encode(k->k1), v["k1"]);
      EXPECT_EQ(hex_encode(k->k2), v["k2"]);
      EXPECT_EQ(k->code, v["code"]);
    }

    // The member seals with K1, the nest with K2; first envelopes use counter 0.
    SealedStream member_send(revealed->keys.k1), nest_send(finished->k2);
    std::string to_nest = v["to_nest_plain"], to_member = v["to_member_plain"];
    EXPECT_EQ(hex_encode(member_send.seal(as_bytes(to_nest)).value()), v["to_nest_sealed"]);
    // The same plaintext is sealed again, now at counter 1, so the nonce differs and a separate
    // expected value is needed.
    EXPECT_EQ(hex_encode(member_send.seal(as_bytes(to_nest)).value()), v["to_nest_sealed_1"]);
    EXPECT_EQ(hex_encode(nest_send.seal(as_bytes(to_member)).value()), v["to_member_sealed"]);

    SealedStream nest_receive(finished->k1);
    auto opened = nest_receive.open(unhex(v["to_nest_sealed"]));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(as_text(*opened), to_nest);
  }
}

TEST(NestHandshake, RefusesWhatDoesNotAgree) {
  auto v = load_vectors().at(0);
  auto [dev, nest] = agree(v);

  // An ephemeral that does not hash to the commit, every length right.
  auto other = crypto::x25519_generate();
  EXPECT_EQ(finish(nest, other.public_key).error().text, kHandshakeRefused);
  // The right ephemeral cut to 31 bytes.
  EXPECT_EQ(finish(nest, ByteView(dev.ephemeral_public).first(31)).error().text,
            kHandshakeRefused);

  Bytes s_n = unhex(v["s_n"]);
  auto m = derand(unhex(v["m"]));
  // One byte below and one above the 32 that keys and commits must have.
  Bytes short_key(31, 1), long_key(33, 1);
  for (ByteView bad : {ByteView(short_key), ByteView(long_key)}) {
    EXPECT_EQ(begin_nest(kLabel, s_n, std::nullopt, bad, m, dev.commit, dev.kem_key()).error().text,
              kHandshakeRefused);
    EXPECT_EQ(begin_nest(kLabel, s_n, std::nullopt, dev.static_public, m, bad, dev.kem_key())
                  .error().text,
              kHandshakeRefused);
    EXPECT_EQ(reveal(dev, bad, nest.ephemeral_public, nest.kem_ciphertext).error().text,
              kHandshakeRefused);
    EXPECT_EQ(reveal(dev, nest.static_public, bad, nest.kem_ciphertext).error().text,
              kHandshakeRefused);
  }
  // An encapsulation key failing the modulus check, and a short one.
  Bytes bad_ek = dev.kem_key();
  // ML-KEM packs 12-bit coefficients, so two 0xff bytes make the first one 0xfff = 4095, above the
  // largest allowed 3328. The length stays 1184, leaving the key check as the reason for refusal.
  bad_ek[0] = 0xff;
  bad_ek[1] = 0xff;
  EXPECT_EQ(begin_nest(kLabel, s_n, std::nullopt, dev.static_public, encapsulate_768, dev.commit,
                       bad_ek)
                .error().text,
            kHandshakeRefused);
  EXPECT_EQ(begin_nest(kLabel, s_n, std::nullopt, dev.static_public, encapsulate_768, dev.commit,
                       ByteView(dev.kem_key()).first(1183))
                .error().text,
            kHandshakeRefused);
  EXPECT_EQ(reveal(dev, nest.static_public, nest.ephemeral_public,
                   ByteView(nest.kem_ciphertext).first(1087))
                .error().text,
            kHandshakeRefused);
  // A low-order peer key ends the agreement with X25519's own error.
  Bytes zero(32, 0);
  // The peer key has the right length, so it passes the size check and fails later, with a code of
  // its own instead of kHandshakeRefused.
  auto low = reveal(dev, zero, nest.ephemeral_public, nest.kem_ciphertext);
  ASSERT_FALSE(low.ok());
  EXPECT_TRUE(low.error().is("CRYPTO_KEY_INVALID")) << low.error().text;
}

TEST(NestHandshake, FreshKeysAgreeAndSwappedKeysDoNot) {
  auto s_d = crypto::x25519_generate(), s_n = crypto::x25519_generate();
  // With no ephemeral or ML-KEM pair passed in, both are generated, so this run covers the paths
  // the fixed vectors bypass.
  auto dev = begin_device(kLabel, s_d.secret.view()).value();
  auto nest = begin_nest(kLabel, s_n.secret.view(), std::nullopt, dev.static_public,
                         encapsulate_768, dev.commit, dev.kem_key())
                  .value();
  auto rev = reveal(dev, nest.static_public, nest.ephemeral_public, nest.kem_ciphertext).value();
  auto fin = finish(nest, rev.device_ephemeral).value();
  EXPECT_TRUE(rev.keys.k1 == fin.k1);
  EXPECT_TRUE(rev.keys.k2 == fin.k2);
  EXPECT_EQ(rev.keys.code, fin.code);

  // Both streams start at counter 0, so the key is the only difference and the only cause of the
  // failed open.
  SealedStream member_send(rev.keys.k1), wrong(fin.k2);
  auto sealed = member_send.seal(as_bytes("hello")).value();
  EXPECT_FALSE(wrong.open(sealed).ok());
}

TEST(NestSealedStream, CounterAdvancesEvenOnTagFailure) {
  SecretBytes key(Bytes(32, 7));
  SealedStream tx(key), rx(key);
  auto a = tx.seal(as_bytes("a")).value();
  auto b = tx.seal(as_bytes("b")).value();
  // The damage goes into a copy, keeping the good first message for the replay below.
  Bytes broken = a;
  broken.back() ^= 1;
  EXPECT_FALSE(rx.open(broken).ok());
  EXPECT_EQ(rx.counter(), 1u);
  // The next message opens at counter 1; the good copy of the first one no longer does.
  auto second = rx.open(b);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(as_text(*second), "b");
  // Message a was sealed at counter 0, but rx now stands at 2, so the nonces no longer match.
  EXPECT_FALSE(rx.open(a).ok());
  EXPECT_EQ(tx.counter(), 2u);
  // Three opens count, two of them failed: broken at 0, b at 1, a at 2.
  EXPECT_EQ(rx.counter(), 3u);
}

TEST(NestHandshake, CodeKeepsItsLeadingZeros) {
  Bytes ikm(128, 9);
  bool seen_zero = false;
  // Staying below 256 keeps the cast lossless, so each round has a different transcript. If about
  // one code in ten starts with 0, 200 rounds are ample, and fixed inputs give the same outcome on
  // every run.
  for (int i = 0; i < 200 && !seen_zero; ++i) {
    Bytes t(32, static_cast<std::uint8_t>(i));
    auto k = derive(kLabel, ikm, t).value();
    // A code that lost its leading zero would have five characters and stop the test here.
    ASSERT_EQ(k.code.size(), 6u);
    seen_zero = k.code[0] == '0';
  }
  EXPECT_TRUE(seen_zero);
}

}  // namespace
}  // namespace quorvel::nest
