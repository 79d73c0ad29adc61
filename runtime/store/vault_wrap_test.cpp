// Vault wraps built in Node (noble ML-KEM-1024, node HKDF and AES-GCM) open
// here; every change of a byte of the text or of the target is refused with
// its kind.
#include "runtime/store/vault_wrap.hpp"

#include <gtest/gtest.h>

#include "common/core/encoding.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::store {
namespace {

using namespace testing;

// One case as the Node script prints it: the wrap text, the target it was sealed for and the
// expected secret in hex.
struct NodeWrap {
  std::string wrap;
  VaultWrapTarget target;
  std::string secret_hex;
};

// The seed and the wraps belong to the whole suite, so Node runs once and the tests share its
// output. Tests must leave both unchanged and work on copies.
class VaultWrapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seed_ = new SecretBytes(64);
    // A fixed pattern reduced modulo 256 makes runs repeatable: index 0 gives 5, index 19 gives
    // 252 and index 20 wraps round to 9.
    for (std::size_t i = 0; i < 64; ++i) (*seed_)[i] = static_cast<std::uint8_t>(i * 13 + 5);
    auto out = run_node("vault_wraps.mjs", {hex_encode(seed_->view())});
    ASSERT_EQ(out.status, 0) << out.output;
    // run_node returns stdout and stderr together, so anything the script prints besides the JSON
    // makes this parse fail.
    auto cases = parse_json(out.output);
    ASSERT_TRUE(cases) << cases.error().text << out.output;
    wraps_ = new std::vector<NodeWrap>;
    for (const auto& c : *cases)
      wraps_->push_back({c["wrap"].get<std::string>(),
                         {c["identity"].get<std::string>(), c["recipient"].get<std::string>(),
                          c["epoch"].get<std::uint32_t>()},
                         c["secret"].get<std::string>()});
  }
  static void TearDownTestSuite() {
    delete seed_;
    delete wraps_;
  }
  static SecretBytes* seed_;
  static std::vector<NodeWrap>* wraps_;

  static std::string code_of(const Result<SecretBytes>& r) { return r ? "OK" : std::string(r.error().code()); }
};
SecretBytes* VaultWrapTest::seed_ = nullptr;
std::vector<NodeWrap>* VaultWrapTest::wraps_ = nullptr;

TEST_F(VaultWrapTest, NodeWrapsOpen) {
  // Other tests pick wraps by position, the first and the third, so the number and order of the
  // script's cases matter.
  ASSERT_EQ(wraps_->size(), 3u);
  for (const auto& w : *wraps_) {
    auto r = open_vault_wrap(w.wrap, w.target, seed_->view());
    ASSERT_TRUE(r) << w.target.recipient << ": " << r.error().text;
    EXPECT_EQ(hex_encode(r->view()), w.secret_hex);
  }
}

// Where each member's value sits in the text.
std::pair<std::size_t, std::size_t> value_span(const std::string& wrap, const std::string& member) {
  // The added 4 covers the two quotes round the name, the colon and the value's opening quote: for
  // "iv" the value starts 6 characters after the match. The end is the closing quote itself, so
  // the span excludes it. This suits hex values, which hold no escaped quotes.
  std::size_t start = wrap.find("\"" + member + "\":\"") + member.size() + 4;
  return {start, wrap.find('"', start)};
}

TEST_F(VaultWrapTest, EverySingleByteChangeIsRefused) {
  const NodeWrap& w = (*wraps_)[0];
  auto [data_b, data_e] = value_span(w.wrap, "data");
  auto [iv_b, iv_e] = value_span(w.wrap, "iv");
  auto [kem_b, kem_e] = value_span(w.wrap, "kem");
  int seal = 0;
  for (std::size_t i = 0; i < w.wrap.size(); ++i) {
    const char c = w.wrap[i];
    bool in_hex = (i >= data_b && i < data_e) || (i >= iv_b && i < iv_e) || (i >= kem_b && i < kem_e);
    // Another lower-case hex digit inside ciphertext, tag, nonce or KEM ciphertext: the seal fails.
    // Any other change of any byte: refused by the text checks.
    std::string variants = in_hex ? std::string(1, c == 'a' ? 'b' : 'a') + (c >= 'a' ? "A" : "G") : "~ ";
    // A hex position is tried with one valid digit and one invalid character: '7' becomes 'a' and
    // 'G', 'a' becomes 'b' and 'A'. A variant has to differ from the byte it replaces, or the wrap
    // would still open.
    for (char v : variants) {
      std::string bad = w.wrap;
      bad[i] = v;
      auto r = open_vault_wrap(bad, w.target, seed_->view());
      ASSERT_FALSE(r) << "byte " << i << " -> " << v;
      // The range check picks out the valid digit, since 'A' and 'G' lie outside it. Changes
      // outside the hex values are checked for refusal alone, because their code depends on which
      // rule they hit first.
      if (in_hex && v >= 'a' && v <= 'f') {
        EXPECT_EQ(code_of(r), "VAULT_SEAL") << "byte " << i;
        ++seal;
      } else if (in_hex) {
        EXPECT_EQ(code_of(r), "VAULT_ENCODING") << "byte " << i;
      }
    }
  }
  // One valid digit was tried per hex position: 48, 12 and 1568 bytes take 96, 24 and 3136 digits,
  // 3256 in all. The total shows that the loop really covered the three values.
  EXPECT_EQ(seal, 96 + 24 + 3136);
  // Truncated or extended texts.
  EXPECT_EQ(code_of(open_vault_wrap(w.wrap.substr(0, w.wrap.size() - 1), w.target, seed_->view())), "VAULT_ENCODING");
  // A trailing space changes no JSON value, but the text no longer equals its canonical form.
  EXPECT_EQ(code_of(open_vault_wrap(w.wrap + " ", w.target, seed_->view())), "VAULT_ENCODING");
}

TEST_F(VaultWrapTest, EveryChangeOfTheBoundTargetIsRefused) {
  const NodeWrap& w = (*wraps_)[0];
  for (std::size_t i = 0; i < w.target.identity.size(); ++i) {
    VaultWrapTarget t = w.target;
    // Flipping the lowest bit keeps the length and is certain to change the character. The
    // identity is not in the wrap text, so the associated data is what detects it.
    t.identity[i] = static_cast<char>(t.identity[i] ^ 0x01);
    EXPECT_EQ(code_of(open_vault_wrap(w.wrap, t, seed_->view())), "VAULT_SEAL") << i;
  }
  VaultWrapTarget later = w.target;
  later.epoch += 1;
  EXPECT_EQ(code_of(open_vault_wrap(w.wrap, later, seed_->view())), "VAULT_SEAL");
  // Another recipient with kid adjusted to match: still canonical, but sealed to another AAD.
  for (std::size_t i = 0; i < w.target.recipient.size(); ++i) {
    VaultWrapTarget t = w.target;
    t.recipient[i] = static_cast<char>(t.recipient[i] ^ 0x01);
    std::string moved = w.wrap;
    // The 7 skips the quoted name, the colon and the opening quote of the value. The new recipient
    // goes in unescaped, so the first Node wrap's recipient must not hold '#' or ']': flipping
    // their lowest bit gives a quote or a backslash, and the text would fail as JSON instead of at
    // the seal.
    moved.replace(moved.find("\"kid\":\"") + 7, w.target.recipient.size(), t.recipient);
    EXPECT_EQ(code_of(open_vault_wrap(moved, t, seed_->view())), "VAULT_SEAL") << i;
    EXPECT_EQ(code_of(open_vault_wrap(w.wrap, t, seed_->view())), "VAULT_FORMAT") << i;  // kid differs
  }
  // The clone keeps the suite's seed intact for the other tests.
  SecretBytes other_seed = seed_->clone();
  other_seed[0] ^= 1;
  // A changed seed still makes a valid key pair, just not the one the wrap was sealed to, hence a
  // seal error and not a key error.
  EXPECT_EQ(code_of(open_vault_wrap(w.wrap, w.target, other_seed.view())), "VAULT_SEAL");
}

TEST_F(VaultWrapTest, TextAndTargetRules) {
  const NodeWrap& w = (*wraps_)[0];
  // Replaces the first occurrence in a copy of the wrap. The searched text must be present,
  // because replacing at npos throws.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string s = w.wrap;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  std::string kem_hex = w.wrap.substr(value_span(w.wrap, "kem").first, 3136);
  std::string iv_hex = w.wrap.substr(value_span(w.wrap, "iv").first, 24);
  std::string upper_iv = iv_hex;
  for (auto& ch : upper_iv) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An iv made of digits alone has no letter to raise, so one upper-case digit is forced in.
  if (upper_iv == iv_hex) upper_iv[0] = 'A';
  const std::string alg_member = "\"alg\":\"ML-KEM-1024+HKDF-SHA-512+AES-256-GCM\"";
  // The 2 drops the opening brace and the comma after the alg member.
  const std::string rest = w.wrap.substr(alg_member.size() + 2);
  const std::size_t data_end = rest.find(",\"iv\"");
  // Moves alg behind data with names and values unchanged, so the order alone breaks the canonical
  // form.
  const std::string reordered = "{" + rest.substr(0, data_end) + "," + alg_member + rest.substr(data_end);
  struct Case {
    const char* name;
    std::string text;
    VaultWrapTarget target;
    std::string want;  // full error text or just the code
  } cases[] = {
      {"space after a colon", edit("\"v\":1", "\"v\": 1"), w.target, "VAULT_ENCODING"},
      {"members reordered", reordered, w.target, "VAULT_ENCODING: a wrap is canonical JSON"},
      {"seventh member", edit("\"v\":1}", "\"v\":1,\"x\":0}"), w.target,
       "VAULT_FORMAT: a wrap carries exactly alg,data,iv,kem,kid,v"},
      {"v missing", edit(",\"v\":1}", "}"), w.target, "VAULT_FORMAT: a wrap carries exactly alg,data,iv,kem,kid,v"},
      {"v is 2", edit("\"v\":1}", "\"v\":2}"), w.target, "VAULT_FORMAT: a wrap is the versioned secunit envelope"},
      {"v is a string", edit("\"v\":1}", "\"v\":\"1\"}"), w.target,
       "VAULT_FORMAT: a wrap is the versioned secunit envelope"},
      {"v is 1.0", edit("\"v\":1}", "\"v\":1.0}"), w.target, "VAULT_FORMAT: a wrap is the versioned secunit envelope"},
      {"alg differs", edit("AES-256-GCM", "AES-128-GCM"), w.target,
       "VAULT_FORMAT: a wrap is the versioned secunit envelope"},
      {"kem is a number", edit("\"" + kem_hex + "\"", "7"), w.target, "VAULT_FORMAT: a wrap carries text fields"},
      {"upper-case iv", edit(iv_hex, upper_iv), w.target, "VAULT_ENCODING: wrap iv must be lowercase hex"},
      {"short iv", edit(iv_hex, iv_hex.substr(2)), w.target, "VAULT_ENCODING: wrap iv must be 12 bytes"},
      {"short kem", edit(kem_hex, kem_hex.substr(2)), w.target, "VAULT_ENCODING: wrap kem must be 1568 bytes"},
      {"not JSON", "{\"alg\"", w.target, "VAULT_ENCODING: a wrap is canonical JSON"},
      {"an array", "[1]", w.target, "VAULT_FORMAT: a wrap carries exactly alg,data,iv,kem,kid,v"},
      {"repeated member", edit("\"v\":1}", "\"v\":1,\"v\":1}"), w.target, "VAULT_ENCODING: a wrap is canonical JSON"},
      {"identity empty", "garbage", {"", "r", 1}, "VAULT_FORMAT: a wrap names its identity"},
      {"epoch 0, checked before parsing", "garbage", {"i", "r", 0}, "VAULT_FORMAT: a wrap names an epoch from 1"},
      {"recipient empty", "garbage", {"i", "", 1}, "VAULT_FORMAT: a wrap names its recipient in 1 to 128 characters"},
      {"recipient of 129 characters", "garbage", {"i", std::string(128, 'r') + "\u00e9", 1},
       "VAULT_FORMAT: a wrap names its recipient in 1 to 128 characters"},
      {"recipient of 128 characters passes", w.wrap, {"i", std::string(127, 'r') + "\u00e9", 1},
       "VAULT_FORMAT: a wrap names its recipient"},
  };
  for (const auto& c : cases) {
    auto r = open_vault_wrap(c.text, c.target, seed_->view());
    ASSERT_FALSE(r) << c.name;
    // A colon in the expectation means the full error text is compared; without one just the code
    // is.
    if (c.want.find(':') == std::string::npos) {
      EXPECT_EQ(r.error().code(), c.want) << c.name << ": " << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.want) << c.name;
    }
  }
  // An escaped "/" is valid JSON but not the writer's text.
  VaultWrapTarget slash{"i", "a/b", 1};
  // The escaped kid decodes to "a/b" and equals the target's recipient, so the recipient check
  // would let it pass. The canonical comparison, which runs earlier, has to refuse it.
  std::string escaped = w.wrap;
  escaped.replace(escaped.find("\"kid\":\"") + 7, w.target.recipient.size(), "a\\/b");
  EXPECT_EQ(open_vault_wrap(escaped, slash, seed_->view()).error().text, "VAULT_ENCODING: a wrap is canonical JSON");
  // The third Node wrap names a 128-character recipient and opens.
  EXPECT_TRUE(open_vault_wrap((*wraps_)[2].wrap, (*wraps_)[2].target, seed_->view()));
}

TEST(VaultWrapAad, LayoutWithEscapedRecipient) {
  auto aad = vault_wrap_aad({"id", "k\"\x01", 7});
  ASSERT_TRUE(aad);
  // The quote and the control character are escaped in the JSON header but raw after the zero
  // byte. That byte is added as a character, since inside a literal it would end the string.
  std::string want = std::string("{\"alg\":\"ML-KEM-1024+HKDF-SHA-512+AES-256-GCM\",\"kid\":\"k\\\"\\u0001\",\"v\":1}") +
                     '\0' + "quorvel-wallet:vault-wrap-aad:id:7:k\"\x01";
  EXPECT_EQ(std::string(aad->begin(), aad->end()), want);
}

}  // namespace
}  // namespace quorvel::store
