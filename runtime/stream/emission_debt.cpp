/*
 * Keeps frames still owed to the page as sealed rows in local_state, one row per distinct event
 * name and payload, so that they can be sent again later. The row key comes from a hash of the
 * frame, so recording the same frame again advances its stored debt instead of adding another.
 * Retry delays double with the attempts until the debt is quarantined or stays at the longest
 * delay. Debts are checked before sealing and again after opening, and a bulk read reports bad
 * rows as damaged and carries on. The helpers taking a Connection leave the commit to their
 * caller; the store-level operations open and commit the transaction.
 */
#include "runtime/stream/emission_debt.hpp"

#include <algorithm>
#include <limits>

#include "common/core/encoding.hpp"
#include "common/crypto/crypto.hpp"
#include "common/crypto/sealed_blob.hpp"
#include "runtime/stream/stream_log.hpp"

namespace quorvel::stream {
namespace {

using store::Connection;
using store::Statement;
using store::Transaction;

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Plain ASCII ranges, independent of locale. Bytes from 0x80 up are refused, and so is the zero
// byte, which derive_emission_key relies on for its separator.
bool is_event_name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

// Reads an integer without wrapping. 9223372036854775808 is one above kMaxI64 and gives nullopt,
// where a bare cast would turn it negative. Fractions and non-numbers give nullopt too.
std::optional<std::int64_t> read_i64(const Json& v) {
  // Unsigned values are handled first because is_number_integer is also true for them, and the
  // signed read below has no range check.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMaxI64)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

// Accepts 1 to 160 bytes and hands back an owned copy, so the result does not depend on the
// lifetime of the caller's view.
Result<std::string> check_emission_event_name(std::string_view name) {
  if (name.empty() || name.size() > 160) return fail("EMISSION_DEBT_EVENT_NAME_INVALID");
  for (unsigned char c : name)
    if (!is_event_name_byte(c)) return fail("EMISSION_DEBT_EVENT_NAME_INVALID");
  return std::string(name);
}

// Accepts 3 to 64 bytes of A-Z, 0-9 and underscore: "ACK" passes, "ack" and "A1" do not.
Result<std::string> check_emission_error_code(std::string_view code) {
  if (code.size() < 3 || code.size() > 64) return fail("EMISSION_DEBT_ERROR_CODE_INVALID");
  for (unsigned char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return fail("EMISSION_DEBT_ERROR_CODE_INVALID");
  return std::string(code);
}

// The key is the SHA-256, in hex, of the name, one zero byte and the canonical JSON text. Equal
// payloads therefore get the same key however their members were ordered when built, and this is
// what makes a repeated frame find its earlier debt. Changing the hashed form would make
// check_emission_debt refuse rows already stored.
Result<std::string> derive_emission_key(std::string_view event_name, const Json& payload) {
  if (auto n = check_emission_event_name(event_name); !n) return std::move(n).error();
  auto text = write_canonical_json(payload);
  if (!text) return fail("EMISSION_DEBT_PAYLOAD_INVALID");
  // The limit applies to the canonical text, the same bytes that are hashed, not to the text the
  // frame may have arrived in.
  if (text->size() > kEmissionPayloadMaxBytes) return fail("EMISSION_DEBT_PAYLOAD_TOO_LARGE");
  crypto::Sha256 h;
  h.update(as_bytes(event_name));
  // The zero byte marks where the name ends. Without it, name "ab" with text "c" and name "a" with
  // text "bc" would hash the same bytes; a valid name cannot contain it.
  const std::uint8_t zero = 0;
  h.update(ByteView(&zero, 1));
  h.update(as_bytes(*text));
  auto digest = h.finish();
  return hex_encode(ByteView(digest.data(), digest.size()));
}

// The local_state key of a debt. read_emission_debts finds rows by this prefix and cuts it off
// again to get the delivery key back.
std::string emission_debt_key(std::string_view delivery_key) {
  return std::string(kEmissionDebtPrefix) + std::string(delivery_key);
}

// Exactly 64 lowercase hex digits, the length of a SHA-256. Uppercase is refused, so one digest
// has one spelling and one row key.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Debts under these codes go on being retried at the attempt cap. Both advance_emission_debt and
// check_emission_debt ask here, so what one produces the other accepts.
bool is_never_quarantined_code(std::string_view code) {
  return code == kLocalEmitFailed || code == kAckPending || code == kUiNotReady;
}

// The invariants of a stored debt, applied on the way in by write_emission_debt and on the way out
// by open_debt_row. Code that builds or changes a debt has to keep all of them, or the write is
// refused.
Result<void> check_emission_debt(const EmissionDebt& d) {
  auto invalid = [] { return fail("EMISSION_DEBT_INVALID"); };
  if (!is_hex_digest(d.delivery_key)) return invalid();
  if (!check_emission_event_name(d.event_name)) return invalid();
  if (!d.payload.is_object()) return invalid();
  // Deriving the key again ties the debt to its content: a payload or event name that no longer
  // matches the delivery key is refused.
  auto key = derive_emission_key(d.event_name, d.payload);
  if (!key || *key != d.delivery_key) return invalid();
  if (d.attempts < 1 || d.attempts > kEmissionDebtMaxAttempts) return invalid();
  // Required order: 0 <= created_at <= updated_at <= next_retry_at. Equality is allowed, and a
  // quarantined debt uses it by setting next_retry_at to updated_at.
  if (d.created_at < 0 || d.updated_at < d.created_at || d.next_retry_at < d.updated_at) return invalid();
  // For the never-quarantined codes the flag must be off even at the attempt cap. For any other
  // code the flag and the cap must agree: quarantined below the cap is invalid, and so is live at
  // the cap.
  if (is_never_quarantined_code(d.error_code)) {
    if (d.quarantined) return invalid();
  } else if (d.quarantined != (d.attempts == kEmissionDebtMaxAttempts)) {
    return invalid();
  }
  if (!check_emission_error_code(d.error_code)) return invalid();
  return {};
}

// Builds the first record of a failed frame. It counts as attempt 1, so the wait is one base
// delay, the same as the shift in advance_emission_debt would give for that attempt.
Result<EmissionDebt> new_emission_debt(const Json& frame, std::string_view code, std::int64_t now) {
  auto key = derive_emission_key(kStreamFrameEvent, frame);
  if (!key) return std::move(key).error();
  auto checked = check_emission_error_code(code);
  if (!checked) return std::move(checked).error();
  EmissionDebt d;
  d.delivery_key = std::move(*key);
  d.event_name = std::string(kStreamFrameEvent);
  d.payload = frame;
  d.attempts = 1;
  d.quarantined = false;
  d.error_code = std::move(*checked);
  // A clock before the epoch is raised to 0, since check_emission_debt refuses negative times.
  // With now = -5, created_at and updated_at become 0 and the retry falls at the base delay.
  d.created_at = d.updated_at = std::max<std::int64_t>(now, 0);
  d.next_retry_at = saturating_add_ms(d.created_at, kEmissionBackoffBaseMs);
  return d;
}

// Counts one more failure and sets the next retry. Takes the debt by value and writes nothing;
// storing the result is up to the caller. Quarantine is final here: such a debt comes back
// unchanged, and its new code is not even checked.
Result<EmissionDebt> advance_emission_debt(EmissionDebt d, std::string_view code, std::int64_t now) {
  if (d.quarantined) return d;
  auto checked = check_emission_error_code(code);
  if (!checked) return std::move(checked).error();
  // The guard keeps a counter at its maximum from wrapping to 0, which would make the shift below
  // use a negative count.
  std::uint32_t a = d.attempts == std::numeric_limits<std::uint32_t>::max() ? d.attempts : d.attempts + 1;
  d.attempts = std::min(a, kEmissionDebtMaxAttempts);
  // Tests the uncapped count. A debt waiting at the cap under kAckPending stays live, but the next
  // failure with an ordinary code gives cap + 1, so attempts remain at the cap and the debt is
  // quarantined.
  d.quarantined = a >= kEmissionDebtMaxAttempts && !is_never_quarantined_code(*checked);
  // A wall clock that stepped back must not break the record's time order.
  d.updated_at = std::max(now, d.updated_at);
  if (d.quarantined) {
    d.next_retry_at = d.updated_at;
  } else {
    // Doubles with each attempt: going from 1 to 2 waits base << 1, twice the base, and going to 3
    // waits four times the base. As attempts are capped, the shift and so the delay stop growing.
    const std::int64_t delay = kEmissionBackoffBaseMs << (d.attempts - 1);
    d.next_retry_at = saturating_add_ms(d.updated_at, delay);
  }
  d.error_code = std::move(*checked);
  return d;
}

// The member names are the stored format. emission_debt_from_json looks up the same names, so
// renaming one here makes existing rows unreadable.
Json emission_debt_to_json(const EmissionDebt& d) {
  Json o = Json::object();
  o["delivery_key"] = d.delivery_key;
  o["event_name"] = d.event_name;
  o["payload"] = d.payload;
  o["attempts"] = d.attempts;
  o["next_retry_at"] = d.next_retry_at;
  o["quarantined"] = d.quarantined;
  o["error_code"] = d.error_code;
  o["created_at"] = d.created_at;
  o["updated_at"] = d.updated_at;
  return o;
}

// Checks presence, types and number widths only. Attempts of 0, a payload that is no object or
// times out of order get through here and are refused by check_emission_debt, which open_debt_row
// runs next. Members with other names are not looked at.
Result<EmissionDebt> emission_debt_from_json(const Json& v) {
  auto invalid = [] { return fail("EMISSION_DEBT_INVALID"); };
  if (!v.is_object()) return invalid();
  EmissionDebt d;
  const Json* m = json_member(v, "delivery_key");
  if (!m || !m->is_string()) return invalid();
  d.delivery_key = m->get<std::string>();
  if (!(m = json_member(v, "event_name")) || !m->is_string()) return invalid();
  d.event_name = m->get<std::string>();
  if (!(m = json_member(v, "payload"))) return invalid();
  d.payload = *m;
  if (!(m = json_member(v, "attempts")) || !m->is_number_integer()) return invalid();
  auto attempts = read_i64(*m);
  // The range test comes before the narrowing cast; 4294967296 would otherwise become 0.
  if (!attempts || *attempts < 0 || *attempts > std::numeric_limits<std::uint32_t>::max()) return invalid();
  d.attempts = static_cast<std::uint32_t>(*attempts);
  if (!(m = json_member(v, "quarantined")) || !m->is_boolean()) return invalid();
  d.quarantined = m->get<bool>();
  if (!(m = json_member(v, "error_code")) || !m->is_string()) return invalid();
  d.error_code = m->get<std::string>();
  // The two arrays run in parallel: names[i] is read into *times[i], so their order must stay the
  // same.
  std::int64_t* times[] = {&d.next_retry_at, &d.created_at, &d.updated_at};
  const char* names[] = {"next_retry_at", "created_at", "updated_at"};
  for (int i = 0; i < 3; ++i) {
    m = json_member(v, names[i]);
    if (!m) return invalid();
    auto t = read_i64(*m);
    if (!t) return invalid();
    *times[i] = *t;
  }
  return d;
}

// Structural comparison where numbers match by value and not by stored type: 1 equals 1.0, also
// deep inside objects and arrays.
bool json_equal_by_number_value(const Json& a, const Json& b) {
  // Must come before the type test, which would tell an integer from a float and return false.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b is enough; b cannot then hold an extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal_by_number_value(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal_by_number_value(a[i], b[i])) return false;
    return true;
  }
  return json_equal(a, b);
}

// Inserts the debt or replaces the row with the same key. The check runs before sealing, so an
// invalid debt never reaches the table. Runs in the caller's transaction and does not commit.
Result<void> write_emission_debt(Connection& c, const SecretBytes& mk, const EmissionDebt& debt) {
  if (auto ok = check_emission_debt(debt); !ok) return ok;
  auto sealed = encrypt_row_blob(mk.view(), emission_debt_to_json(debt));
  if (!sealed) return std::move(sealed).error();
  auto st = Statement::prepare(c,
                               "INSERT INTO local_state (key, encrypted_value, updated_at, optimistic) "
                               "VALUES (?1, ?2, ?3, 0) ON CONFLICT(key) DO UPDATE SET "
                               "encrypted_value = excluded.encrypted_value, updated_at = excluded.updated_at, "
                               "optimistic = 0");
  if (!st) return fail("EMISSION_DEBT_WRITE_FAILED", st.error().text);
  const std::string key = emission_debt_key(debt.delivery_key);
  Result<void> b = st->bind_text(1, key);
  if (b) b = st->bind_blob(2, *sealed);
  // The same time is also inside the sealed value. The copy in the plain column lets
  // read_emission_debts order rows in SQL without opening them.
  if (b) b = st->bind_int64(3, debt.updated_at);
  if (!b) return fail("EMISSION_DEBT_WRITE_FAILED", b.error().text);
  auto done = st->step();
  if (!done) return fail("EMISSION_DEBT_WRITE_FAILED", done.error().text);
  return {};
}

namespace {

// Opens, reads, checks and correlates one stored row; the failure's code.
Result<EmissionDebt> open_debt_row(const SecretBytes& mk, const Bytes& blob, std::string_view delivery_key) {
  auto value = decrypt_row_blob(mk.view(), blob);
  if (!value) return fail("EMISSION_DEBT_INVALID");
  auto debt = emission_debt_from_json(*value);
  if (!debt) return std::move(debt).error();
  if (auto ok = check_emission_debt(*debt); !ok) return std::move(ok).error();
  // A sealed value can be valid in itself and still sit under another debt's key. Comparing with
  // the key of the row catches that.
  if (debt->delivery_key != delivery_key) return fail("EMISSION_DEBT_CORRELATION_MISMATCH");
  return debt;
}

}  // namespace

// Three outcomes: an error, an empty optional when there is no such row, or the debt. Unlike the
// bulk read, a row that cannot be opened is an error here.
Result<std::optional<EmissionDebt>> load_emission_debt(Connection& c, const SecretBytes& mk,
                                                       std::string_view delivery_key) {
  if (!is_hex_digest(delivery_key)) return fail("EMISSION_DEBT_KEY_INVALID");
  auto st = Statement::prepare(c, "SELECT encrypted_value FROM local_state WHERE key = ?1");
  if (!st) return fail("EMISSION_DEBT_QUERY_FAILED", st.error().text);
  if (auto b = st->bind_text(1, emission_debt_key(delivery_key)); !b)
    return fail("EMISSION_DEBT_QUERY_FAILED", b.error().text);
  auto row = st->step();
  if (!row) return fail("EMISSION_DEBT_QUERY_FAILED", row.error().text);
  if (!*row) return std::optional<EmissionDebt>();
  auto debt = open_debt_row(mk, st->column_blob(0), delivery_key);
  if (!debt) return std::move(debt).error();
  return std::optional<EmissionDebt>(std::move(*debt));
}

// Reads the rows under the debt prefix. Rows that fail to open or check go to damaged with their
// code, while a failing query ends the whole read. Nothing is deleted here; that is left to
// callers.
Result<LoadedDebts> read_emission_debts(Connection& c, const SecretBytes& mk) {
  // instr(...) = 1 matches the prefix literally, whereas LIKE would treat % and _ in it as
  // wildcards.
  auto st = Statement::prepare(c,
                               "SELECT key, encrypted_value FROM local_state WHERE instr(key, ?1) = 1 "
                               "ORDER BY updated_at ASC, key ASC");
  if (!st) return fail("EMISSION_DEBT_QUERY_FAILED", st.error().text);
  if (auto b = st->bind_text(1, kEmissionDebtPrefix); !b) return fail("EMISSION_DEBT_QUERY_FAILED", b.error().text);
  LoadedDebts out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail("EMISSION_DEBT_ROW_FAILED", row.error().text);
    if (!*row) break;
    std::string key = st->column_text(0);
    if (key.rfind(kEmissionDebtPrefix, 0) != 0) {
      out.damaged.push_back({std::move(key), "EMISSION_DEBT_KEY_INVALID"});
      continue;
    }
    // Copied out before key may be moved into the damaged list below.
    std::string delivery_key = key.substr(kEmissionDebtPrefix.size());
    auto debt = open_debt_row(mk, st->column_blob(1), delivery_key);
    if (!debt) {
      out.damaged.push_back({std::move(key), std::string(debt.error().code())});
      continue;
    }
    // A valid debt for another event is neither returned nor reported as damaged, so callers will
    // not delete it.
    if (debt->event_name != kStreamFrameEvent) continue;
    out.debts.push_back(std::move(*debt));
  }
  // Earliest retry first, then earliest created. The sort is stable, so remaining ties keep the
  // query's order: updated_at, then key. The damaged list is not sorted and stays in query order.
  std::stable_sort(out.debts.begin(), out.debts.end(), [](const EmissionDebt& a, const EmissionDebt& b) {
    if (a.next_retry_at != b.next_retry_at) return a.next_retry_at < b.next_retry_at;
    return a.created_at < b.created_at;
  });
  return out;
}

namespace {

// Counts rows by key alone, without opening them, so damaged rows and those of other events use up
// capacity too.
Result<std::int64_t> count_debts(Connection& c) {
  auto st = Statement::prepare(c, "SELECT count(*) FROM local_state WHERE instr(key, ?1) = 1");
  if (!st) return fail("EMISSION_DEBT_COUNT_FAILED", st.error().text);
  if (auto b = st->bind_text(1, kEmissionDebtPrefix); !b) return fail("EMISSION_DEBT_COUNT_FAILED", b.error().text);
  auto row = st->step();
  if (!row) return fail("EMISSION_DEBT_COUNT_FAILED", row.error().text);
  if (!*row) return fail("EMISSION_DEBT_COUNT_FAILED", "no row");
  return st->column_int64(0);
}

Result<void> delete_row(Connection& c, const std::string& key) {
  auto n = store::delete_local_state(c, key);
  if (!n) return fail("EMISSION_DEBT_WRITE_FAILED", n.error().text);
  return {};
}

// Room for one new debt at the cap: a damaged row first, else the oldest
// quarantined debt. False when every stored debt is live.
Result<bool> make_room(Connection& c, const SecretBytes& mk) {
  auto all = read_emission_debts(c, mk);
  if (!all) return std::move(all).error();
  // The front entry is the damaged row with the lowest updated_at column, as the query returned
  // it. One deletion is enough, because the caller adds a single row.
  if (!all->damaged.empty()) {
    stream_log("emission debt dropped at capacity", all->damaged.front().code);
    if (auto d = delete_row(c, all->damaged.front().key); !d) return std::move(d).error();
    return true;
  }
  const EmissionDebt* oldest = nullptr;
  for (const auto& d : all->debts) {
    if (!d.quarantined) continue;
    // Equal times are settled by the smaller delivery key, so the choice does not depend on the
    // order of the list.
    if (!oldest || d.updated_at < oldest->updated_at ||
        (d.updated_at == oldest->updated_at && d.delivery_key < oldest->delivery_key))
      oldest = &d;
  }
  if (!oldest) return false;
  stream_log("quarantined emission debt dropped at capacity", oldest->error_code);
  if (auto d = delete_row(c, emission_debt_key(oldest->delivery_key)); !d) return std::move(d).error();
  return true;
}

}  // namespace

// Records one failure of a frame: a new debt at attempt 1, or the stored one advanced. Looking up,
// making room and writing share one transaction, so a row dropped for room is not committed away
// unless its replacement is written as well.
Result<RecordedDebt> record_emission_debt_at(const store::EncryptedStore& store, const Json& payload,
                                             std::string_view code, const Clock& clock) {
  // Derived before the store is opened, so a payload that cannot be encoded or is too large fails
  // without a transaction.
  auto key = derive_emission_key(kStreamFrameEvent, payload);
  if (!key) return std::move(key).error();
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<RecordedDebt> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("EMISSION_DEBT_TRANSACTION_FAILED", tx.error().text);
    const std::int64_t now = clock.now_ms();
    auto existing = load_emission_debt(c, mk, *key);
    if (!existing) return std::move(existing).error();
    EmissionDebt debt;
    RecordedDebt out;
    if (!*existing) {
      auto count = count_debts(c);
      if (!count) return std::move(count).error();
      // The cap is looked at for new keys only; a known debt can still be advanced when the table
      // is full.
      if (*count >= static_cast<std::int64_t>(kEmissionDebtCapacity)) {
        auto room = make_room(c, mk);
        if (!room) return std::move(room).error();
        if (!*room) {
          // A full table of live debts is a normal result, not an error: debt stays empty and the
          // flag is set. make_room has deleted nothing in this case.
          out.capacity_exceeded = true;
          auto commit = tx->commit();
          if (!commit) return fail("EMISSION_DEBT_COMMIT_FAILED", commit.error().text);
          return out;
        }
      }
      auto fresh = new_emission_debt(payload, code, now);
      if (!fresh) return std::move(fresh).error();
      debt = std::move(*fresh);
    } else {
      debt = std::move(**existing);
      // Compares the full payload and not just the key before the stored debt is treated as the
      // same frame.
      if (debt.event_name != kStreamFrameEvent || !json_equal(debt.payload, payload))
        return fail("EMISSION_DEBT_CORRELATION_MISMATCH");
      // A quarantined debt is written back as it was and returned, so the caller can see that the
      // frame is quarantined.
      if (!debt.quarantined) {
        auto next = advance_emission_debt(std::move(debt), code, now);
        if (!next) return std::move(next).error();
        debt = std::move(*next);
      }
    }
    if (auto w = write_emission_debt(c, mk, debt); !w) return std::move(w).error();
    auto commit = tx->commit();
    if (!commit) return fail("EMISSION_DEBT_COMMIT_FAILED", commit.error().text);
    out.debt = std::move(debt);
    return out;
  });
}

// For callers that need a debt or an error: the empty result at capacity becomes
// EMISSION_DEBT_CAPACITY_EXCEEDED.
Result<EmissionDebt> record_emission_debt(const store::EncryptedStore& store, const Json& payload,
                                          std::string_view code, const Clock& clock) {
  auto r = record_emission_debt_at(store, payload, code, clock);
  if (!r) return std::move(r).error();
  if (!r->debt) return fail("EMISSION_DEBT_CAPACITY_EXCEEDED");
  return std::move(*r->debt);
}

namespace {

// Advances one stored debt inside the caller's transaction.
Result<EmissionDebt> advance_stored_debt(Connection& c, const SecretBytes& mk, std::string_view delivery_key,
                                         std::string_view code, std::int64_t now) {
  if (!is_hex_digest(delivery_key)) return fail("EMISSION_DEBT_KEY_INVALID");
  auto existing = load_emission_debt(c, mk, delivery_key);
  if (!existing) return std::move(existing).error();
  if (!*existing) return fail("EMISSION_DEBT_TARGET_MISSING");
  EmissionDebt debt = std::move(**existing);
  // Returned as success without a write; callers tell it from a rescheduled debt by the
  // quarantined flag.
  if (debt.quarantined) return debt;
  auto next = advance_emission_debt(std::move(debt), code, now);
  if (!next) return std::move(next).error();
  if (auto w = write_emission_debt(c, mk, *next); !w) return std::move(w).error();
  return next;
}

}  // namespace

Result<EmissionDebt> reschedule_emission_debt(const store::EncryptedStore& store, std::string_view delivery_key,
                                              std::string_view code, const Clock& clock) {
  if (!is_hex_digest(delivery_key)) return fail("EMISSION_DEBT_KEY_INVALID");
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<EmissionDebt> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("EMISSION_DEBT_TRANSACTION_FAILED", tx.error().text);
    auto debt = advance_stored_debt(c, mk, delivery_key, code, clock.now_ms());
    if (!debt) return debt;
    auto commit = tx->commit();
    if (!commit) return fail("EMISSION_DEBT_COMMIT_FAILED", commit.error().text);
    return debt;
  });
}

// Applies the outcome of a pass in one transaction: damaged rows out, failed debts advanced. The
// result holds one debt per update, in the same order. An update that fails returns before the
// commit, which also covers the deletions.
Result<std::vector<EmissionDebt>> apply_replay_writes(const store::EncryptedStore& store,
                                                      const std::vector<DamagedDebtRow>& damaged,
                                                      const std::vector<DebtUpdate>& updates, const Clock& clock) {
  if (damaged.empty() && updates.empty()) return std::vector<EmissionDebt>();
  for (const auto& u : updates)
    if (!is_hex_digest(u.delivery_key)) return fail("EMISSION_DEBT_KEY_INVALID");
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk)
                                               -> Result<std::vector<EmissionDebt>> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("EMISSION_DEBT_TRANSACTION_FAILED", tx.error().text);
    if (!damaged.empty()) {
      // A row that cannot be deleted must not cost the pass its reschedules.
      if (auto sp = c.exec("SAVEPOINT damaged_debts"); !sp) return fail("EMISSION_DEBT_WRITE_FAILED", sp.error().text);
      Result<void> dropped;
      for (const auto& r : damaged) {
        dropped = delete_row(c, r.key);
        // Stops at the first failure, and the rollback below then undoes the earlier deletions. If
        // the second of three rows fails, the first one is restored and all three are left for
        // another pass.
        if (!dropped) break;
      }
      if (!dropped) {
        stream_log("damaged emission debts not deleted", dropped.error().code());
        if (auto rb = c.exec("ROLLBACK TO damaged_debts"); !rb) return fail("EMISSION_DEBT_WRITE_FAILED", rb.error().text);
      } else {
        for (const auto& r : damaged) stream_log("damaged emission debt deleted", r.code);
      }
      // Needed on both paths: in SQLite, ROLLBACK TO undoes the changes but leaves the savepoint
      // open.
      if (auto rel = c.exec("RELEASE damaged_debts"); !rel) return fail("EMISSION_DEBT_WRITE_FAILED", rel.error().text);
    }
    std::vector<EmissionDebt> out;
    out.reserve(updates.size());
    for (const auto& u : updates) {
      // Each update loads its row anew, so a key listed twice is advanced twice, the second time
      // from the values just written.
      auto debt = advance_stored_debt(c, mk, u.delivery_key, u.code, clock.now_ms());
      if (!debt) return std::move(debt).error();
      out.push_back(std::move(*debt));
    }
    auto commit = tx->commit();
    if (!commit) return fail("EMISSION_DEBT_COMMIT_FAILED", commit.error().text);
    return out;
  });
}

// Reads debts and damaged rows together and logs the damaged ones, but leaves them stored. A
// caller that wants them gone passes the list to delete_damaged_debts or apply_replay_writes.
Result<LoadedDebts> load_emission_debts_report(const store::EncryptedStore& store) {
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes& mk) -> Result<LoadedDebts> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("EMISSION_DEBT_TRANSACTION_FAILED", tx.error().text);
    auto all = read_emission_debts(c, mk);
    if (!all) return std::move(all).error();
    auto commit = tx->commit();
    if (!commit) return fail("EMISSION_DEBT_COMMIT_FAILED", commit.error().text);
    for (const auto& d : all->damaged) stream_log("damaged emission debt skipped", d.code);
    return std::move(*all);
  });
}

Result<std::vector<EmissionDebt>> load_emission_debts(const store::EncryptedStore& store) {
  auto r = load_emission_debts_report(store);
  if (!r) return std::move(r).error();
  return std::move(r->debts);
}

// Stricter than apply_replay_writes: there is no savepoint, so the first row that cannot be
// deleted ends the operation before its commit. An empty list returns without opening the store.
Result<void> delete_damaged_debts(const store::EncryptedStore& store, const std::vector<DamagedDebtRow>& rows) {
  if (rows.empty()) return {};
  return store::run_store_operation(store, [&](Connection& c, const SecretBytes&) -> Result<void> {
    auto tx = Transaction::begin(c);
    if (!tx) return fail("EMISSION_DEBT_TRANSACTION_FAILED", tx.error().text);
    for (const auto& r : rows) {
      if (auto d = delete_row(c, r.key); !d) return d;
      stream_log("damaged emission debt deleted", r.code);
    }
    auto commit = tx->commit();
    if (!commit) return fail("EMISSION_DEBT_COMMIT_FAILED", commit.error().text);
    return {};
  });
}

}  // namespace quorvel::stream
