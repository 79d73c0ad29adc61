/*
 * Checks the sealed byte format and its error codes through both layers, the JSON row functions
 * and the byte-level pair below them. Blobs are sealed under one fixed key and then altered, cut
 * or opened with another key, and the exact code is compared. Nonces are random, so the tests
 * compare sizes, opened contents and codes and never fixed ciphertext.
 */
#include "common/crypto/sealed_blob.hpp"

#include <gtest/gtest.h>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel {
namespace {

const Bytes kKey(32, 0x11);

TEST(RowBlob, ScalarsRoundTripWithTheirExactSizes) {
  struct Case {
    Json value;
    std::size_t size;
  } cases[] = {{Json(nullptr), 33}, {Json(true), 33}, {Json(0), 30}, {Json(""), 31}};
  // The size is 29 bytes of overhead plus the JSON text: null and true add 4 and give 33, 0 adds
  // 1, and the empty string adds its two quotes.
  for (const auto& c : cases) {
    auto blob = encrypt_row_blob(kKey, c.value);
    ASSERT_TRUE(blob.ok());
    EXPECT_EQ(blob->size(), c.size);
    EXPECT_EQ((*blob)[0], 0x01);
    auto back = decrypt_row_blob(kKey, *blob);
    ASSERT_TRUE(back.ok()) << back.error().text;
    EXPECT_TRUE(json_equal(*back, c.value));
  }
}

TEST(RowBlob, FreshNonceEachTimeAndMembersWrittenSorted) {
  Json v = Json::object();
  v["z"] = 1;
  v["a"] = "x";
  auto a = encrypt_row_blob(kKey, v);
  auto b = encrypt_row_blob(kKey, v);
  ASSERT_TRUE(a.ok() && b.ok());
  // The same value sealed twice must differ, because each call draws its own nonce.
  EXPECT_NE(*a, *b);
  auto plain = open_blob(kKey, *a, kRowBlobCodes);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->text(), R"({"a":"x","z":1})");
}

TEST(RowBlob, RefusalsComeInTheirOrder) {
  auto sealed = encrypt_row_blob(kKey, Json(0));
  ASSERT_TRUE(sealed.ok());
  Bytes wrong_tag = *sealed;
  wrong_tag.back() ^= 1;
  Bytes v2 = *sealed;
  v2[0] = 0x02;
  // Sealing nothing leaves only the 16-byte tag. The 13 bytes put in front are the version and the
  // same nonce used for sealing, so the tag is valid and only the length rule can refuse this
  // blob.
  Bytes empty_plain = *crypto::aes256gcm_seal(kKey, Bytes(12, 0), {}, {});
  empty_plain.insert(empty_plain.begin(), 13, 0);
  empty_plain[0] = 0x01;
  ASSERT_EQ(empty_plain.size(), 29u);

  struct Case {
    const char* name;
    Bytes key;
    Bytes blob;
    const char* code;
  } cases[] = {
      {"29 bytes", kKey, empty_plain, "INVALID_OUTBOX_PAYLOAD"},
      {"wrong tag", kKey, wrong_tag, "OUTBOX_DECRYPTION_FAILED"},
      {"version 2", kKey, v2, "INVALID_OUTBOX_PAYLOAD"},
      {"version 2, short key", Bytes(31, 1), v2, "INVALID_OUTBOX_PAYLOAD"},
      {"short key", Bytes(31, 1), *sealed, "INVALID_OUTBOX_KEY"},
      {"other key", Bytes(32, 2), *sealed, "OUTBOX_DECRYPTION_FAILED"},
  };
  // Where two things are wrong at once, as with version 2 and a short key, the payload code is
  // expected, because the shape is checked before the key.
  for (const auto& c : cases) {
    auto r = decrypt_row_blob(c.key, c.blob);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text, c.code) << c.name;
  }
  auto bad_key = encrypt_row_blob(Bytes(16, 0), Json(1));
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().text, "INVALID_OUTBOX_KEY");
}

TEST(RowBlob, EverySingleByteChangeIsRefused) {
  auto sealed = encrypt_row_blob(kKey, *parse_json(R"({"k":[1,2,3]})"));
  ASSERT_TRUE(sealed.ok());
  // Starts at 1 because a changed version byte is refused earlier, with the payload code. The rest
  // is nonce, ciphertext and tag, and a change in any of them must fail at the tag.
  for (std::size_t i = 1; i < sealed->size(); ++i) {
    Bytes b = *sealed;
    b[i] ^= 0x80;
    auto r = decrypt_row_blob(kKey, b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "OUTBOX_DECRYPTION_FAILED") << i;
  }
}

TEST(RowBlob, NonJsonPlaintextGivesTheReadersMessage) {
  auto blob = seal_blob(kKey, as_bytes("{not json"), kRowBlobCodes);
  ASSERT_TRUE(blob.ok());
  auto r = decrypt_row_blob(kKey, *blob);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "OUTBOX_DESERIALIZE_FAILED");
  EXPECT_FALSE(r.error().detail().empty());
}

TEST(KeyBlob, UsesTheKeyProtectorCodes) {
  auto sealed = seal_blob(kKey, Bytes(32, 7), kKeyBlobCodes);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 61u);
  auto opened = open_blob(kKey, *sealed, kKeyBlobCodes);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->view().size(), 32u);
  // These 29 bytes are all 0x01, so the version matches and the length alone causes the refusal.
  EXPECT_EQ(open_blob(kKey, Bytes(29, 1), kKeyBlobCodes).error().text, "INVALID_PROTECTED_KEY");
  EXPECT_EQ(open_blob(Bytes(32, 3), *sealed, kKeyBlobCodes).error().text, "KEY_UNPROTECTION_FAILED");
}

}  // namespace
}  // namespace quorvel
