// Recovery letter keys and proofs, rebuilt independently in Node.
#include "runtime/store/recovery_letter.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/core/encoding.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::store {
namespace {

using namespace testing;

// A card whose 32 bytes are all the same value, so different fills give different cards.
Bytes card_of(std::uint8_t fill) { return Bytes(32, fill); }
const std::string kPhrase = "correct horse battery staple";

TEST(RecoveryLetter, FingerprintIsBase32OfTheCardAlone) {
  auto a = recovery_card_id(card_of(1));
  auto b = recovery_card_id(card_of(2));
  ASSERT_TRUE(a && b);
  // The pattern allows no padding character and fixes the length at 26.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[A-Z2-7]{26}"))) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*recovery_card_id(card_of(1)), *a);
}

// The accented case has 11 characters but 22 bytes, so it would pass if bytes were counted. The
// case with spaces has 12 characters only when both outer spaces count; trimmed to 10 it would be
// refused.
TEST(RecoveryLetter, PhraseLengthCountsCharacters) {
  struct Case {
    const char* name;
    std::string phrase;
    bool ok;
  } cases[] = {
      {"11 two-byte characters", "ééééééééééé", false},
      {"11 ASCII", "abcdefghijk", false},
      {"12 ASCII", "abcdefghijkl", true},
      {"12 CJK", "日本語の合言葉をここに書く", true},
      {"12 with spaces kept", " abcdefghij ", true},
  };
  for (const auto& c : cases) {
    auto r = derive_recovery_seed(card_of(1), c.phrase);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().text, "RECOVERY_PHRASE_TOO_SHORT") << c.name;
    } else {
      EXPECT_EQ(r->size(), 32u);
    }
  }
}

TEST(RecoveryLetter, PublicKeyIsFixedByCardAndPhrase) {
  auto k1 = recovery_public_key(card_of(3), kPhrase);
  auto k2 = recovery_public_key(card_of(3), kPhrase);
  // One added character must change the key, which shows that the phrase reaches the derivation
  // and not just the length check.
  auto k3 = recovery_public_key(card_of(3), kPhrase + "!");
  ASSERT_TRUE(k1 && k2 && k3);
  EXPECT_EQ(k1->size(), crypto::kMlDsa87PublicKeySize);
  EXPECT_EQ(*k1, *k2);
  EXPECT_NE(*k1, *k3);
}

// The bad texts fail for different reasons: 66 digits decode well but give 33 bytes, while the
// "glyph" and "spaces" texts have the right length of 64 and contain a character that is not a hex
// digit.
TEST(RecoveryLetter, CardTexts) {
  std::string good(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {{"64 lower", good, true},       {"64 upper", std::string(64, 'F'), true},
               {"63", good.substr(1), false},   {"66", good + "aa", false},
               {"glyph", good.substr(1) + "g", false}, {"empty", "", false},
               {"spaces", " " + good.substr(1), false}};
  for (const auto& c : cases) {
    auto r = decode_recovery_card(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().text, "RECOVERY_CARD_INVALID") << c.name;
    }
  }
  // The number 7 reads as empty text, which decodes to no card, so the second call fails after the
  // first has succeeded.
  Json cards = Json::array({good, 7});
  RecoveryCardIterator it(cards);
  EXPECT_TRUE(it.next().has_value());
  EXPECT_FALSE(it.next().has_value());
  ASSERT_TRUE(it.error().has_value());
  EXPECT_EQ(it.error()->text, "RECOVERY_CARD_INVALID");
  EXPECT_FALSE(it.next().has_value());  // stays stopped
}

TEST(RecoveryLetter, ProofsVerifyAndNodeRebuildsThem) {
  RecoveryProofContext ctx{"sess-1", "0b8e-device", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "nnnnnnnnnnnnnnnnnnnnnn",
                           1'750'000'000'000};
  std::vector<SecretBytes> cards;
  // The cards differ, so a proof given out in the wrong order would not match its card below.
  cards.emplace_back(card_of(0x11));
  cards.emplace_back(card_of(0x22));
  auto proofs = sign_recovery_letter(std::move(cards), kPhrase, ctx, "new password");
  ASSERT_TRUE(proofs) << proofs.error().text;
  ASSERT_EQ(proofs->size(), 2u);
  Json fixture = Json::object();
  fixture["phrase"] = kPhrase;
  fixture["password"] = "new password";
  // The timestamp is stored as decimal text, the same form it has inside the signed message.
  fixture["ctx"] = Json::object({{"session_id", ctx.session_id},
                                 {"device_id", ctx.device_id},
                                 {"device_public_key", ctx.device_public_key},
                                 {"nonce", ctx.nonce},
                                 {"timestamp", std::to_string(ctx.timestamp_ms)}});
  fixture["cards"] = Json::array();
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& p = (*proofs)[i];
    // Hex doubles the sizes of ML-DSA-87: a public key of 2,592 bytes gives 5,184 characters and a
    // signature of 4,627 bytes gives 9,254.
    EXPECT_EQ(p.public_key.size(), 5184u);
    EXPECT_EQ(p.signature.size(), 9254u);
    // The message is rebuilt from the returned fingerprint, so the verification below holds only
    // if the signer signed these same bytes.
    std::string message = recovery_letter_message(p.card_fingerprint, ctx, "new password");
    EXPECT_EQ(message.rfind("quorvel.recovery-letter.v1|" + p.card_fingerprint + "|sess-1|0b8e-device|", 0), 0u);
    Bytes pk = *hex_decode(p.public_key);
    Bytes sig = *hex_decode(p.signature);
    EXPECT_TRUE(crypto::mldsa87_verify(pk, as_bytes(message), sig));
    // The fill is chosen by index to repeat the order in which the cards were added; Node needs
    // the card itself to derive the key again.
    fixture["cards"].push_back(Json::object({{"card", hex_encode(card_of(i ? 0x22 : 0x11))},
                                             {"message", message},
                                             {"proof", p.to_json()}}));
  }
  TempDir dir;
  write_file(dir.path / "recovery.json", as_bytes(*write_ordered_json(fixture)));
  auto node = run_node("recovery_check.mjs", {(dir.path / "recovery.json").string()});
  // The output is compared with the exit status so that a script that stops early without an error
  // is not taken for a pass.
  EXPECT_EQ(node.status, 0) << node.output;
  EXPECT_EQ(node.output, "ok\n");
}

TEST(RecoveryLetter, FirstFailingCardStopsTheProofs) {
  std::vector<SecretBytes> cards;
  cards.emplace_back(card_of(1));
  // "too short" has 9 characters against a minimum of 12. The fingerprint and the message are made
  // first, even from an empty context, and the seed derivation then refuses.
  auto r = sign_recovery_letter(std::move(cards), "too short", {}, "pw");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "RECOVERY_PHRASE_TOO_SHORT");
}

}  // namespace
}  // namespace quorvel::store
