/*
 * Exercises the JSON form of share events and bookkeeping records, the hex decoder and the opening
 * of encrypted records. The event tests compare written text byte for byte or check only whether a
 * text is accepted. The opening test seals its own events with a fixed key and nonce, then spoils
 * one part at a time to pin down which error code comes out.
 */
#include "runtime/share/share_records.hpp"

#include <gtest/gtest.h>

#include "common/core/encoding.hpp"
#include "common/crypto/crypto.hpp"

namespace quorvel::share {
namespace {

// Written exactly as the writer would produce it, compact and in declaration order, so the round
// trip can compare whole strings. The first item fills every member, and the second has only the
// required ones, to show that absent members stay absent.
constexpr std::string_view kFull =
    R"({"id":"s-1","source":"android_share_sheet","action":"send_multiple","received_at":1700000000000,)"
    R"("source_package":"com.example","mime_type":"text/plain","text":"hi \"there\"\n",)"
    R"("items":[{"kind":"link","mime_type":"text/uri-list","display_name":"n\u0001é","size_bytes":12,)"
    R"("text":"t","links":["https://a","https://b"],"uri_handle":"h","storage":"inline"},)"
    R"({"kind":"file","storage":"private_spool"}]})";

TEST(ShareEventRecord, WritesBackWhatItReadsInDeclarationOrder) {
  auto e = read_share_event(kFull);
  ASSERT_TRUE(e) << e.error().text;
  auto text = write_share_event(*e);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kFull);
  ASSERT_EQ(e->items.size(), 2u);
  EXPECT_EQ(e->items[0].links->at(1), "https://b");
  // The escape becomes the single byte 0x01, and the accented letter is two UTF-8 bytes, so this
  // checks the decoded text and not its JSON spelling.
  EXPECT_EQ(*e->items[0].display_name, "n\x01\xc3\xa9");
  // A minimal event has exactly the required members.
  QuorvelShareEvent min{.id = "m", .received_at = 5, .items = {QuorvelShareItem{}}};
  // The default item supplies kind "text" and storage "inline", and the default source and action
  // appear too, although the test never sets them.
  EXPECT_EQ(*write_share_event(min),
            R"({"id":"m","source":"runtime_simulation","action":"send","received_at":5,)"
            R"("items":[{"kind":"text","storage":"inline"}]})");
}

// The table compares only acceptance, not error codes. It covers number forms, repeated and null
// members, the array form and enum texts.
TEST(ShareEventRecord, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string base_items = R"("items":[{"kind":"text","text":"x","storage":"inline"}])";
  // The middle part lands between action and items, so a case can vary received_at and add or
  // repeat members while the rest stays valid.
  auto ev = [&](std::string middle) {
    return R"({"id":"a","source":"runtime_simulation","action":"send",)" + middle + "," + base_items + "}";
  };
  // Numbers must be plain whole digits: 1e3 is refused although it equals 1000, and
  // 18446744073709551616 is one more than a u64 can hold. The array form needs exactly eight
  // values for an event, so seven and nine both fail.
  const Case cases[] = {
      {"plain", ev(R"("received_at":1)"), true},
      {"unknown member skipped", ev(R"("received_at":1,"extra":{"deep":[1,{"x":null}]})"), true},
      {"zero received_at read", ev(R"("received_at":0)"), true},
      {"fraction", ev(R"("received_at":1.5)"), false},
      {"exponent", ev(R"("received_at":1e3)"), false},
      {"negative", ev(R"("received_at":-1)"), false},
      {"string", ev(R"("received_at":"1")"), false},
      {"repeated member", ev(R"("received_at":1,"received_at":1)"), false},
      {"null optional", ev(R"("received_at":1,"text":null)"), true},
      {"missing items",
       R"({"id":"a","source":"runtime_simulation","action":"send","received_at":1})", false},
      {"empty items", R"({"id":"a","source":"runtime_simulation","action":"send","received_at":1,"items":[]})",
       true},
      {"source other case",
       R"({"id":"a","source":"Runtime_simulation","action":"send","received_at":1,"items":[]})", false},
      {"array form", R"(["a","runtime_simulation","send",1,null,null,null,[["text",null,null,null,"x",null,null,"inline"]]])",
       true},
      {"array form short", R"(["a","runtime_simulation","send",1,null,null,null])", false},
      {"array form long", R"(["a","runtime_simulation","send",1,null,null,null,[],0])", false},
      {"links null", R"({"id":"a","source":"runtime_simulation","action":"send","received_at":1,)"
                     R"("items":[{"kind":"text","links":null,"storage":"inline"}]})", true},
      {"links not strings", R"({"id":"a","source":"runtime_simulation","action":"send","received_at":1,)"
                            R"("items":[{"kind":"text","links":[1],"storage":"inline"}]})", false},
      {"unknown storage", R"({"id":"a","source":"runtime_simulation","action":"send","received_at":1,)"
                          R"("items":[{"kind":"text","storage":"cloud"}]})", false},
      {"size_bytes past u64", R"({"id":"a","source":"runtime_simulation","action":"send","received_at":1,)"
                              R"("items":[{"kind":"text","size_bytes":18446744073709551616,"storage":"inline"}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_share_event(c.text).ok(), c.ok) << c.name;

  // A null list is accepted as absent, and writing the event again leaves the member out instead
  // of repeating the null.
  auto with_null_links = read_share_event(R"({"id":"a","source":"runtime_simulation","action":"send",)"
                                          R"("received_at":1,"items":[{"kind":"text","links":null,"storage":"inline"}]})");
  ASSERT_TRUE(with_null_links);
  EXPECT_FALSE(with_null_links->items[0].links);
  EXPECT_EQ(write_share_event(*with_null_links)->find("links"), std::string::npos);
}

TEST(ShareStoreRecords, BookkeepingRecordsAreStrict) {
  // One list may mix both forms: the first ack is an object and the second is an array of two
  // values.
  auto acks = read_completed_share_acks(*parse_json(R"([{"share_id":"a","completed_at":3},["b",4]])",
                                                    {.duplicates = DuplicateMembers::keep}));
  ASSERT_TRUE(acks);
  EXPECT_EQ(acks->at(1), (CompletedShareAck{"b", 4}));
  // Only the quarantined flag is missing here. It is required, so its absence is not read as
  // false.
  auto debt_without_flag = read_share_emission_debts(*parse_json(
      R"([{"share_id":"a","error_code":"SHARE_X","attempts":1,"first_failed_at":1,"last_attempt_at":1,"next_retry_at":1}])"));
  EXPECT_FALSE(debt_without_flag);
  // The attempts value is 2 to the power 32, one past the largest u32, and must be refused instead
  // of wrapping to 0.
  auto attempts_wide = read_share_emission_debts(*parse_json(
      R"([{"share_id":"a","error_code":"SHARE_X","attempts":4294967296,"first_failed_at":1,"last_attempt_at":1,"next_retry_at":1,"quarantined":false}])"));
  EXPECT_FALSE(attempts_wide);
  const std::string q = R"([{"event":{"id":"a","source":"runtime_simulation","action":"send","received_at":1,"items":[]},)"
                        R"("state":"STATE","error_code":"SHARE_LEGACY_X","retryable":false,"first_quarantined_at":1,)"
                        R"("last_attempt_at":1,"attempts":1}])";
  // The search is case-sensitive, so it finds the placeholder value and not the lower-case member
  // name. Only the two exact state names may pass; a capital letter is enough to fail.
  for (std::string state : {"pending", "cleanup_pending", "Pending", "quarantined"}) {
    std::string text = q;
    text.replace(text.find("STATE"), 5, state);
    EXPECT_EQ(read_quarantined_share_events(*parse_json(text)).ok(), state == "pending" || state == "cleanup_pending")
        << state;
  }
}

TEST(ShareHex, DecodesTrimmedEitherCase) {
  struct Case {
    std::string in;
    std::optional<Bytes> out;
  };
  // "0 a" fails because white space is trimmed only at the ends and leaves three characters. The
  // accented letter has an even length of two bytes, so it reaches the digit check and fails
  // there.
  const Case cases[] = {
      {"", Bytes{}},
      {"0aFf", Bytes{0x0a, 0xff}},
      {" \n0A0b\t ", Bytes{0x0a, 0x0b}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"0 a", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_share_hex(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text, "SHARE_STORE_HEX_INVALID");
    }
  }
}

// Builds records around a real seal. A given nonce_hex changes only the nonce written into the
// record, while sealing still uses the fixed one. The extra text goes in after the last member,
// for adding unknown members.
struct Sealed {
  Bytes key = Bytes(32, 0x11);
  Bytes nonce = Bytes(12, 0x22);
  std::string record(std::string_view event_text, std::string_view id, int version = 1,
                     std::optional<std::string> nonce_hex = std::nullopt, std::string extra = "") const {
    auto ct = crypto::aes256gcm_seal(key, nonce, {}, as_bytes(event_text));
    return R"({"version":)" + std::to_string(version) + R"(,"id":")" + std::string(id) + R"(","nonce_hex":")" +
           nonce_hex.value_or(hex_encode(nonce)) + R"(","ciphertext_hex":")" + hex_encode(*ct) + "\"" + extra + "}";
  }
};

TEST(ShareRecordOpen, OpensAndRefusesInOrder) {
  Sealed s;
  const std::string ev = R"({"id":"e1","source":"runtime_simulation","action":"send","received_at":7,"items":[]})";
  // The additional created_at member must be skipped without spoiling the record.
  auto ok = open_share_record(s.key, s.record(ev, "e1", 1, std::nullopt, R"(,"created_at":99)"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->received_at, 7u);

  struct Case {
    const char* name;
    std::string text;
    std::string code;
  };
  // A fully valid record, reused below for trailing text, for a wrong key and for the upper-case
  // check.
  auto upper = s.record(ev, "e1");
  // The first case has both a wrong version and bad digits, and the version must win. Then 22 and
  // 26 digits decode to 11 and 13 bytes and fail on nonce size, while 23 fails as hex. Empty
  // ciphertext is valid hex for zero bytes, too short to hold a GCM tag, so it fails at
  // decryption.
  const Case cases[] = {
      {"version 2 before hex", s.record(ev, "e1", 2, "zz"), "SHARE_STORE_VERSION_UNSUPPORTED"},
      {"22 digits", s.record(ev, "e1", 1, std::string(22, 'a')), "SHARE_STORE_NONCE_INVALID"},
      {"26 digits", s.record(ev, "e1", 1, std::string(26, 'a')), "SHARE_STORE_NONCE_INVALID"},
      {"23 digits", s.record(ev, "e1", 1, std::string(23, 'a')), "SHARE_STORE_HEX_INVALID"},
      {"id mismatch", s.record(ev, "e2"), "SHARE_STORE_RECORD_ID_MISMATCH"},
      {"not a record", "[1]", "SHARE_STORE_RECORD_INVALID"},
      {"trailing text", upper + "x", "SHARE_STORE_RECORD_INVALID"},
      {"empty ciphertext", R"({"version":1,"id":"e1","nonce_hex":"000000000000000000000000","ciphertext_hex":""})",
       "SHARE_STORE_DECRYPT_FAILED"},
      {"not an event", s.record(R"({"id":"e1"})", "e1"), "SHARE_STORE_EVENT_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = open_share_record(s.key, c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().text;
  }
  // The record itself is intact here, so the failure comes from the authentication tag under
  // another key.
  Bytes other(32, 0x12);
  EXPECT_EQ(open_share_record(other, upper).error().code(), "SHARE_STORE_DECRYPT_FAILED");
  // Hex in upper case with blanks around it opens the same.
  std::string text = upper;
  // Skips the 14 characters of the member name and the 3 characters of quote, colon and quote,
  // which lands on the first hex digit.
  auto pos = text.find("ciphertext_hex\":\"") + 17;
  auto end = text.find('"', pos);
  std::string hex = text.substr(pos, end - pos);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The doubled backslash puts a JSON newline escape into the text, since a raw newline is not
  // allowed inside a JSON string. The parser turns it into a newline and the hex decoder trims it.
  text.replace(pos, end - pos, " " + hex + "\\n");
  EXPECT_TRUE(open_share_record(s.key, text)) << text;
}

}  // namespace
}  // namespace quorvel::share
