// Parameter readers, key encodings, device signatures, the canonical payload
// and the handshake answer reader.
#include "runtime/store/ceremony_keys.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/core/encoding.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/store/testing/store_testing.hpp"

namespace quorvel::store {
namespace {

using namespace testing;

// The fixed member name is why the refused cases below expect AUTH_EMAIL_REQUIRED.
Json params_with(const Json& v) { return Json::object({{"email", v}}); }

// The 320-byte case is 322 bytes long before trimming, so it passes only if the limit applies to
// the trimmed text; 321 bytes without spaces must fail. The Unicode cases show that trimming and
// the control check work on code points: U+0085 is two bytes in UTF-8, and neither is an ASCII
// control.
TEST(CeremonyParams, TextParameter) {
  struct Case {
    const char* name;
    Json params;
    std::string want;  // "!" = refused
  } cases[] = {
      {"trimmed", params_with("  a  "), "a"},
      {"320 bytes after trimming", params_with(" " + std::string(320, 'x') + " "), std::string(320, 'x')},
      {"321 bytes", params_with(std::string(321, 'x')), "!"},
      {"spaces only", params_with("   "), "!"},
      {"unicode spaces only", params_with("\u00a0\u3000"), "!"},
      {"control inside", params_with("a\x01" "b"), "!"},
      {"C1 control inside", params_with("a\u0085b"), "!"},
      {"number", params_with(5), "!"},
      {"missing", Json::object(), "!"},
      {"params not an object", Json::array(), "!"},
  };
  for (const auto& c : cases) {
    auto r = require_text_param(c.params, "email");
    if (c.want == "!") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, "AUTH_EMAIL_REQUIRED") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  // Names with underscores check that only the letters change in the code.
  EXPECT_EQ(require_text_param(Json::object(), "full_name").error().text, "AUTH_FULL_NAME_REQUIRED");
  EXPECT_EQ(require_text_param(Json::object(), "confirmation_code").error().text, "AUTH_CONFIRMATION_CODE_REQUIRED");
}

// The limit is tested on both sides, 1024 and 1025 bytes. A tab is refused although spaces are
// kept, because it is a control character.
TEST(CeremonyParams, SecretParameter) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  } cases[] = {
      {"kept untrimmed", "  pass word  ", "  pass word  "},
      {"1024 bytes", std::string(1024, 'p'), std::string(1024, 'p')},
      {"1025 bytes", std::string(1025, 'p'), "!"},
      {"tab inside", "pass\tword", "!"},
      {"number", 1234, "!"},
      {"empty", "", "!"},
  };
  for (const auto& c : cases) {
    Json params = Json::object({{"password", c.value}});
    auto r = require_secret_param(params, "password");
    if (c.want == "!") {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, "AUTH_PASSWORD_REQUIRED") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->view(), c.want) << c.name;
    }
  }
  // The taken copy must survive the blanking of the tree. The member remains as an empty string,
  // so a second read is refused just like a missing one.
  Json params = Json::object({{"phrase", "my secret phrase"}});
  auto taken = take_secret_param(params, "phrase");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->view(), "my secret phrase");
  EXPECT_EQ(params["phrase"], "");
  EXPECT_EQ(require_secret_param(params, "phrase").error().text, "AUTH_PHRASE_REQUIRED");
}

TEST(CeremonyKeys, YinYangKeyDecoding) {
  Bytes key(32);
  // The cast wraps after 0xFF, so the bytes run F8 to FF and then 00 to 17. The first six bits are
  // 111110, which is 62, the value written '-' in one alphabet and '+' in the other.
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0xF8 + i);  // gives '-' and '_'
  std::string b64url = base64url_encode(key);
  std::string b64 = base64_encode(key);
  // Without such a character the two alphabets would give the same text, and the "standard
  // alphabet" case below would prove nothing.
  ASSERT_NE(b64.find_first_of("+/"), std::string::npos);
  // 43 characters carry 258 bits for 256 bits of key, so the last two must be zero; a final 'B' is
  // 000001 and sets one. 41 characters leave a single one after ten groups of four, too few bits
  // for a byte. The 31-byte and empty cases decode well and fail only on length.
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" = decodes to key
  } cases[] = {
      {"plain", b64url, ""},
      {"with padding", b64url + "=", ""},
      {"with spaces", "  " + b64url + "\n", ""},
      {"standard alphabet", b64.substr(0, 43), "YIN_YANG_KEY_DECODE_FAILED"},
      {"31 bytes", base64url_encode(ByteView(key).first(31)), "YIN_YANG_KEY_LENGTH_INVALID"},
      {"non-zero trailing bits", b64url.substr(0, 42) + "B", "YIN_YANG_KEY_DECODE_FAILED"},
      {"impossible length", b64url.substr(0, 41), "YIN_YANG_KEY_DECODE_FAILED"},
      {"empty", "", "YIN_YANG_KEY_LENGTH_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = decode_yin_yang_key(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(Bytes(r->view().begin(), r->view().end()), key) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.want) << c.name;
    }
  }
  // 16 bytes are 128 bits, and 128 / 6 rounds up to 22 characters without padding. Repeating it
  // gives random values many chances to produce a character outside the set.
  for (int i = 0; i < 50; ++i) {
    std::string n = random_nonce_base64();
    EXPECT_TRUE(std::regex_match(n, std::regex("[A-Za-z0-9_-]{22}"))) << n;
  }
  EXPECT_EQ(key32_base64(key), b64url);
}

TEST(CeremonyKeys, DeviceSignaturesAndKeys) {
  TempDir dir;
  auto kek = fixed_kek();
  auto keyring = new_registration_identity(dir.path, *kek);
  ASSERT_TRUE(keyring);
  // Covers an empty message, a short one and a long one. The signature is verified against the
  // keyring's public key, so a well-formed but wrong value would not pass.
  for (const std::string& msg : {std::string(), std::string("hello"), std::string(5000, 'z')}) {
    std::string sig = sign_with_device_key(*keyring, as_bytes(msg));
    EXPECT_TRUE(std::regex_match(sig, std::regex("[0-9a-f]{128}")));
    EXPECT_TRUE(crypto::ed25519_verify(keyring->signing.public_key, as_bytes(msg), *hex_decode(sig)));
  }
  EXPECT_EQ(*base64url_decode(key_field_base64(*keyring)), Bytes(keyring->signing.public_key.begin(),
                                                                  keyring->signing.public_key.end()));
  // The public key is derived again from the stored secret, so the test does not compare the
  // function with itself.
  auto x = crypto::x25519_from_secret(keyring->exchange_secret.view());
  EXPECT_EQ(public_key_base64(*keyring), base64url_encode(x->public_key));
  std::array<std::uint8_t, 32> k{};
  // A non-zero fill first, so that the zeros checked afterwards can only come from the wipe.
  k.fill(9);
  wipe_key32(k);
  EXPECT_EQ(k, (std::array<std::uint8_t, 32>{}));
}

TEST(CeremonyKeys, CanonicalPayload) {
  auto params = parse_json(R"({"nonce":"n","ps_pub":"p","extra":true,"timestamp":1750000000000,"version":1,)"
                           R"("si_pub":"s","device_id":"d\u00e9\"","type":"handshake"})");
  ASSERT_TRUE(params);
  auto text = canonical_payload_json(*params, kHandshakeKeys);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"type\":\"handshake\",\"version\":1,\"device_id\":\"d\u00e9\\\"\",\"si_pub\":\"s\",\"ps_pub\":\"p\","
                   "\"timestamp\":1750000000000,\"nonce\":\"n\"}");
  params->erase("nonce");
  EXPECT_EQ(canonical_payload_json(*params, kHandshakeKeys).error().text, "YIN_YANG_PAYLOAD_INVALID");
  // Here the input is already in key order and compact, so the output must equal it exactly.
  auto kx = parse_json(R"({"action":"key_exchange","device_id":"d","ps_pub":"p","timestamp":2,"nonce":"n"})");
  EXPECT_EQ(*canonical_payload_json(*kx, kKeyExchangeKeys),
            R"({"action":"key_exchange","device_id":"d","ps_pub":"p","timestamp":2,"nonce":"n"})");
}

// The object lists its members out of order with an unknown one added, and the array goes by
// position. Both must fill the same three fields, which the shared checks below confirm.
TEST(CeremonyKeys, HandshakeAcceptance) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"object", R"({"om_pub":"o","session_id":"s","ga_pub":"g","other":1})", true},
      {"array", R"(["s","g","o"])", true},
      {"missing member", R"({"session_id":"s","ga_pub":"g"})", false},
      {"number member", R"({"session_id":1,"ga_pub":"g","om_pub":"o"})", false},
      {"array of two", R"(["s","g"])", false},
      {"array with number", R"(["s","g",3])", false},
      {"string", R"("s")", false},
      {"null", "null", false},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_TRUE(v) << c.name;
    auto r = read_handshake_acceptance(*v);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->session_id, "s");
      EXPECT_EQ(r->ga_pub, "g");
      EXPECT_EQ(r->om_pub, "o");
    } else {
      EXPECT_NE(r.error().text.find("struct HandshakeAcceptance"), std::string::npos) << c.name;
    }
  }
  // The parser is told to keep repeats, so that the second session_id reaches the reader, which
  // must refuse it instead of choosing between "s" and "t".
  auto repeated = parse_json(R"({"session_id":"s","ga_pub":"g","om_pub":"o","session_id":"t"})",
                             {.duplicates = DuplicateMembers::keep});
  ASSERT_TRUE(repeated);
  EXPECT_FALSE(read_handshake_acceptance(*repeated));
}

}  // namespace
}  // namespace quorvel::store
