/*
 * Sends command names and JSON parameters through resolve_sync against a TestDevice and compares
 * the answer or the error code text. The parameter checks are tried directly first; later tests
 * create a keyring with make_keyring and read its public half back through get:vault/keyring.
 * Signatures, proofs, wraps and recovery cards also pass through Node scripts, by a JSON fixture
 * file or command arguments, so that a second implementation has to agree. Much of the checking is
 * about order: which code wins when several inputs are bad at once.
 */
#include "runtime/intents/keyring_routes.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/intents/resolve_sync.hpp"
#include "runtime/intents/testing/intents_testing.hpp"

namespace quorvel::intents {
namespace {

using testing::TestDevice;
namespace st = store::testing;

Json J(std::string_view text) { return parse_json(text).value(); }
std::string text(const Json& v) { return write_ordered_json(v).value(); }
std::string code_of(const Result<Json>& r) { return r ? "ok" : r.error().text; }

Result<Json> call(TestDevice& d, std::string_view command, std::optional<Json> params) {
  return resolve_sync(d.ctx, command, params);
}

// Runs keyring_check.mjs with the given arguments: node({"verify", path}) becomes the Node binary,
// the script, "verify" and path. The module folder goes in through an environment entry, and
// callers check both the exit status and the output.
st::CommandResult node(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORVEL_NODE, std::string(QUORVEL_INTENTS_DIR) + "/xcheck/keyring_check.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  return st::run_command(argv, {std::string("QUORVEL_NODE_MODULES=") + QUORVEL_DOUBLES_NODE_PATH});
}

TEST(VaultParams, TextAndEpochForms) {
  auto p = [](Json v) { return std::optional<Json>(Json::object({{"identity_id", v}})); };
  EXPECT_TRUE(require_vault_text_param(p(std::string(256, 'a')), "identity_id", 256));
  // The limit is inclusive: 256 passes and 257 fails. The last entry is the C1 control U+0085, so
  // the control character check has to reach past ASCII.
  for (const Json& bad : {Json(std::string(257, 'a')), Json(""), Json("a\tb"), Json(5), Json("a\u0085")})
    EXPECT_EQ(require_vault_text_param(p(bad), "identity_id", 256).error().text, "VAULT_IDENTITY_ID_INVALID");
  EXPECT_EQ(require_vault_text_param(std::nullopt, "recipient_key_id", 256).error().text,
            "VAULT_RECIPIENT_KEY_ID_INVALID");
  // Goes through JSON text rather than a C++ number because the spelling matters: 5.0 and 1e3 are
  // whole in value but must still be refused.
  auto e = [](const char* v) { return std::optional<Json>(J(std::string(R"({"epoch":)") + v + "}")); };
  EXPECT_EQ(*require_vault_epoch(e("1")), 1u);
  EXPECT_EQ(*require_vault_epoch(e("4294967295")), 4294967295u);
  // The range is 1 to 4294967295. The 64-bit maximum is in the list because cutting it down to 32
  // bits would give 4294967295, a valid epoch.
  for (const char* bad : {"0", "4294967296", "-1", "2.5", "1e3", "5.0", R"("5")", "null", "18446744073709551615"})
    EXPECT_FALSE(require_vault_epoch(e(bad))) << bad;
  EXPECT_FALSE(require_vault_epoch(J("[5]")));
  // The text form must be the one way to write the number, so a signed message cannot name epoch 7
  // as both "7" and "07".
  EXPECT_TRUE(is_canonical_epoch("7"));
  for (const char* bad : {"07", "+7", "0", "4294967296", "", " 7", "7a"}) EXPECT_FALSE(is_canonical_epoch(bad)) << bad;
  EXPECT_TRUE(is_label_segment(std::string(256, 'L')));
  // A label segment may not hold the colon that separates the fields of a signed statement. The
  // last entry is one accented letter in UTF-8, two bytes outside ASCII.
  for (std::string bad : {std::string(257, 'L'), std::string(""), std::string("a:b"), std::string("a b"),
                          std::string("\xc3\xa9")})
    EXPECT_FALSE(is_label_segment(bad)) << bad;
}

TEST(KeyringRoutes, WithoutKeyring) {
  TestDevice d;
  // With no keyring these three stop at that fact before they look at parameters, so even the bad
  // epoch gives VAULT_KEYRING_ABSENT.
  for (const char* c : {"get:vault/keyring", "run:vault/sign", "run:vault/unwrap"})
    EXPECT_EQ(code_of(call(d, c, J(R"({"message":"x","epoch":"bad"})"))), "VAULT_KEYRING_ABSENT") << c;
  // put:vault/epoch works the other way round: epoch 0 is refused as a value first, and a valid 3
  // then gets as far as the absent keyring.
  EXPECT_EQ(code_of(call(d, "put:vault/epoch", J(R"({"epoch":0})"))), "VAULT_EPOCH_INVALID");
  EXPECT_EQ(code_of(call(d, "put:vault/epoch", J(R"({"epoch":3})"))), "VAULT_KEYRING_ABSENT");
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, "auth.subject", J(R"({"user_id":"u"})")));
  EXPECT_EQ(code_of(call(d, "run:auth/device-proof", std::nullopt)), "DEVICE_KEYRING_MISSING");
  EXPECT_FALSE(std::filesystem::exists(d.dir.path / "device-keyring.bin"));
}

TEST(KeyringRoutes, EpochOnlyGrows) {
  TestDevice d;
  d.make_keyring();
  auto epoch = [&](const char* p) { return text(*call(d, "put:vault/epoch", J(p))); };
  EXPECT_EQ(epoch(R"({"epoch":9})"), R"({"vault_epoch_seen":9})");
  // Snapshot of the file after 9 is stored. Sending 5 must answer 9 and leave these bytes as they
  // are.
  auto before = st::read_file(d.dir.path / "device-keyring.bin");
  EXPECT_EQ(epoch(R"({"epoch":5})"), R"({"vault_epoch_seen":9})");
  EXPECT_EQ(st::read_file(d.dir.path / "device-keyring.bin"), before);  // nothing written
  EXPECT_EQ(epoch(R"({"epoch":12})"), R"({"vault_epoch_seen":12})");
  EXPECT_EQ((*call(d, "get:vault/keyring", std::nullopt))["vault_epoch_seen"], 12);
  for (const char* bad : {R"({"epoch":4294967296})", R"({"epoch":"5"})", "{}"})
    EXPECT_EQ(code_of(call(d, "put:vault/epoch", J(bad))), "VAULT_EPOCH_INVALID") << bad;
  // Concurrent raises keep the largest.
  std::vector<std::thread> threads;
  // The threads send 100 to 105 in no fixed order. If the compare and the write were not one step,
  // a thread holding 101 could overwrite 105.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] { (void)call(d, "put:vault/epoch", Json::object({{"epoch", 100 + i}})); });
  for (auto& t : threads) t.join();
  EXPECT_EQ((*call(d, "get:vault/keyring", std::nullopt))["vault_epoch_seen"], 105);
}

TEST(KeyringRoutes, SignAcceptsOnlyTheThreeStatements) {
  TestDevice d;
  store::DeviceKeyring kr = d.make_keyring();
  Json keyring = *call(d, "get:vault/keyring", std::nullopt);
  const std::string vault_pub = keyring["vault_public_key"].get<std::string>();
  const std::string digest(64, 'a');
  const std::string pq_key(5184, '0');
  std::string other_pub = vault_pub;
  // Changes one hex digit to a different one, so the key keeps its length and alphabet and fails
  // just for not being this device's key.
  other_pub[100] = other_pub[100] == 'a' ? 'b' : 'a';
  struct Case {
    std::string message;
    bool signed_;
  };
  // An epoch statement may end in an empty digest but may not lose its last colon, and a digest is
  // 64 lowercase hex digits. An added pq key needs 5184 digits and the role primary or device. An
  // added vault key must name this device's id and its own public key, so the keyring does not
  // vouch for another device's key.
  const Case cases[] = {
      {"quorvel-wallet:vault-epoch:wallet:7:" + digest, true},
      {"quorvel-wallet:vault-epoch:wallet:7:", true},
      {"quorvel-wallet:vault-epoch:wallet:07:", false},
      {"quorvel-wallet:vault-epoch:wallet:+7:", false},
      {"quorvel-wallet:vault-epoch:wallet:0:", false},
      {"quorvel-wallet:vault-epoch:wallet:7:" + std::string(64, 'A'), false},
      {"quorvel-wallet:vault-epoch:wallet:7", false},
      {"quorvel-wallet:vault-epoch:wallet:7:" + digest + ":", false},
      {"quorvel-wallet:vault-wrap:w:3:vault:kid-1:" + digest, true},
      {"quorvel-wallet:vault-wrap:w:3:Vault:kid-1:" + digest, false},
      {"quorvel-identity:add-key:user-1:pq:dev-1:ml-dsa-87:" + pq_key + ":primary", true},
      {"quorvel-identity:add-key:user-1:pq:dev-1:ml-dsa-87:" + pq_key + ":device", true},
      {"quorvel-identity:add-key:user-1:pq:dev-1:ml-dsa-87:" + pq_key + ":other", false},
      {"quorvel-identity:add-key:user-1:pq:dev-1:ml-dsa-87:" + pq_key.substr(1) + ":primary", false},
      {"quorvel-identity:add-key:user-1:vault:" + kr.device_id + ":ml-kem-1024:" + vault_pub + ":vault", true},
      {"quorvel-identity:add-key:user-1:vault:other-device:ml-kem-1024:" + vault_pub + ":vault", false},
      {"quorvel-identity:add-key:user-1:vault:" + kr.device_id + ":ml-kem-1024:" + other_pub + ":vault", false},
      {"hello", false},
  };
  for (const Case& c : cases) {
    auto r = call(d, "run:vault/sign", Json::object({{"message", c.message}}));
    EXPECT_EQ(code_of(r), c.signed_ ? "ok" : "VAULT_MESSAGE_REFUSED") << c.message.substr(0, 80);
  }
  // These two fail as text before a statement is matched, hence INVALID and not REFUSED. The
  // second has the shape of an accepted epoch statement apart from its newline.
  EXPECT_EQ(code_of(call(d, "run:vault/sign", Json::object({{"message", std::string(8193, 'a')}}))),
            "VAULT_MESSAGE_INVALID");
  EXPECT_EQ(code_of(call(d, "run:vault/sign", Json::object({{"message", "quorvel-wallet:vault-epoch:w:7:\n"}}))),
            "VAULT_MESSAGE_INVALID");
}

// Keys, signatures and proofs checked by node:crypto and @noble/post-quantum.
TEST(KeyringRoutes, NodeVerifiesKeysSignaturesAndProofs) {
  TestDevice d;
  store::DeviceKeyring kr = d.make_keyring();
  Json keyring = *call(d, "get:vault/keyring", std::nullopt);
  EXPECT_EQ(keyring["device_id"], kr.device_id);
  EXPECT_EQ(keyring["public_key"].get<std::string>().size(), 88u);
  // Lengths count hex digits, two per byte: 5184 is the 2592-byte ML-DSA-87 key and 3136 below is
  // the 1568-byte ML-KEM-1024 key.
  EXPECT_EQ(keyring["companion_public_key"].get<std::string>().size(), 5184u);
  EXPECT_EQ(keyring["vault_public_key"].get<std::string>().size(), 3136u);
  // A new keyring has seen no epoch; 0 can mark that because valid epochs begin at 1.
  EXPECT_EQ(keyring["vault_epoch_seen"], 0);

  Json signed_list = Json::array();
  const std::string digest(64, 'c');
  for (std::string m : {"quorvel-wallet:vault-epoch:wallet:7:" + digest,
                        "quorvel-identity:add-key:u:vault:" + kr.device_id + ":ml-kem-1024:" +
                            keyring["vault_public_key"].get<std::string>() + ":vault"}) {
    auto s = call(d, "run:vault/sign", Json::object({{"message", m}}));
    ASSERT_TRUE(s) << s.error().text;
    // One command returns two signatures over the same message: 128 hex digits are 64 bytes, and
    // 9254 are the 4627 bytes of an ML-DSA-87 signature.
    EXPECT_EQ((*s)["signature"].get<std::string>().size(), 128u);
    EXPECT_EQ((*s)["pq_signature"].get<std::string>().size(), 9254u);
    signed_list.push_back(Json::object({{"message", m},
                                        {"signature", (*s)["signature"]},
                                        {"pq_signature", (*s)["pq_signature"]},
                                        {"deterministic", false}}));
  }
  {
    // With zero hedging bytes the signature is the deterministic FIPS 204 one.
    FixedRandom zeros(Bytes(32, 0));
    // The override lives as long as this block, so it ends before the proofs below, whose nonces
    // have to differ.
    ScopedRandom scope(zeros);
    std::string m = "quorvel-wallet:vault-wrap:w:3:vault:kid:" + digest;
    auto s = call(d, "run:vault/sign", Json::object({{"message", m}}));
    ASSERT_TRUE(s) << s.error().text;
    signed_list.push_back(Json::object({{"message", m},
                                        {"signature", (*s)["signature"]},
                                        {"pq_signature", (*s)["pq_signature"]},
                                        {"deterministic", true}}));
  }

  ASSERT_TRUE(store::store_local_state(*d.ctx.store, "auth.subject", J(R"({"user_id":" user é 1 "})")));
  Json proofs = Json::array();
  std::string binding(64, 'e');
  Json first;
  for (int i = 0; i < 2; ++i) {
    auto p = call(d, "run:auth/device-proof", Json::object({{"purpose", "recovery-letter"}, {"binding", binding}}));
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(text((*p)["timestamp"]), "1750000000000");
    Json entry = *p;
    // The answer holds just nonce, signature and timestamp. Purpose, binding and user id are added
    // because the checker needs them to check the signature.
    entry["purpose"] = "recovery-letter";
    entry["binding"] = binding;
    entry["user_id"] = " user é 1 ";  // signed as stored, untrimmed
    proofs.push_back(entry);
    if (i == 0) first = *p;
  }
  // Same millisecond, still different nonces and signatures.
  EXPECT_NE(proofs[0]["nonce"], proofs[1]["nonce"]);
  EXPECT_NE(proofs[0]["signature"], proofs[1]["signature"]);

  Json fixture = Json::object({{"keyring", keyring},
                               {"companion_seed", hex_encode(kr.companion_seed.view())},
                               {"vault_seed", hex_encode(kr.vault_seed.view())},
                               {"signed", signed_list},
                               {"proofs", proofs}});
  st::write_file(d.dir.path / "fixture.json", as_bytes(*write_ordered_json(fixture)));
  auto out = node({"verify", (d.dir.path / "fixture.json").string()});
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output, "ok\n");
}

TEST(KeyringRoutes, DeviceProofCodeOrder) {
  TestDevice d;
  const std::string good_binding(64, '0');
  auto proof = [&](Json params) { return code_of(call(d, "run:auth/device-proof", params)); };
  // Wrong in both purpose and binding. Sent again as state is added, it shows the order of checks:
  // stored subject, keyring, purpose. With a good purpose the binding is judged next, and the user
  // id inside the subject last.
  Json bad = Json::object({{"purpose", "login"}, {"binding", "XYZ"}});
  EXPECT_EQ(proof(bad), "AUTH_SESSION_SUBJECT_MISSING");
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, "auth.subject", J(R"({"user_id":7})")));
  EXPECT_EQ(proof(bad), "DEVICE_KEYRING_MISSING");
  d.make_keyring();
  EXPECT_EQ(proof(bad), "DEVICE_PROOF_PURPOSE_UNSUPPORTED");
  EXPECT_EQ(proof(Json::object({{"purpose", "level-password"}, {"binding", std::string(64, 'A')}})),
            "DEVICE_PROOF_BINDING_INVALID");
  EXPECT_EQ(proof(Json::object({{"purpose", "level-password"}, {"binding", std::string(63, 'a')}})),
            "DEVICE_PROOF_BINDING_INVALID");
  Json good = Json::object({{"purpose", "password-change"}, {"binding", good_binding}});
  EXPECT_EQ(proof(good), "DEVICE_PROOF_SUBJECT_MISSING");  // user_id is a number
  // The id is an ideographic space and a plain space. Blank text counts as missing, Unicode spaces
  // included, although an id with other characters is signed with its spaces kept.
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, "auth.subject", J(R"({"user_id":"\u3000 "})")));
  EXPECT_EQ(proof(good), "DEVICE_PROOF_SUBJECT_MISSING");
  ASSERT_TRUE(store::store_local_state(*d.ctx.store, "auth.subject", J(R"({"user_id":"u-1"})")));
  auto r = call(d, "run:auth/device-proof", good);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(text(*r).find("\"nonce\""), 1u);  // members sorted: nonce, signature, timestamp
  EXPECT_EQ((*r)["nonce"].get<std::string>().size(), 22u);
}

TEST(KeyringRoutes, UnwrapOpensANodeBuiltWrap) {
  TestDevice d;
  store::DeviceKeyring kr = d.make_keyring();
  const std::string recipient = "vault:" + kr.device_id;
  // Node makes the wrap for the key that belongs to this seed, bound to identity ident-1, the
  // recipient and epoch 4, and returns it with the secret inside.
  auto made = node({"wrap", hex_encode(kr.vault_seed.view()), "ident-1", recipient, "4"});
  ASSERT_EQ(made.status, 0) << made.output;
  Json w = J(made.output);
  Json params = Json::object({{"wrapped", w["wrap"]}, {"identity_id", "ident-1"}, {"recipient_key_id", recipient},
                              {"epoch", 4}});
  auto r = call(d, "run:vault/unwrap", params);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(text(*r), R"({"vault_key":")" + w["secret"].get<std::string>() + "\"}");

  struct Case {
    const char* member;
    Json value;
    const char* code;
  };
  // Each row changes one member of the good request. A valid but different epoch or identity fails
  // in the seal, as the wrap was made for other values. A wrong recipient has its own code, the
  // bare device id without "vault:" included, and 8193 characters are refused for length.
  const Case cases[] = {
      {"epoch", 5, "VAULT_SEAL"},
      {"identity_id", "ident-2", "VAULT_SEAL"},
      {"recipient_key_id", kr.device_id, "VAULT_RECIPIENT_MISMATCH"},
      {"recipient_key_id", "vault:other", "VAULT_RECIPIENT_MISMATCH"},
      {"wrapped", "{}", "VAULT_FORMAT"},
      {"wrapped", std::string(8193, 'a'), "VAULT_WRAPPED_INVALID"},
      {"epoch", 0, "VAULT_EPOCH_INVALID"},
      {"identity_id", "", "VAULT_IDENTITY_ID_INVALID"},
  };
  for (const Case& c : cases) {
    Json p = params;
    p[c.member] = c.value;
    auto e = call(d, "run:vault/unwrap", p);
    ASSERT_FALSE(e) << c.member;
    // The text {} may fail as VAULT_FORMAT or VAULT_ENCODING; the other rows need their exact
    // code.
    EXPECT_TRUE(e.error().text == c.code || (std::string(c.code) == "VAULT_FORMAT" && e.error().text == "VAULT_ENCODING"))
        << c.member << ": " << e.error().text;
  }
}

TEST(RecoveryRoutes, CardsAndKeys) {
  TestDevice d;
  const std::string phrase = "correct horse battery staple";
  EXPECT_EQ(code_of(call(d, "run:auth/recovery-letter", std::nullopt)), "AUTH_PHRASE_REQUIRED");
  EXPECT_EQ(code_of(call(d, "run:auth/recovery-letter", J(R"({"phrase":"a\u0007b"})"))), "AUTH_PHRASE_REQUIRED");
  // The phrase is judged before the cards: the empty list here would earn its own code, as the
  // loop below shows.
  EXPECT_EQ(code_of(call(d, "run:auth/recovery-letter-keys", J(R"({"cards":[]})"))), "AUTH_PHRASE_REQUIRED");
  // An empty list, three cards, a bare string and null fail on the shape of the list. Two cards
  // get past this check, since the next call is refused for a card's content.
  for (const char* cards : {"[]", R"(["a","b","c"])", R"("abc")", "null"})
    EXPECT_EQ(code_of(call(d, "run:auth/recovery-letter-keys",
                           J(std::string(R"({"phrase":")") + phrase + R"(","cards":)" + cards + "}"))),
              "AUTH_RECOVERY_CARDS_REQUIRED")
        << cards;
  // A bad first card stops before any derivation.
  EXPECT_EQ(code_of(call(d, "run:auth/recovery-letter-keys",
                         Json::object({{"phrase", phrase}, {"cards", Json::array({std::string(62, 'a'), 5})}}))),
            "RECOVERY_CARD_INVALID");
  EXPECT_EQ(code_of(call(d, "run:auth/recovery-letter-keys",
                         Json::object({{"phrase", phrase}, {"cards", Json::array({std::string(66, 'a')})}}))),
            "RECOVERY_CARD_INVALID");

  auto letter = call(d, "run:auth/recovery-letter", Json::object({{"phrase", phrase}}));
  ASSERT_TRUE(letter) << letter.error().text;
  const std::string card = (*letter)["card"].get<std::string>();
  EXPECT_EQ(card.size(), 64u);
  EXPECT_EQ((*letter)["card_fingerprint"].get<std::string>().size(), 26u);
  EXPECT_EQ((*letter)["public_key"].get<std::string>().size(), 5184u);
  // Letter case must not matter: the uppercase card has to give the same public key as the
  // original.
  std::string upper = card;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto keys = call(d, "run:auth/recovery-letter-keys",
                   Json::object({{"phrase", phrase}, {"cards", Json::array({upper})}}));
  ASSERT_TRUE(keys) << keys.error().text;
  EXPECT_EQ(text(*keys), R"({"public_keys":[")" + (*letter)["public_key"].get<std::string>() + "\"]}");

  // The card's fingerprint and key, recomputed by @noble from the card and the phrase.
  Json fixture = *letter;
  // The script needs the phrase as well as the card to derive the key again.
  fixture["phrase"] = phrase;
  st::write_file(d.dir.path / "card.json", as_bytes(*write_ordered_json(fixture)));
  std::vector<std::string> argv{QUORVEL_NODE, std::string(QUORVEL_INTENTS_DIR) + "/xcheck/recovery_card_check.mjs",
                                (d.dir.path / "card.json").string()};
  auto out = st::run_command(argv, {std::string("QUORVEL_NODE_MODULES=") + QUORVEL_DOUBLES_NODE_PATH});
  EXPECT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(out.output, "ok\n");
}

}  // namespace
}  // namespace quorvel::intents
