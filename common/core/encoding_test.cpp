// Hex, base64, base64url and base32: RFC 4648 vectors, canonical refusals and
// round trips (the Node cross-check compares base64 with Buffer's).
#include "common/core/encoding.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/core/random.hpp"

namespace quorvel {
namespace {

// Copies the bytes into a string that can be compared with the C strings in the tables.
std::string text_of(const Bytes& b) { return std::string(as_text(b)); }

// RFC 4648 section 10.
TEST(Encoding, Rfc4648Vectors) {
  struct Case {
    const char* data;
    const char* base64;
    const char* base32;  // the RFC's text without its "=" padding
    const char* hex;
  };
  // Lengths 0 to 6 reach every remainder of the 3-byte base64 group and of the 5-byte base32
  // group.
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "MY", "66"},
      {"fo", "Zm8=", "MZXQ", "666f"},
      {"foo", "Zm9v", "MZXW6", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
  };
  for (const auto& c : cases) {
    const ByteView data = as_bytes(c.data);
    std::string unpadded = c.base64;
    // "Zg==" has its last other character at index 1, so erasing starts at 2. For the empty text
    // the search gives npos, and npos + 1 wraps to 0, which erases nothing.
    unpadded.erase(unpadded.find_last_not_of('=') + 1);

    EXPECT_EQ(base64_encode(data), c.base64);
    // The standard text without padding can serve as the base64url answer because no vector
    // contains "+" or "/".
    EXPECT_EQ(base64url_encode(data), unpadded);
    EXPECT_EQ(base32_encode(data), c.base32);
    EXPECT_EQ(hex_encode(data), c.hex);

    for (const std::string& t : {std::string(c.base64), unpadded}) {
      auto std64 = base64_decode(t);
      // Stops the test here on a refusal, since the next line reads the decoded value.
      ASSERT_TRUE(std64) << t << " " << std64.error().text;
      EXPECT_EQ(text_of(*std64), c.data);
      auto url = base64url_decode(t);
      ASSERT_TRUE(url) << t;
      EXPECT_EQ(text_of(*url), c.data);
    }
    auto b32 = base32_decode(c.base32);
    ASSERT_TRUE(b32) << c.base32;
    EXPECT_EQ(text_of(*b32), c.data);
    auto hx = hex_decode(c.hex);
    ASSERT_TRUE(hx);
    EXPECT_EQ(text_of(*hx), c.data);
  }
}

TEST(Encoding, AlphabetsDifferOnlyInTheLastTwoDigits) {
  // The first three bytes are the digits 62, 62, 63, 63, the only values on which the two
  // alphabets differ. The fourth byte leaves a partial group, so padding shows as well.
  const Bytes data = {0xFB, 0xEF, 0xFF, 0x3E};
  EXPECT_EQ(base64_encode(data), "++//Pg==");
  EXPECT_EQ(base64url_encode(data), "--__Pg");
  EXPECT_EQ(hex_encode(data), "fbefff3e");
  EXPECT_EQ(base32_encode(data), "7PX76PQ");
}

// The detail is the part of the error text that follows the code and ": ".
struct Refusal {
  const char* text;
  const char* detail;
};

TEST(Encoding, Base64Refusals) {
  // No row uses a digit that belongs to just one alphabet, so both readers must give the same
  // message. The rows also fix the order of checks: length, then padding, then characters and
  // leftover bits.
  const Refusal both[] = {
      {"Z", "impossible length"},
      {"Zm9vY", "impossible length"},
      {"Zm9vY===", "bad character at offset 5"},  // at most two "=" are padding
      {"Zg=", "wrong padding"},
      {"Zm9v=", "wrong padding"},
      {"Zm9v==", "wrong padding"},
      {"=", "wrong padding"},
      {"==", "wrong padding"},
      {"Zh==", "non-zero leftover bits"},
      {"Zh", "non-zero leftover bits"},
      {"Zm9=", "non-zero leftover bits"},
      {"Zg==Zg==", "bad character at offset 2"},
      {"Zm 9", "bad character at offset 2"},
      {"Zm9\n", "bad character at offset 3"},
      {"Zm\xC3\xA9", "bad character at offset 2"},
  };
  for (const auto& r : both) {
    // The two readers share a signature, so they can stand in one list of function pointers.
    for (auto decode : {base64_decode, base64url_decode}) {
      auto d = decode(r.text);
      ASSERT_FALSE(d) << r.text;
      EXPECT_EQ(d.error().text, std::string("BASE64_INVALID: ") + r.detail) << r.text;
    }
  }
  // Built from bytes because a C string would end at the NUL and the reader would see only "Zm".
  const Bytes nul_inside = {'Z', 'm', 0, 'v'};
  EXPECT_FALSE(base64_decode(as_text(nul_inside)));
  // Each reader refuses the other alphabet's digits.
  EXPECT_EQ(base64_decode("-_8").error().text, "BASE64_INVALID: bad character at offset 0");
  EXPECT_EQ(base64url_decode("+/8").error().text, "BASE64_INVALID: bad character at offset 0");
  // The same digits pass in their own alphabet: 62, 63, 60 decode to 0xFB 0xFF with two zero bits
  // over. The URL reader takes the padding too.
  EXPECT_TRUE(base64_decode("+/8="));
  EXPECT_TRUE(base64url_decode("-_8="));
}

TEST(Encoding, Base32Refusals) {
  // Each row on leftover bits is a valid vector with its last digit raised by one: "MZXQ" is "fo",
  // while "MZXR" sets the lowest of four spare bits. "MY======" has a possible length, so it fails
  // on its first "=".
  const Refusal cases[] = {
      {"M", "impossible length"},
      {"MZX", "impossible length"},
      {"MZXW6Y", "impossible length"},
      {"MY======", "bad character at offset 2"},  // written and read unpadded
      {"my", "bad character at offset 0"},
      {"MZ", "non-zero leftover bits"},
      {"MZXR", "non-zero leftover bits"},
      {"MZXW7", "non-zero leftover bits"},
      {"MZXW6YR", "non-zero leftover bits"},
      {"MZ1Q", "bad character at offset 2"},
      {"MZ8Q", "bad character at offset 2"},
  };
  for (const auto& r : cases) {
    auto d = base32_decode(r.text);
    ASSERT_FALSE(d) << r.text;
    EXPECT_EQ(d.error().text, std::string("BASE32_INVALID: ") + r.detail) << r.text;
  }
}

TEST(Encoding, HexCases) {
  EXPECT_EQ(hex_decode("00ff").value(), (Bytes{0x00, 0xFF}));
  // Without a second argument the reader is strict, so the first upper-case digit is refused.
  EXPECT_EQ(hex_decode("00FF").error().text, "HEX_INVALID: bad character at offset 2");
  EXPECT_EQ(hex_decode("aB", HexCase::either).value(), (Bytes{0xAB}));
  EXPECT_EQ(hex_decode("abc").error().text, "HEX_INVALID: odd length");
  EXPECT_EQ(hex_decode("0g").error().text, "HEX_INVALID: bad character at offset 1");
  // 'G' is the first letter past the six that the either-case table adds.
  EXPECT_EQ(hex_decode("G0", HexCase::either).error().text, "HEX_INVALID: bad character at offset 0");
  EXPECT_EQ(hex_decode(" 0").error().code(), "HEX_INVALID");
  // Empty text is a valid encoding of no bytes, not an error.
  EXPECT_TRUE(hex_decode("").value().empty());
}

// Random data of every length up to 70 through each codec, plain and secret.
TEST(Encoding, RoundTripsAndSecretVariantsAgree) {
  SeededRandom rng(7);
  ScopedRandom scope(rng);
  // Length 0 is included, and every group remainder of each codec comes up many times.
  for (std::size_t n = 0; n <= 70; ++n) {
    for (int rep = 0; rep < 4; ++rep) {
      const Bytes data = random_bytes(n);
      const SecretBytes secret(data);

      const std::string hx = hex_encode(data);
      EXPECT_EQ(hex_encode(secret), hx);
      EXPECT_EQ(hex_encode_secret(data).view(), hx);
      EXPECT_EQ(hex_decode(hx).value(), data);
      EXPECT_TRUE(hex_decode_secret(hx).value() == secret);

      const std::string b64 = base64_encode(data);
      EXPECT_EQ(b64.size() % 4, 0u);
      EXPECT_EQ(base64_encode_secret(data).view(), b64);
      EXPECT_EQ(base64_decode(b64).value(), data);
      EXPECT_TRUE(base64_decode_secret(b64).value() == secret);

      const std::string url = base64url_encode(data);
      EXPECT_EQ(url.find('='), std::string::npos);
      EXPECT_EQ(base64url_encode_secret(data).view(), url);
      EXPECT_EQ(base64url_decode(url).value(), data);
      EXPECT_TRUE(base64url_decode_secret(url).value() == secret);

      const std::string b32 = base32_encode(data);
      // The size is bits divided by 5, rounded up: 7 bytes are 56 bits and take 12 digits.
      EXPECT_EQ(b32.size(), (n * 8 + 4) / 5);
      EXPECT_EQ(base32_encode_secret(data).view(), b32);
      EXPECT_EQ(base32_decode(b32).value(), data);
      EXPECT_TRUE(base32_decode_secret(b32).value() == secret);
    }
  }
  // The round trips only feed valid text to the secret readers, so each gets one refusal here.
  EXPECT_FALSE(base64url_decode_secret("Zh"));
  EXPECT_FALSE(hex_decode_secret("0"));
  EXPECT_FALSE(base32_decode_secret("MZ"));
  EXPECT_FALSE(base64_decode_secret("Z"));
}

// Every text of one last quantum: exactly one text per byte value is accepted.
TEST(Encoding, EachByteHasOneTextInTheLastQuantum) {
  const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Two digits make 4096 texts of 12 bits, and the 4 spare bits must be zero, which leaves 4096 /
  // 16 = 256.
  int accepted = 0;
  for (char a : digits) {
    for (char b : digits) {
      const std::string t{a, b};
      if (auto d = base64url_decode(t)) {
        ++accepted;
        // Writing the byte again must give the same text, so no two accepted texts share a byte;
        // 256 of them therefore cover every value.
        EXPECT_EQ(base64url_encode(*d), t);
      }
    }
  }
  EXPECT_EQ(accepted, 256);
  const std::string b32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  accepted = 0;
  // Two base32 digits hold 10 bits with 2 spare, so 1024 / 4 = 256 texts are accepted.
  for (char a : b32) {
    for (char b : b32) {
      const std::string t{a, b};
      if (auto d = base32_decode(t)) {
        ++accepted;
        EXPECT_EQ(base32_encode(*d), t);
      }
    }
  }
  EXPECT_EQ(accepted, 256);
}

}  // namespace
}  // namespace quorvel
