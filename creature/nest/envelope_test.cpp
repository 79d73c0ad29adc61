/*
 * Tests the envelope codec: a table of texts that decode must take or refuse, the exact size
 * limits in both directions, and the exact bytes the encoders write. Several cases compare whole
 * strings, so a change in member order, spacing or number spelling fails them even when the JSON
 * still means the same. Refusals are checked for the one shared error text in the decode table and
 * for an overlong id.
 */
#include "creature/nest/envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::nest {
namespace {

// The text is a std::string because some rows are joined from parts; what is printed when a row
// fails, as rows have no other name.
struct DecodeCase {
  const char* what;
  std::string text;
  bool ok;
};

TEST(NestEnvelope, DecodeTable) {
  // The two lengths on either side of kEnvelopeIdMax: the first must pass and the second must not.
  const std::string id64(64, 'a'), id65(65, 'a');
  // Rows come in pairs that differ in one point, so a failure shows which rule moved. An empty
  // "member" and a false "ji" pass while a null "ji" does not, which fixes the meaning of a
  // required field: present and not null, whatever its value.
  const DecodeCase cases[] = {
      {"bye with empty body", R"({"v":1,"kind":"bye","body":{}})", true},
      {"bye with null body", R"({"v":1,"kind":"bye","body":null})", false},
      {"bye without body", R"({"v":1,"kind":"bye"})", false},
      {"body not an object", R"({"v":1,"kind":"bye","body":[]})", false},
      {"ping with null seq", R"({"v":1,"kind":"ping","body":{"seq":null}})", false},
      {"ping with extra field", R"({"v":1,"kind":"ping","body":{"seq":7,"x":true}})", true},
      {"ping without seq", R"({"v":1,"kind":"ping","body":{}})", false},
      {"id of 64 bytes", R"({"v":1,"kind":"bye","id":")" + id64 + R"(","body":{}})", true},
      {"id of 65 bytes", R"({"v":1,"kind":"bye","id":")" + id65 + R"(","body":{}})", false},
      {"v is 2", R"({"v":2,"kind":"bye","body":{}})", false},
      {"v is 1.0", R"({"v":1.0,"kind":"bye","body":{}})", false},
      {"v is text", R"({"v":"1","kind":"bye","body":{}})", false},
      {"v missing", R"({"kind":"bye","body":{}})", false},
      {"unknown kind", R"({"v":1,"kind":"hug","body":{}})", false},
      {"kind not text", R"({"v":1,"kind":3,"body":{}})", false},
      {"two objects", R"({"v":1,"kind":"bye","body":{}}{"v":1,"kind":"bye","body":{}})", false},
      {"trailing white space", "{\"v\":1,\"kind\":\"bye\",\"body\":{}} \n", true},
      {"not an object", R"([1])", false},
      {"repeated member", R"({"v":1,"kind":"bye","kind":"ping","body":{}})", false},
      {"repeated member in body", R"({"v":1,"kind":"ping","body":{"seq":1,"seq":2}})", false},
      {"unknown top-level keys ignored", R"({"v":1,"kind":"bye","body":{},"z":0})", true},
      {"empty input", "", false},
      {"hello with all fields",
       R"({"v":1,"kind":"hello","body":{"device_static":"a","commit":"b","kem_key":"c","name":"n"}})",
       true},
      {"hello without name",
       R"({"v":1,"kind":"hello","body":{"device_static":"a","commit":"b","kem_key":"c"}})", false},
      {"welcome with empty member",
       R"({"v":1,"kind":"pair_welcome","body":{"device_id":"d","nest":"n","member":""}})", true},
      {"wu with ji false",
       R"({"v":1,"kind":"wu","body":{"fingerprint":"f","units_sha512":"u","wu":{},"ji":false}})",
       true},
      {"wu with ji null",
       R"({"v":1,"kind":"wu","body":{"fingerprint":"f","units_sha512":"u","wu":{},"ji":null}})",
       false},
      {"invalid UTF-8", "{\"v\":1,\"kind\":\"bye\",\"body\":{\"reason\":\"\xff\"}}", false},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    // The second check is guarded by the result, not by the expected value, so a row that wrongly
    // decodes is reported here without reading an error that does not exist.
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error().text, kNotNestMessage) << c.what;
    }
  }
}

TEST(NestEnvelope, SizeLimits) {
  // A "part" of exactly 4 MiB decodes; one byte more does not.
  const std::string head = R"({"v":1,"kind":"part","body":{"data":")";
  const std::string tail = R"("}})";
  // Head and tail take 37 + 3 = 40 bytes, which leaves 4194264 for the data. The assert checks
  // this sum, as the two decodes around the limit prove nothing if it is off.
  std::string at_limit = head + std::string(kEnvelopeMax - head.size() - tail.size(), 'A') + tail;
  ASSERT_EQ(at_limit.size(), kEnvelopeMax);
  EXPECT_TRUE(decode(at_limit).ok());
  std::string over = head + std::string(kEnvelopeMax + 1 - head.size() - tail.size(), 'A') + tail;
  EXPECT_FALSE(decode(over).ok());

  // Sealed kinds leave room for the tag.
  Json body = {{"data", std::string(kSealedEnvelopeMax, 'A')}};
  // The data alone already fills the sealed limit, so any envelope around it is too large.
  EXPECT_FALSE(encode("part", "", body).ok());
  // Sized with the same 40 bytes of head and tail, which works because encode leaves out an empty
  // id and adds no white space. The result lands exactly on the limit, showing that the limit
  // itself is allowed.
  body["data"] = std::string(kSealedEnvelopeMax - head.size() - tail.size(), 'A');
  auto fits = encode("part", "", body);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), kSealedEnvelopeMax);
}

TEST(NestEnvelope, EncodeWritesWhatDecodeReads) {
  auto welcome = encode("pair_welcome", "",
                        Json{{"device_id", "1a0a0c472d22681f"}, {"nest", "ae088b8c56ac9533"},
                             {"member", ""}});
  ASSERT_TRUE(welcome.ok());
  // Compares the whole text: members stay in the order given, no id is written, and the empty
  // "member" is kept.
  EXPECT_EQ(*welcome,
            R"({"v":1,"kind":"pair_welcome","body":{"device_id":"1a0a0c472d22681f",)"
            R"("nest":"ae088b8c56ac9533","member":""}})");
  auto back = decode(*welcome);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->kind, "pair_welcome");
  EXPECT_EQ(back->body["member"], "");

  auto bye = encode("bye", "", Json::object());
  // "bye" requires no fields, so an empty object is enough, but it must be an object: the array
  // further down is refused.
  ASSERT_TRUE(bye.ok());
  EXPECT_EQ(*bye, R"({"v":1,"kind":"bye","body":{}})");

  // A body that lacks a required field, or holds null in one, is never written.
  EXPECT_FALSE(encode("ping", "", Json::object()).ok());
  EXPECT_FALSE(encode("ping", "", Json{{"seq", nullptr}}).ok());
  EXPECT_FALSE(encode("hug", "", Json::object()).ok());
  EXPECT_FALSE(encode("bye", "", Json::array()).ok());
  // One byte over the id limit. The kind and body are valid here, so the id is what causes the
  // refusal.
  EXPECT_EQ(encode("bye", std::string(65, 'x'), Json::object()).error().text, kNotNestMessage);
}

// A tree of parsed numbers would not remember that 1.50 had a trailing zero or that 100 was
// written 1e2. The test therefore goes through encode_text and body_text, and compares texts, not
// values.
TEST(NestEnvelope, WuBodyTravelsAsWritten) {
  // Number texts and member order survive; only white space goes.
  const std::string pair =
      "{ \"fingerprint\": \"f\", \"units_sha512\": \"u\",\n \"wu\": {\"z\": 1.50, \"a\": 1e2},"
      " \"ji\": [0.10, -0] }";
  auto wire = encode_text("wu", "", pair);
  ASSERT_TRUE(wire.ok()) << wire.error().text;
  EXPECT_EQ(*wire, R"({"v":1,"kind":"wu","body":{"fingerprint":"f","units_sha512":"u",)"
                   R"("wu":{"z":1.50,"a":1e2},"ji":[0.10,-0]}})");
  // Takes the body out of the text just written, so both functions together must give back the
  // input with only its white space gone.
  auto text = body_text(*wire);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"fingerprint":"f","units_sha512":"u","wu":{"z":1.50,"a":1e2},"ji":[0.10,-0]})");

  // Three refusals with different causes: "ji" is missing, "fingerprint" appears twice, and the
  // text is not JSON at all. The second one has all its required fields, so only the repeated
  // member can fail it.
  EXPECT_FALSE(encode_text("wu", "", R"({"fingerprint":"f","units_sha512":"u","wu":{}})").ok());
  EXPECT_FALSE(encode_text("wu", "", R"({"fingerprint":"f","fingerprint":"g","units_sha512":"u","wu":{},"ji":1})").ok());
  EXPECT_FALSE(encode_text("wu", "", "not json").ok());
}

}  // namespace
}  // namespace quorvel::nest
