#include "runtime/intents/ceremony.hpp"

#include <algorithm>
#include <memory>

#include "common/core/encoding.hpp"
#include "common/core/random.hpp"
#include "common/core/text.hpp"
#include "common/crypto/crypto.hpp"
#include "runtime/intents/resolve_sync.hpp"
#include "runtime/store/recovery_letter.hpp"

namespace quorvel::intents {

boost::asio::awaitable<void> CeremonyHost::run_heavy(std::function<void()> work) {
  work();
  co_return;
}

namespace ceremony {
namespace {

constexpr std::string_view kPayloadInvalid = "YIN_YANG_PAYLOAD_INVALID";

// Adds the device signature over the listed members, then sorts the record.
Result<Json> signed_record(Json record, std::span<const std::string_view> keys, const store::DeviceKeyring& keyring,
                           const char* member) {
  auto payload = store::canonical_payload_json(record, keys);
  if (!payload) return fail(kPayloadInvalid);
  std::string signature = store::sign_with_device_key(keyring, as_bytes(*payload));
  if (signature.size() != 128) return fail(kPayloadInvalid);
  record[member] = std::move(signature);
  return sorted_members(record);
}

}  // namespace

Json sorted_members(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted_members(v));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> names;
  for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  Json out = Json::object();
  for (const auto& n : names) out[n] = sorted_members(value.at(n));
  return out;
}

Result<Json> build_handshake_request(const store::DeviceKeyring& keyring, std::int64_t now_ms) {
  Json r = Json::object();
  r["type"] = "yin_yang_handshake";
  r["version"] = std::string(kHandshakeVersion);
  r["device_id"] = keyring.device_id;
  r["si_pub"] = store::key_field_base64(keyring);
  r["ps_pub"] = store::public_key_base64(keyring);
  r["timestamp"] = now_ms;
  r["nonce"] = store::random_nonce_base64();
  return signed_record(std::move(r), store::kHandshakeKeys, keyring, "signature");
}

Result<HandshakeAnswer> read_handshake_answer(const Json& data) {
  const Json* source = &data;
  if (data.is_object()) {
    auto inner = data.find("data");
    if (inner != data.end()) source = &*inner;
  }
  auto acceptance = store::read_handshake_acceptance(*source);
  if (!acceptance) return fail("YIN_YANG_HANDSHAKE_RESPONSE_INVALID");
  for (const std::string* t : {&acceptance->session_id, &acceptance->ga_pub, &acceptance->om_pub})
    if (trim_white_space(*t).empty()) return fail("YIN_YANG_HANDSHAKE_RESPONSE_INCOMPLETE");
  auto ga = store::decode_yin_yang_key(acceptance->ga_pub);
  if (!ga) return std::move(ga).error();
  return HandshakeAnswer{std::move(*acceptance), std::move(*ga)};
}

Result<SecretBytes> derive_yin_yang_session_key(ByteView exchange_secret, ByteView ga_pub) {
  auto shared = crypto::x25519(exchange_secret, ga_pub);
  if (!shared) return fail("YIN_YANG_ENVELOPE_ENCRYPT_FAILED");
  const std::array<std::uint8_t, 32> zero_salt{};
  auto key = crypto::hkdf_sha256(shared->view(), zero_salt, as_bytes(kSessionKeyLabel), 32);
  if (!key) return fail("YIN_YANG_ENVELOPE_ENCRYPT_FAILED");
  return std::move(key).value();
}

Result<Json> seal_exchange_secret(ByteView session_key, ByteView exchange_secret) {
  const Bytes nonce = random_bytes(12);
  SecretBytes plain(exchange_secret);
  auto sealed = crypto::chacha20poly1305_seal(session_key, nonce, {}, plain.view());
  plain.wipe();
  if (!sealed || sealed->size() != 48) return fail("YIN_YANG_ENVELOPE_ENCRYPT_FAILED");
  Json envelope = Json::object();
  envelope["ciphertext"] = base64url_encode(*sealed);
  envelope["nonce"] = base64url_encode(nonce);
  return envelope;
}

Result<Json> build_key_exchange_request(const store::DeviceKeyring& keyring,
                                        const store::HandshakeAcceptance& acceptance, Json envelope,
                                        std::int64_t now_ms) {
  if (!envelope.is_object()) return fail(kPayloadInvalid);
  Json r = Json::object();
  r["action"] = "key_exchange";
  r["device_id"] = keyring.device_id;
  r["encrypted_ps_pri"] = std::move(envelope);
  r["ps_pub"] = store::public_key_base64(keyring);
  r["session_id"] = acceptance.session_id;
  r["timestamp"] = now_ms;
  r["nonce"] = store::random_nonce_base64();
  return signed_record(std::move(r), store::kKeyExchangeKeys, keyring, "signature");
}

std::string authentication_message(std::string_view email, std::string_view device_id, std::string_view session_id,
                                   std::string_view nonce, std::int64_t timestamp) {
  std::string m;
  m.append(email).append(":").append(device_id).append(":").append(session_id).append(":").append(nonce);
  m.append(":").append(std::to_string(timestamp));
  return m;
}

std::string completion_message(std::string_view recovery_id, std::string_view device_id,
                               std::string_view session_id, std::string_view nonce, std::int64_t timestamp) {
  std::string m(kCompletionLabel);
  m.append(recovery_id).append("|").append(device_id).append("|").append(session_id).append("|").append(nonce);
  m.append("|").append(std::to_string(timestamp));
  return m;
}

}  // namespace ceremony

namespace {

namespace asio = boost::asio;
using ceremony::sorted_members;

bool is_intent_response(const Json& frame) {
  if (!frame.is_object()) return false;
  auto t = frame.find("type");
  return t != frame.end() && t->is_string() && t->get_ref<const std::string&>() == "intent.response";
}

struct SignupDetails {
  std::string email;
  std::string full_name;
  SecretString password;
  std::string confirmation_code;
};

// The recovery parameters, read once the key exchange is done.
struct RecoveryParams {
  SecretString phrase;
  SecretString password;
  std::vector<SecretBytes> cards;
};

struct State {
  CeremonyHost& host;
  std::string command;
  Json params;
  std::string email;
  std::optional<SignupDetails> signup;
  std::optional<RecoveryParams> recovery;
  std::optional<SecretString> login_password;
  std::optional<store::DeviceKeyring> identity;
  std::optional<std::string> pending_recovery_id;
  std::optional<store::HandshakeAcceptance> acceptance;
  std::vector<Json> frames;
};

// What one exchange left: its outcome (frames moved to the state), or the
// exchange's own failure.
asio::awaitable<Result<RemoteOutcome>> send(State& s, std::string_view operation, Json params) {
  std::string op(operation);
  const std::uint64_t epoch = s.host.session_epoch();
  auto r = co_await s.host.exchange(std::move(op), std::move(params), epoch);
  if (!r) co_return std::move(r).error();
  for (auto& f : r->frames) s.frames.push_back(std::move(f));
  r->frames.clear();
  co_return r;
}

RemoteOutcome answer_outcome(State& s, Json data, std::optional<std::string> error) {
  RemoteOutcome o;
  o.frames = std::move(s.frames);
  o.error = std::move(error);
  o.data = std::move(data);
  o.source = std::string(kSourceYinYang);
  return o;
}

// Step 4: every parameter but a login's password and the recovery's, before the identity.
Result<void> read_parameters(State& s) {
  if (s.command == "auth.signup" || s.command == "auth.login") {
    auto email = store::require_text_param(s.params, "email");
    if (!email) return std::move(email).error();
    s.email = std::move(*email);
  }
  if (s.command == "auth.signup") {
    SignupDetails d;
    d.email = s.email;
    auto name = store::require_text_param(s.params, "full_name");
    if (!name) return std::move(name).error();
    d.full_name = std::move(*name);
    auto password = store::take_secret_param(s.params, "password");
    if (!password) return std::move(password).error();
    d.password = std::move(*password);
    auto code = store::require_text_param(s.params, "confirmation_code");
    if (!code) return std::move(code).error();
    d.confirmation_code = std::move(*code);
    s.signup = std::move(d);
  }
  return {};
}

// The recovery's phrase, password and cards, read after the key exchange (so
// a refusal follows the same exchanges as any other answer).
Result<void> read_recovery_parameters(State& s) {
  RecoveryParams r;
  auto phrase = store::take_secret_param(s.params, "phrase");
  if (!phrase) return std::move(phrase).error();
  r.phrase = std::move(*phrase);
  auto password = store::take_secret_param(s.params, "password");
  if (!password) return std::move(password).error();
  r.password = std::move(*password);
  auto cards = s.params.find("cards");
  if (cards == s.params.end() || !cards->is_array() || cards->empty() || cards->size() > 2)
    return fail("AUTH_RECOVERY_CARDS_REQUIRED");
  store::RecoveryCardIterator it(*cards);
  while (auto card = store::next_recovery_card(it)) r.cards.push_back(std::move(*card));
  if (it.error()) return *it.error();
  auto chars = scalar_count(r.phrase.view());
  if (!chars || *chars < store::kRecoveryPhraseMinChars) return fail("RECOVERY_PHRASE_TOO_SHORT");
  s.recovery = std::move(r);
  return {};
}

Result<std::string> load_pending_letter_recovery(const store::EncryptedStore& store) {
  auto stored = store::read_local_state(store, kLetterRecoveryKey);
  if (!stored) return std::move(stored).error();
  if (!*stored || !(*stored)->is_object()) return fail("AUTH_LETTER_RECOVERY_NOT_PENDING");
  auto id = (*stored)->find("recovery_id");
  if (id == (*stored)->end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    return fail("AUTH_LETTER_RECOVERY_NOT_PENDING");
  return id->get<std::string>();
}

Result<void> clear_pending_letter_recovery(const store::EncryptedStore& store) {
  return store::run_store_operation(store, [](store::Connection& c, const SecretBytes&) -> Result<void> {
    auto removed = store::delete_local_state(c, kLetterRecoveryKey);
    if (!removed) return fail("LOCAL_STATE_CLEAR_FAILED", removed.error().text);
    return {};
  });
}

// The handshake and key exchange. An outcome means the service answered one
// of them with an error and the ceremony ends there.
asio::awaitable<Result<std::optional<RemoteOutcome>>> yin_yang(State& s) {
  const store::DeviceKeyring& keyring = *s.identity;
  auto hello = ceremony::build_handshake_request(keyring, s.host.now_ms());
  if (!hello) co_return std::move(hello).error();
  auto answered = co_await send(s, "auth.handshake", std::move(*hello));
  if (!answered) co_return std::move(answered).error();
  if (answered->error) {
    auto o = s.host.persist_session_subject(std::move(s.frames), nullptr, answered->error, s.email);
    if (!o) co_return std::move(o).error();
    co_return std::optional<RemoteOutcome>(std::move(*o));
  }
  auto answer = ceremony::read_handshake_answer(answered->data);
  if (!answer) co_return std::move(answer).error();

  Result<Json> envelope = fail("YIN_YANG_ENVELOPE_ENCRYPT_FAILED");
  {
    auto key = ceremony::derive_yin_yang_session_key(keyring.exchange_secret.view(), answer->ga_pub.view());
    if (!key) co_return std::move(key).error();
    envelope = ceremony::seal_exchange_secret(key->view(), keyring.exchange_secret.view());
    key->wipe();
  }
  if (!envelope) co_return std::move(envelope).error();
  s.acceptance = std::move(answer->acceptance);

  auto exchange = ceremony::build_key_exchange_request(keyring, *s.acceptance, std::move(*envelope), s.host.now_ms());
  if (!exchange) co_return std::move(exchange).error();
  auto exchanged = co_await send(s, "auth.key_exchange", std::move(*exchange));
  if (!exchanged) co_return std::move(exchanged).error();
  if (exchanged->error) {
    auto o = s.host.persist_session_subject(std::move(s.frames), nullptr, exchanged->error, s.email);
    if (!o) co_return std::move(o).error();
    co_return std::optional<RemoteOutcome>(std::move(*o));
  }
  co_return std::optional<RemoteOutcome>();
}

Result<RemoteOutcome> finish_signed_in(State& s, RemoteOutcome& answered, const std::string& email) {
  return s.host.persist_session_subject(std::move(s.frames), std::move(answered.data), answered.error, email);
}

asio::awaitable<Result<RemoteOutcome>> send_register_request(State& s) {
  const store::DeviceKeyring& k = *s.identity;
  const SignupDetails& d = *s.signup;
  Json r = Json::object();
  r["email"] = d.email;
  r["full_name"] = d.full_name;
  r["device_id"] = k.device_id;
  r["device_public_key"] = store::key_field_base64(k);
  r["user_public_key"] = store::public_key_base64(k);
  r["session_id"] = s.acceptance->session_id;
  r["timestamp"] = s.host.now_ms();
  r["nonce"] = store::random_nonce_base64();
  r["password"] = std::string(d.password.view());
  r["confirmation_code"] = d.confirmation_code;
  auto answered = co_await send(s, "auth.register", sorted_members(r));
  if (!answered) co_return std::move(answered).error();
  co_return finish_signed_in(s, *answered, s.email);
}

asio::awaitable<Result<RemoteOutcome>> send_authenticate_request(State& s) {
  const store::DeviceKeyring& k = *s.identity;
  const std::int64_t timestamp = s.host.now_ms();
  const std::string nonce = store::random_nonce_base64();
  const std::string message =
      ceremony::authentication_message(s.email, k.device_id, s.acceptance->session_id, nonce, timestamp);
  Json r = Json::object();
  r["device_id"] = k.device_id;
  r["device_public_key"] = store::key_field_base64(k);
  r["device_signature"] = store::sign_with_device_key(k, as_bytes(message));
  if (r["device_signature"].get_ref<const std::string&>().size() != 128) co_return fail("YIN_YANG_PAYLOAD_INVALID");
  r["email"] = s.email;
  r["nonce"] = nonce;
  r["session_id"] = s.acceptance->session_id;
  r["timestamp"] = timestamp;
  auto answered = co_await send(s, "auth.authenticate", std::move(r));
  if (!answered) co_return std::move(answered).error();
  // The device is not on the account yet: the page asks for the password.
  if (answered->error && *answered->error == "UNAUTHORIZED") answered->error = "AUTH_PASSWORD_REQUIRED";
  co_return finish_signed_in(s, *answered, s.email);
}

asio::awaitable<Result<RemoteOutcome>> send_password_login(State& s) {
  auto password = store::take_secret_param(s.params, "password");
  if (!password) co_return fail("AUTH_PASSWORD_REQUIRED");
  s.login_password = std::move(*password);
  const store::DeviceKeyring& k = *s.identity;
  Json r = Json::object();
  r["device_id"] = k.device_id;
  r["device_public_key"] = store::key_field_base64(k);
  r["email"] = s.email;
  r["password"] = std::string(s.login_password->view());
  auto answered = co_await send(s, "auth.login_password", std::move(r));
  s.login_password->wipe();
  if (!answered) co_return std::move(answered).error();
  co_return finish_signed_in(s, *answered, s.email);
}

// The proofs of one recovery attempt, owned by the work that makes them.
struct ProofJob {
  std::vector<SecretBytes> cards;
  SecretString phrase;
  SecretString password;
  store::RecoveryProofContext context;
  std::optional<Result<std::vector<store::RecoveryCardProof>>> result;
};

asio::awaitable<Result<RemoteOutcome>> send_letter_recovery(State& s) {
  if (auto p = read_recovery_parameters(s); !p) co_return std::move(p).error();
  const store::DeviceKeyring& k = *s.identity;
  RecoveryParams& rp = *s.recovery;
  auto job = std::make_shared<ProofJob>();
  job->context.session_id = s.acceptance->session_id;
  job->context.device_id = k.device_id;
  job->context.device_public_key = store::key_field_base64(k);
  job->context.nonce = store::random_nonce_base64();
  const std::int64_t timestamp = s.host.now_ms();
  job->context.timestamp_ms = static_cast<std::uint64_t>(timestamp);
  job->cards = std::move(rp.cards);
  job->phrase = std::move(rp.phrase);
  job->password = rp.password.clone();
  // Named, not a temporary of the co_await expression (g++ 12 mishandles those).
  std::function<void()> work = [job] {
    job->result = store::sign_recovery_letter(std::move(job->cards), job->phrase.view(), job->context,
                                              job->password.view());
    job->phrase.wipe();
    job->password.wipe();
  };
  co_await s.host.run_heavy(std::move(work));
  auto proofs = std::move(*job->result);
  if (!proofs) {
    rp.password.wipe();
    co_return std::move(proofs).error();
  }
  Json readings = Json::array();
  for (const auto& p : *proofs) readings.push_back(p.to_json());
  Json r = Json::object();
  r["session_id"] = job->context.session_id;
  r["device_id"] = k.device_id;
  r["device_public_key"] = job->context.device_public_key;
  r["user_public_key"] = store::public_key_base64(k);
  r["password"] = std::string(rp.password.view());
  r["nonce"] = job->context.nonce;
  r["timestamp"] = timestamp;
  r["readings"] = std::move(readings);
  rp.password.wipe();
  auto answered = co_await send(s, "auth.recover_letter", sorted_members(r));
  if (!answered) co_return std::move(answered).error();
  if (answered->error) co_return answer_outcome(s, std::move(answered->data), answered->error);

  // What the service scheduled: kept so the page can show it and finish later.
  const Json& data = answered->data;
  auto id = data.is_object() ? data.find("recovery_id") : data.end();
  if (!data.is_object() || id == data.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
    co_return fail("AUTH_LETTER_RECOVERY_ID_MISSING");
  auto at = data.find("effective_at");
  const std::string effective_at = at != data.end() && at->is_string() ? at->get<std::string>() : std::string();
  Json pending = Json::object();
  pending["effective_at"] = effective_at;
  pending["recovery_id"] = id->get<std::string>();
  if (auto w = store::store_local_state(s.host.store(), kLetterRecoveryKey, pending); !w) co_return std::move(w).error();
  Json answer = Json::object();
  answer["effective_at"] = effective_at;
  answer["scheduled"] = true;
  co_return answer_outcome(s, std::move(answer), std::nullopt);
}

asio::awaitable<Result<RemoteOutcome>> send_letter_recovery_completion(State& s) {
  const std::string& recovery_id = *s.pending_recovery_id;
  if (trim_white_space(recovery_id).empty()) co_return fail("AUTH_LETTER_RECOVERY_NOT_PENDING");
  const store::DeviceKeyring& k = *s.identity;
  const std::int64_t timestamp = s.host.now_ms();
  const std::string nonce = store::random_nonce_base64();
  const std::string message =
      ceremony::completion_message(recovery_id, k.device_id, s.acceptance->session_id, nonce, timestamp);
  Json r = Json::object();
  r["device_id"] = k.device_id;
  r["device_public_key"] = store::key_field_base64(k);
  r["device_signature"] = store::sign_with_device_key(k, as_bytes(message));
  if (r["device_signature"].get_ref<const std::string&>().size() != 128) co_return fail("YIN_YANG_PAYLOAD_INVALID");
  r["nonce"] = nonce;
  r["recovery_id"] = recovery_id;
  r["session_id"] = s.acceptance->session_id;
  r["timestamp"] = timestamp;
  r["user_public_key"] = store::public_key_base64(k);
  auto answered = co_await send(s, "auth.recover_letter_complete", std::move(r));
  if (!answered) co_return std::move(answered).error();
  if (!answered->error || *answered->error == "RECOVERY_CLOSED") {
    if (auto cleared = clear_pending_letter_recovery(s.host.store()); !cleared) {
      // A completion the service accepted has adopted its session: without
      // the subject it must not stay signed in.
      if (!answered->error) co_return s.host.purge_identity_state(cleared.error().text);
      co_return std::move(cleared).error();
    }
  }
  co_return finish_signed_in(s, *answered, std::string());
}

asio::awaitable<Result<RemoteOutcome>> run_ceremony(State& s) {
  if (!is_auth_ceremony_command(s.command)) co_return fail("AUTH_CEREMONY_COMMAND_UNSUPPORTED");
  if (auto p = read_parameters(s); !p) co_return std::move(p).error();

  const store::EncryptedStore& store = s.host.store();
  if (!store.protector()) co_return fail("KEY_PROTECTOR_UNAVAILABLE");
  auto identity = store::new_registration_identity(store.data_folder(), *store.protector());
  if (!identity) co_return std::move(identity).error();
  s.identity = std::move(*identity);

  if (s.command == "auth.recover_complete") {
    auto pending = load_pending_letter_recovery(store);
    if (!pending) co_return std::move(pending).error();
    s.pending_recovery_id = std::move(*pending);
  }

  if (s.command == "auth.login" && s.params.contains("password")) co_return co_await send_password_login(s);

  auto opened = co_await yin_yang(s);
  if (!opened) co_return std::move(opened).error();
  if (*opened) co_return std::move(**opened);

  if (s.command == "auth.signup") co_return co_await send_register_request(s);
  if (s.command == "auth.login") co_return co_await send_authenticate_request(s);
  if (s.command == "auth.recover") co_return co_await send_letter_recovery(s);
  co_return co_await send_letter_recovery_completion(s);
}

}  // namespace

asio::awaitable<Result<RemoteOutcome>> run_auth_ceremony(CeremonyHost& host, std::string command,
                                                         std::optional<Json> params) {
  State s{host, std::move(command), Json::object()};
  if (params && params->is_object()) s.params = std::move(*params);
  if (params) wipe_json_strings(*params);
  const std::uint64_t epoch = host.session_epoch();
  auto result = co_await run_ceremony(s);
  wipe_json_strings(s.params);
  if (!result) {
    // The answer is an error: what the service pushed meanwhile reaches the
    // page later, unless the identity it belonged to was purged.
    std::vector<Json> pushed;
    for (auto& f : s.frames)
      if (!is_intent_response(f)) pushed.push_back(std::move(f));
    if (!pushed.empty() && host.session_epoch() == epoch) host.defer_frames(pushed);
  }
  co_return result;
}

}  // namespace quorvel::intents
