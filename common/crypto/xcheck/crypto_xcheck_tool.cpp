// Answers JSON-lines requests with the crypto layer's results, for the Node
// cross-checks in tools/doubles/xcheck. One request per line:
//   {"op": "...", <hex arguments>}  ->  {<hex results>} or {"error": "CODE..."}
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"

namespace {

using nlohmann::json;
using namespace quorvel;
using namespace quorvel::crypto;

// Writes two lowercase digits per byte, high nibble first: 0xa1 becomes "a1".
std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Accepts both letter cases. Anything else throws, which main reports as a fault of the request.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::runtime_error("bad hex");
}

// An absent field reads as an empty string and so as empty bytes, which lets a request leave out
// things like aad or salt. An odd number of digits throws and names the field.
Bytes unhex(const json& j, const char* key) {
  const std::string s = j.value(key, std::string());
  if (s.size() % 2) throw std::runtime_error(std::string("odd hex in ") + key);
  Bytes b(s.size() / 2);
  // The shift binds tighter than the or, so "a1" becomes 10 << 4 | 1 = 161.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return b;
}

// Any number other than 768 selects ML-KEM-1024; a missing kind throws.
MlKem kem_kind(const json& j) { return j.at("kind").get<int>() == 768 ? MlKem::k768 : MlKem::k1024; }

// Turns a refusal by the crypto layer into a normal answer, so that the scripts can compare error
// codes as well as results.
template <class T>
json error_of(const Result<T>& r) {
  return json{{"error", r.error().text}};
}

// Maps one request to one answer by its op. Refusals come back as an error object, while missing
// fields, bad hex and unknown names leave as exceptions, so the two kinds stay apart.
json handle(const json& q) {
  const std::string op = q.at("op");
  if (op == "hash") {
    const std::string alg = q.at("alg");
    const Bytes data = unhex(q, "data");
    // The nested braces build a JSON object, because the inner pair starts with a string key.
    if (alg == "sha256") return {{"out", hex(sha256(data))}};
    if (alg == "sha512") return {{"out", hex(sha512(data))}};
    if (alg == "sha3-256") return {{"out", hex(sha3_256(data))}};
    if (alg == "sha3-512") return {{"out", hex(sha3_512(data))}};
    if (alg == "shake128") return {{"out", hex(shake128(data, q.at("len")))}};
    if (alg == "shake256") return {{"out", hex(shake256(data, q.at("len")))}};
    if (alg == "sha256-incremental") {
      // Fed in pieces of the given sizes, cycling.
      Sha256 h;
      const auto pieces = q.at("pieces").get<std::vector<std::size_t>>();
      std::size_t at = 0;
      // With 10 bytes of data and pieces 3 and 4 the updates are 3, 4 and 3 bytes. The minimum
      // cuts the last piece to what is left.
      for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
        h.update(ByteView(data).subspan(at, n));
        at += n;
      }
      return {{"out", hex(h.finish())}};
    }
  }
  // A hash request with an unknown alg falls out of the block above, matches no later op and ends
  // at the final throw.
  if (op == "hmac") {
    const Bytes key = unhex(q, "key"), data = unhex(q, "data");
    if (q.at("hash") == "sha256") return {{"out", hex(hmac_sha256(key, data))}};
    return {{"out", hex(hmac_sha512(key, data))}};
  }
  if (op == "hkdf") {
    const Bytes ikm = unhex(q, "ikm"), salt = unhex(q, "salt"), info = unhex(q, "info");
    const std::size_t len = q.at("len");
    auto r = q.at("hash") == "sha256" ? hkdf_sha256(ikm, salt, info, len) : hkdf_sha512(ikm, salt, info, len);
    if (!r) return error_of(r);
    return {{"out", hex(r->view())}};
  }
  if (op == "aead_seal" || op == "aead_open") {
    // The field in holds plaintext when sealing, and ciphertext followed by the tag when opening.
    const Bytes key = unhex(q, "key"), nonce = unhex(q, "nonce"), aad = unhex(q, "aad"), in = unhex(q, "in");
    const bool gcm = q.at("alg") == "aes-256-gcm";
    Result<Bytes> r = op == "aead_seal"
                          ? (gcm ? aes256gcm_seal(key, nonce, aad, in) : chacha20poly1305_seal(key, nonce, aad, in))
                          : (gcm ? aes256gcm_open(key, nonce, aad, in) : chacha20poly1305_open(key, nonce, aad, in));
    if (!r) return error_of(r);
    return {{"out", hex(*r)}};
  }
  if (op == "x25519_public") {
    auto r = x25519_from_secret(unhex(q, "secret"));
    if (!r) return error_of(r);
    return {{"public", hex(r->public_key)}};
  }
  if (op == "x25519") {
    auto r = x25519(unhex(q, "secret"), unhex(q, "peer"));
    if (!r) return error_of(r);
    return {{"shared", hex(r->view())}};
  }
  if (op == "ed25519_sign") {
    const Bytes seed = unhex(q, "seed"), msg = unhex(q, "msg");
    // The public key is derived from the seed, so one request lets the other side check the key,
    // the signature and the SPKI encoding together.
    auto pk = ed25519_public_key(seed);
    if (!pk) return error_of(pk);
    auto sig = ed25519_sign(seed, msg);
    if (!sig) return error_of(sig);
    return {{"public", hex(*pk)}, {"sig", hex(*sig)}, {"spki", hex(ed25519_spki_der(*pk))}};
  }
  if (op == "ed25519_verify") {
    // Verification has no error case: a bad key, message or signature gives ok = false.
    return {{"ok", ed25519_verify(unhex(q, "public"), unhex(q, "msg"), unhex(q, "sig"))}};
  }
  if (op == "argon2id") {
    auto r = argon2id_keyed(unhex(q, "password"), unhex(q, "salt"), unhex(q, "secret"), unhex(q, "ad"),
                            q.at("t"), q.at("m"), q.at("p"), q.at("len"));
    if (!r) return error_of(r);
    return {{"out", hex(r->view())}};
  }
  if (op == "mlkem_keygen") {
    auto r = mlkem_keypair_from_seed(kem_kind(q), unhex(q, "seed"));
    if (!r) return error_of(r);
    return {{"ek", hex(r->encapsulation_key)}, {"dk", hex(r->decapsulation_key.view())}};
  }
  if (op == "mlkem_check") {
    return {{"ok", mlkem_check_encapsulation_key(kem_kind(q), unhex(q, "ek"))}};
  }
  if (op == "mlkem_encaps") {
    const Bytes ek = unhex(q, "ek");
    // The test is whether m is present, not whether it is empty, so an m of wrong length still
    // reaches the length check. Without m the call draws its own randomness, and the answer
    // differs each time.
    auto r = q.contains("m") ? mlkem_encapsulate_derand(kem_kind(q), ek, unhex(q, "m"))
                             : mlkem_encapsulate(kem_kind(q), ek);
    if (!r) return error_of(r);
    return {{"ct", hex(r->ciphertext)}, {"ss", hex(r->shared_secret.view())}};
  }
  if (op == "mlkem_decaps") {
    auto r = mlkem_decapsulate(kem_kind(q), unhex(q, "dk"), unhex(q, "ct"));
    if (!r) return error_of(r);
    return {{"ss", hex(r->view())}};
  }
  if (op == "mldsa_keygen") {
    auto r = mldsa87_keypair_from_seed(unhex(q, "seed"));
    if (!r) return error_of(r);
    return {{"pk", hex(r->public_key)}, {"sk", hex(r->secret_key.view())}};
  }
  if (op == "mldsa_sign") {
    const Bytes sk = unhex(q, "sk"), msg = unhex(q, "msg");
    // As with m above: a given rnd makes the signature reproducible, and leaving it out gives a
    // randomised one that can be verified but not compared.
    auto r = q.contains("rnd") ? mldsa87_sign_with_rnd(sk, msg, unhex(q, "rnd")) : mldsa87_sign(sk, msg);
    if (!r) return error_of(r);
    return {{"sig", hex(*r)}};
  }
  if (op == "mldsa_verify") {
    return {{"ok", mldsa87_verify(unhex(q, "pk"), unhex(q, "msg"), unhex(q, "sig"))}};
  }
  throw std::runtime_error("unknown op " + op);
}

}  // namespace

// Reads requests until the input ends and answers them in order, one line each. An exception
// spoils only its own request, and the loop goes on with the next.
int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    // A blank line gets no answer, so a caller that matches answers to requests by position must
    // not count it.
    if (line.empty()) continue;
    json answer;
    try {
      answer = handle(json::parse(line));
    } catch (const std::exception& e) {
      // A malformed request is a fault of the script, not a crypto result.
      answer = json{{"fault", e.what()}};
    }
    // Flushed after each answer, because a caller that waits for it before sending the next
    // request would otherwise hang on buffered output.
    std::cout << answer.dump() << '\n' << std::flush;
  }
  return 0;
}
