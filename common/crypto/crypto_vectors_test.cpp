// The OpenSSL- and libargon2-backed primitives against published vectors: NIST CAVP
// files and RFC vectors from Debian's python3-cryptography-vectors, plus RFC values
// that the package lacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/crypto/crypto.hpp"

namespace quorvel::crypto {
namespace {

// Runs the primitives over vector files and inline RFC values and compares exact bytes.
// read_records parses a file into string maps, field turns one entry into bytes, and the tests
// join entries to fit the functions, such as ciphertext followed by tag. A file that cannot be
// opened fails the test and yields no records. The file-driven tests also check how many records
// they saw, so a parser that skips input cannot pass quietly. Bad hex digits are reported as
// failures as well.
Bytes hx(std::string_view s) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  Bytes b(s.size() / 2);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(nib(s[2 * i]) << 4 | nib(s[2 * i + 1]));
  return b;
}

template <class C>
Bytes B(const C& c) {
  return Bytes(std::begin(c), std::end(c));
}

// The environment variable, when set, replaces the package's install directory. Callers add a
// slash and a relative name.
std::string vectors_dir() {
  const char* env = std::getenv("QUORVEL_CRYPTO_VECTORS");
  return env ? env : "/usr/lib/python3/dist-packages/cryptography_vectors";
}

// One record of a "Name = value" file; "[Name = value]" headers carry over into
// every record below them. Files that number their records (COUNT) may have blank
// lines inside one; the others separate records by blank lines.
using Record = std::map<std::string, std::string>;

// Carriage returns go too, so files with CRLF line ends parse alike. A line of blanks alone
// becomes empty and then counts as a blank line in read_records.
std::string trim(std::string s) {
  const auto a = s.find_first_not_of(" \t\r");
  const auto b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<Record> read_records(const std::string& relative) {
  const std::string path = vectors_dir() + "/" + relative;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "missing " << path << " (python3-cryptography-vectors; tools/install-deps.sh)";
    return {};
  }
  std::vector<std::string> lines;
  // A single COUNT or Count line anywhere changes what blank lines mean in the whole file, so all
  // lines are read before the first is parsed.
  bool numbered = false;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(trim(line));
    numbered = numbered || lines.back().rfind("COUNT", 0) == 0 || lines.back().rfind("Count", 0) == 0;
  }
  std::vector<Record> out;
  Record header, cur;
  // Emits the open record as a copy of the current headers with its own fields laid over them, so
  // its own value wins where names clash. With no fields collected it does nothing, so calling it
  // twice in a row adds no empty record.
  auto flush = [&] {
    if (!cur.empty()) {
      Record r = header;
      for (auto& [k, v] : cur) r[k] = v;
      out.push_back(std::move(r));
      cur.clear();
    }
  };
  // Taken by value because the brackets of a header are stripped from it below.
  for (std::string line : lines) {
    if (line.empty()) {
      if (!numbered) flush();
      continue;
    }
    if (line[0] == '#') continue;
    const bool head = line.front() == '[' && line.back() == ']';
    if (head) {
      // The open record has to be closed before the header changes, or it would take on values of
      // the section that follows it.
      flush();
      line = line.substr(1, line.size() - 2);
    }
    const auto eq = line.find('=');
    // A bracketed title without an equals sign still ends the record above it but adds no header.
    // Headers are not cleared between sections: a value stays until the same name is set again.
    if (eq == std::string::npos) continue;
    const std::string k = trim(line.substr(0, eq)), v = trim(line.substr(eq + 1));
    // The number is the first field of its record, so the previous record is closed before the new
    // number is stored.
    if (k == "COUNT" || k == "Count") flush();
    (head ? header : cur)[k] = v;
  }
  // The last record may have neither a blank line nor another number after it.
  flush();
  return out;
}

// Hex, or a "quoted" literal as the BoringSSL files write some fields.
Bytes field(const Record& r, const std::string& k) {
  const auto it = r.find(k);
  // An absent field reads as empty bytes, so optional inputs need no special case; a misspelt name
  // is not reported here either.
  if (it == r.end()) return {};
  const std::string& v = it->second;
  // Quotes are dropped and the text between them is taken byte for byte, so "abc" gives 3 bytes.
  // The size test keeps a lone quote from counting as both ends.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return to_bytes(std::string_view(v).substr(1, v.size() - 2));
  return hx(v);
}

TEST(CavpVectors, Aes256GcmEncryptExtIv) {
  int checked = 0;
  for (const auto& r : read_records("ciphers/AES/GCM/gcmEncryptExtIV256.rsp")) {
    // Our AEAD is fixed at 96-bit nonces and 128-bit tags.
    if (r.at("IVlen") != "96" || r.at("Taglen") != "128") continue;
    const Bytes key = field(r, "Key"), iv = field(r, "IV"), pt = field(r, "PT"), aad = field(r, "AAD");
    // The file lists ciphertext and tag apart; they are joined in the order in which seal returns
    // them.
    Bytes sealed = field(r, "CT");
    const Bytes tag = field(r, "Tag");
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    auto s = aes256gcm_seal(key, iv, aad, pt);
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ(*s, sealed) << "Count " << r.at("Count");
    auto o = aes256gcm_open(key, iv, aad, sealed);
    ASSERT_TRUE(o.ok()) << o.error().text;
    EXPECT_EQ(*o, pt);
    // The keyed form, sealing and opening twice with one object around a refusal.
    auto k = Aes256GcmKey::make(key);
    ASSERT_TRUE(k.ok());
    // The second round starts right after the refused open that ends the first, so the key object
    // must recover from a failure to pass it.
    for (int round = 0; round < 2; ++round) {
      Bytes ks(pt.size() + 16), ko(pt.size());
      ASSERT_TRUE(k->seal_into(iv, aad, pt, ks).ok());
      EXPECT_EQ(ks, sealed) << "Count " << r.at("Count");
      ASSERT_TRUE(k->open_into(iv, aad, sealed, ko).ok());
      EXPECT_EQ(ko, pt);
      ks.back() ^= 0x80;
      EXPECT_TRUE(k->open_into(iv, aad, ks, ko).error().is("CRYPTO_AUTH_FAILED"));
    }
    sealed.back() ^= 0x80;
    EXPECT_TRUE(aes256gcm_open(key, iv, aad, sealed).error().is("CRYPTO_AUTH_FAILED"));
    ++checked;
  }
  // The length filter can skip records, so a minimum shows that enough of them got through.
  EXPECT_GE(checked, 100);
}

TEST(CavpVectors, ChaCha20Poly1305) {
  int checked = 0;
  // boringssl.txt opens with the RFC 8439 2.8.2 example.
  for (const auto& r : read_records("ciphers/ChaCha20Poly1305/boringssl.txt")) {
    const Bytes key = field(r, "KEY"), nonce = field(r, "NONCE"), pt = field(r, "IN"), aad = field(r, "AD");
    Bytes sealed = field(r, "CT");
    const Bytes tag = field(r, "TAG");
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    auto s = chacha20poly1305_seal(key, nonce, aad, pt);
    ASSERT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ(*s, sealed) << "COUNT " << r.at("COUNT");
    auto o = chacha20poly1305_open(key, nonce, aad, sealed);
    ASSERT_TRUE(o.ok()) << o.error().text;
    EXPECT_EQ(*o, pt);
    ++checked;
  }
  for (const auto& r : read_records("ciphers/ChaCha20Poly1305/openssl.txt")) {
    const Bytes key = field(r, "Key"), nonce = field(r, "IV"), pt = field(r, "Plaintext"), aad = field(r, "AAD");
    Bytes sealed = field(r, "Ciphertext");
    const Bytes tag = field(r, "Tag");
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    auto o = chacha20poly1305_open(key, nonce, aad, sealed);
    // Records with a Result entry are only opened: sealing their plaintext could not reproduce a
    // corrupted tag.
    if (r.count("Result")) {  // a corrupted tag
      EXPECT_TRUE(o.error().is("CRYPTO_AUTH_FAILED")) << "COUNT " << r.at("COUNT");
    } else {
      ASSERT_TRUE(o.ok()) << o.error().text;
      EXPECT_EQ(*o, pt);
      EXPECT_EQ(chacha20poly1305_seal(key, nonce, aad, pt).value(), sealed);
    }
    ++checked;
  }
  // The counter runs over both files, so this is the minimum for their sum.
  EXPECT_GE(checked, 70);
}

TEST(CavpVectors, HashesShortMessages) {
  struct Case {
    const char* file;
    // The fixed-length hashes ignore the second argument; the SHAKE rows use it as the number of
    // bytes to squeeze.
    Bytes (*hash)(ByteView, std::size_t out_len);
  };
  const Case cases[] = {
      {"hashes/SHA2/SHA256ShortMsg.rsp", [](ByteView d, std::size_t) { return B(sha256(d)); }},
      {"hashes/SHA2/SHA256ShortMsg.rsp",
       [](ByteView d, std::size_t) {
         Sha256 h;  // fed in uneven pieces
         // The step grows as 1, 3, 7, 15 and so on, and std::min cuts the last piece to what is
         // left: a 10-byte message goes in as 1, 3 and 6 bytes. An empty message gets no update at
         // all.
         for (std::size_t at = 0, step = 1; at < d.size(); at += step, step = step * 2 + 1)
           h.update(d.subspan(at, std::min(step, d.size() - at)));
         return B(h.finish());
       }},
      {"hashes/SHA2/SHA512ShortMsg.rsp", [](ByteView d, std::size_t) { return B(sha512(d)); }},
      {"hashes/SHA3/SHA3_256ShortMsg.rsp", [](ByteView d, std::size_t) { return B(sha3_256(d)); }},
      {"hashes/SHA3/SHA3_512ShortMsg.rsp", [](ByteView d, std::size_t) { return B(sha3_512(d)); }},
      {"hashes/SHAKE/SHAKE128ShortMsg.rsp", [](ByteView d, std::size_t n) { return shake128(d, n); }},
      {"hashes/SHAKE/SHAKE256ShortMsg.rsp", [](ByteView d, std::size_t n) { return shake256(d, n); }},
      {"hashes/SHAKE/SHAKE256VariableOut.rsp", [](ByteView d, std::size_t n) { return shake256(d, n); }},
  };
  for (const auto& c : cases) {
    int checked = 0;
    for (const auto& r : read_records(c.file)) {
      if (!r.count("Msg")) continue;
      Bytes msg = field(r, "Msg");
      if (r.count("Len") && r.at("Len") == "0") msg.clear();  // written as "00"
      // The expected value sits under either name. Its size is also the output length asked of
      // SHAKE, so each VariableOut record sets its own length.
      const Bytes want = field(r, r.count("MD") ? "MD" : "Output");
      EXPECT_EQ(c.hash(msg, want.size()), want) << c.file << " Len " << (r.count("Len") ? r.at("Len") : "?");
      ++checked;
    }
    EXPECT_GE(checked, 60) << c.file;
  }
}

TEST(RfcVectors, HmacRfc4231) {
  struct Case {
    const char* file;
    Bytes (*mac)(ByteView, ByteView);
  };
  const Case cases[] = {
      {"HMAC/rfc-4231-sha256.txt", [](ByteView k, ByteView d) { return B(hmac_sha256(k, d)); }},
      {"HMAC/rfc-4231-sha512.txt", [](ByteView k, ByteView d) { return B(hmac_sha512(k, d)); }},
  };
  for (const auto& c : cases) {
    const auto records = read_records(c.file);
    EXPECT_GE(records.size(), 6u) << c.file;
    for (const auto& r : records) EXPECT_EQ(c.mac(field(r, "Key"), field(r, "Msg")), field(r, "MD")) << c.file;
  }
}

TEST(RfcVectors, HkdfSha256Rfc5869) {
  const auto records = read_records("KDF/rfc-5869-HKDF-SHA256.txt");
  EXPECT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    // L is decimal text, unlike the hex fields around it, so it does not go through field.
    const auto len = static_cast<std::size_t>(std::stoul(r.at("L")));
    auto okm = hkdf_sha256(field(r, "IKM"), field(r, "salt"), field(r, "info"), len);
    ASSERT_TRUE(okm.ok()) << okm.error().text;
    EXPECT_EQ(B(okm->view()), field(r, "OKM")) << "COUNT " << r.at("COUNT");
  }
}

TEST(RfcVectors, X25519Rfc7748) {
  const auto records = read_records("asymmetric/X25519/rfc7748.txt");
  EXPECT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    auto out = x25519(field(r, "INPUT_SCALAR"), field(r, "INPUT_U"));
    ASSERT_TRUE(out.ok()) << out.error().text;
    EXPECT_EQ(B(out->view()), field(r, "OUTPUT_U"));
  }

  // 5.2, iterated: k, u <- X25519(k, u), k.
  Bytes k = hx("0900000000000000000000000000000000000000000000000000000000000000"), u = k;
  // One wrong bit in any round spoils all the later ones, so the values after round 1 and round
  // 1000 together cover the whole chain.
  for (int i = 1; i <= 1000; ++i) {
    Bytes next = B(x25519(k, u).value().view());
    // The old scalar becomes the next u, so it has to leave k before the new result is stored
    // there.
    u = std::move(k);
    k = std::move(next);
    if (i == 1) {
      EXPECT_EQ(k, hx("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, hx("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));

  // 6.1: both sides of the Diffie-Hellman example.
  const Bytes a = hx("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes b = hx("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes a_pub = hx("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes b_pub = hx("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes shared = hx("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // The public keys are derived from the secrets first; then each side combines its own secret
  // with the other's public key, and both must reach the same value.
  EXPECT_EQ(B(x25519_from_secret(a).value().public_key), a_pub);
  EXPECT_EQ(B(x25519_from_secret(b).value().public_key), b_pub);
  EXPECT_EQ(B(x25519(a, b_pub).value().view()), shared);
  EXPECT_EQ(B(x25519(b, a_pub).value().view()), shared);
}

// Takes one vector through key derivation, signing and verification. Ed25519 signing is
// deterministic, so the signature can be compared byte for byte and not just verified.
void expect_ed25519(const Bytes& seed, const Bytes& pub, const Bytes& msg, const Bytes& sig) {
  EXPECT_EQ(B(ed25519_public_key(seed).value()), pub);
  EXPECT_EQ(B(ed25519_sign(seed, msg).value()), sig);
  EXPECT_TRUE(ed25519_verify(pub, msg, sig));
}

TEST(RfcVectors, Ed25519Rfc8032) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const auto& c : cases) expect_ed25519(hx(c.seed), hx(c.pub), hx(c.msg), hx(c.sig));
}

TEST(RfcVectors, Ed25519SignInput) {
  // Lines of "seed||pub : pub : msg : sig||msg :".
  const std::string path = vectors_dir() + "/asymmetric/Ed25519/sign.input";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing " << path;
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    // Only text ended by a colon becomes a field: "a:b:c:d:" gives four, and anything after the
    // last colon is dropped.
    for (std::size_t at = 0, c; (c = line.find(':', at)) != std::string::npos; at = c + 1)
      f.push_back(line.substr(at, c - at));
    ASSERT_EQ(f.size(), 4u) << line.substr(0, 80);
    // The first 64 hex digits of field 0 are the 32-byte seed, with the public key behind them. In
    // field 3 the first 128 digits are the 64-byte signature, with the message behind it.
    expect_ed25519(hx(std::string_view(f[0]).substr(0, 64)), hx(f[1]), hx(f[2]),
                   hx(std::string_view(f[3]).substr(0, 128)));
    ++checked;
  }
  // Each line holds one vector, so the exact count also catches a file that was cut short.
  EXPECT_EQ(checked, 1024);
}

TEST(RfcVectors, Argon2idRfc9106) {
  // 5.3: Argon2id with secret and associated data.
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  // The numbers are 3 passes, 32 KiB, 4 lanes and 32 bytes of output. 32 KiB is the least that 4
  // lanes allow, at 8 KiB each.
  auto tag = argon2id_keyed(password, salt, secret, ad, 3, 32, 4, 32);
  ASSERT_TRUE(tag.ok()) << tag.error().text;
  EXPECT_EQ(B(tag->view()), hx("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));
}

}  // namespace
}  // namespace quorvel::crypto
