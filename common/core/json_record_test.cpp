// Record decoding against field tables: presence, repeats, unknown members,
// positional form and integer widths.
#include "common/core/json_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// After the name come kind, required and null_is_value, the last two false when left out.
constexpr FieldSpec kMetaFields[] = {
    {"seq", FieldKind::u64, true},
    {"kind", FieldKind::string, true},
};
constexpr RecordSpec kMeta{.fields = kMetaFields, .refuse_unknown = true};

// reply_to alone keeps null as a value, and payload alone takes any kind. The tests lean on these
// two for the null and repeat rules.
constexpr FieldSpec kFrameFields[] = {
    {"id", FieldKind::i64, true},
    {"meta", FieldKind::object, true},
    {"note", FieldKind::string},
    {"flag", FieldKind::boolean},
    {"payload", FieldKind::any},
    {"reply_to", FieldKind::string, false, true},
    {"score", FieldKind::number},
};
constexpr RecordSpec kFrame{.fields = kFrameFields};
// The same table as kFrame, so the two differ only in how they treat unknown members.
constexpr RecordSpec kFrameClosed{.fields = kFrameFields, .refuse_unknown = true};

// The order matters here: an array gives a, b, c by position, and must have 2 or 3 items.
constexpr FieldSpec kPairFields[] = {
    {"a", FieldKind::u8, true},
    {"b", FieldKind::string, true},
    {"c", FieldKind::boolean},
};
constexpr RecordSpec kPair{.fields = kPairFields, .allow_positional = true};

// Comparing as text makes member order and the difference between 1 and 1.0 count.
std::string ordered(const Json& v) { return write_ordered_json(v).value(); }

TEST(Record, ReadsFieldsInAnyOrder) {
  // The members are out of table order, and "extra" is unknown, which kFrame skips.
  auto r = read_record(
      R"({"payload":{"x":[1,{"y":2}]},"note":"hi","meta":{"kind":"k","seq":7},"id":-3,"extra":[1],"score":2.5})", kFrame);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->get<std::int64_t>("id"), -3);
  // get checks the value, not the field's width: -3 fits an int although the field is i64.
  EXPECT_EQ(r->get<int>("id"), -3);
  EXPECT_EQ(r->get<std::string>("note"), "hi");
  // The view points into the record's tree, so it holds only while that tree lives.
  EXPECT_EQ(r->get<std::string_view>("note"), "hi");
  EXPECT_EQ(r->get<double>("score"), 2.5);
  EXPECT_FALSE(r->has("flag"));
  EXPECT_EQ(r->find<bool>("flag"), std::nullopt);
  EXPECT_EQ(r->get_or("flag", true), true);
  EXPECT_EQ(r->find<std::string>("note"), "hi");
  EXPECT_EQ(ordered(r->value("payload")), R"({"x":[1,{"y":2}]})");
  // An absent field reads as null through value(); only has() tells it from a null that was given.
  EXPECT_TRUE(r->value("reply_to").is_null());

  auto meta = r->nested("meta", kMeta);
  ASSERT_TRUE(meta) << meta.error().text;
  EXPECT_EQ(meta->get<std::uint64_t>("seq"), 7u);
  EXPECT_EQ(meta->get<std::string>("kind"), "k");
}

TEST(Record, NullMeansAbsentUnlessItIsAValue) {
  // An empty meta passes because decoding the outer record checks only that it is an object. Its
  // own required fields matter once nested() is called.
  auto r = read_record(R"({"id":1,"meta":{},"note":null,"reply_to":null})", kFrame);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->has("note"));
  EXPECT_TRUE(r->has("reply_to"));
  EXPECT_TRUE(r->is_null("reply_to"));
  // find gives nullopt for a kept null too, though has() is true.
  EXPECT_EQ(r->find<std::string>("reply_to"), std::nullopt);

  auto given = read_record(R"({"id":1,"meta":{},"reply_to":"m1"})", kFrame);
  ASSERT_TRUE(given);
  EXPECT_FALSE(given->is_null("reply_to"));
  EXPECT_EQ(given->get<std::string>("reply_to"), "m1");

  // A null in a required field counts as missing, not as a wrong type.
  EXPECT_EQ(read_record(R"({"id":null,"meta":{}})", kFrame).error().text, "RECORD_FIELD_MISSING: id");
}

TEST(Record, RepeatsFailOnDeclaredFieldsAndCollapseInsideFreeValues) {
  // Repeats appear in three places: in meta, which is kept for nested decoding; in payload, at two
  // depths; and in the unknown x, which is skipped without complaint.
  auto r = read_record(
      R"({"id":1,"meta":{"seq":1,"kind":"a","seq":2},"payload":{"k":1,"k":{"z":1,"z":2}},"x":1,"x":2})", kFrame);
  ASSERT_TRUE(r) << r.error().text;
  // The last k replaces the 1 with an object, and within that object the last z wins.
  EXPECT_EQ(ordered(r->value("payload")), R"({"k":{"z":2}})");
  // The raw object still counts both k entries.
  EXPECT_EQ(r->raw("payload").size(), 2u);
  // The nested record still sees its repeat.
  EXPECT_EQ(r->nested("meta", kMeta).error().text, "RECORD_FIELD_REPEATED: seq");
  // The record read here borrows from r's tree, so r must still be alive.
  EXPECT_EQ(read_record_tree(r->raw("meta"), kMeta).error().text, "RECORD_FIELD_REPEATED: seq");
}

TEST(Record, Refusals) {
  struct Case {
    const char* text;
    const RecordSpec* spec;
    const char* error;
  };
  // The name with an escaped line feed shows up in the error with a question mark in its place. In
  // the final case the closing brace is gone: the text is 24 bytes long, and the reader fails at
  // its end before the repeated id is ever looked at.
  const Case cases[] = {
      {R"({"id":1,"meta":{},"id":1})", &kFrame, "RECORD_FIELD_REPEATED: id"},
      {R"({"id":1,"meta":{},"note":null,"note":"x"})", &kFrame, "RECORD_FIELD_REPEATED: note"},
      {R"({"meta":{}})", &kFrame, "RECORD_FIELD_MISSING: id"},
      {R"({"id":1,"meta":{},"zz\nq":1})", &kFrameClosed, "RECORD_FIELD_UNKNOWN: zz?q"},
      {R"({"id":"1","meta":{}})", &kFrame, "RECORD_FIELD_TYPE: id"},
      {R"({"id":1,"meta":[]})", &kFrame, "RECORD_FIELD_TYPE: meta"},
      {R"({"id":1,"meta":{},"flag":0})", &kFrame, "RECORD_FIELD_TYPE: flag"},
      {R"({"id":1,"meta":{},"score":"2"})", &kFrame, "RECORD_FIELD_TYPE: score"},
      {R"({"id":1,"meta":{},"reply_to":5})", &kFrame, "RECORD_FIELD_TYPE: reply_to"},
      {R"([1,{}])", &kFrame, "RECORD_SHAPE: not an object"},
      {R"("id")", &kFrame, "RECORD_SHAPE: not an object"},
      {R"(7)", &kPair, "RECORD_SHAPE: not an object or array"},
      {R"([1])", &kPair, "RECORD_SHAPE: 1 items, at least 2"},
      {R"([1,"b",true,4])", &kPair, "RECORD_SHAPE: 4 items, at most 3"},
      {R"([1,2])", &kPair, "RECORD_FIELD_TYPE: b"},
      {R"([null,"b"])", &kPair, "RECORD_FIELD_MISSING: a"},
      {R"({"id":1,"meta":{},"id":1)", &kFrame, "JSON_INVALID: unexpected end of text at offset 24"},
  };
  // The whole error text is compared, so codes, field names and item counts are all pinned.
  for (const auto& c : cases) {
    auto r = read_record(c.text, *c.spec);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text, c.error) << c.text;
  }
}

TEST(Record, PositionalForm) {
  auto full = read_record(R"([255,"b",true])", kPair);
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->get<std::uint8_t>("a"), 255);
  EXPECT_EQ(full->get<std::string>("b"), "b");
  EXPECT_TRUE(full->get<bool>("c"));

  // Two items reach the last required field, so c may be left off. The empty string is a present
  // value, unlike null.
  auto prefix = read_record(R"([0,""])", kPair);
  ASSERT_TRUE(prefix);
  EXPECT_FALSE(prefix->has("c"));

  // allow_positional adds the array form; objects in any order are still accepted.
  auto object = read_record(R"({"b":"x","a":1})", kPair);
  ASSERT_TRUE(object);
  EXPECT_EQ(object->get<unsigned>("a"), 1u);
}

TEST(Record, IntegerWidths) {
  struct Case {
    FieldKind kind;
    const char* value;
    bool ok;
  };
  // Most kinds are tried at the edge of their range and one step past it. "-0" is an integer and
  // fits u32, while "-0.0", "5.0" and "1e3" are floats and fail integer kinds even though their
  // values are whole.
  const Case cases[] = {
      {FieldKind::u8, "0", true},
      {FieldKind::u8, "255", true},
      {FieldKind::u8, "256", false},
      {FieldKind::u8, "-1", false},
      {FieldKind::i8, "-128", true},
      {FieldKind::i8, "127", true},
      {FieldKind::i8, "128", false},
      {FieldKind::i8, "-129", false},
      {FieldKind::u16, "65535", true},
      {FieldKind::u16, "65536", false},
      {FieldKind::i16, "-32768", true},
      {FieldKind::i16, "32768", false},
      {FieldKind::u32, "4294967295", true},
      {FieldKind::u32, "4294967296", false},
      {FieldKind::u32, "-0", true},
      {FieldKind::i32, "-2147483648", true},
      {FieldKind::i32, "2147483648", false},
      {FieldKind::i64, "9223372036854775807", true},
      {FieldKind::i64, "-9223372036854775808", true},
      {FieldKind::i64, "9223372036854775808", false},
      {FieldKind::u64, "18446744073709551615", true},
      {FieldKind::u64, "-1", false},
      {FieldKind::u64, "5.0", false},
      {FieldKind::u64, "1e3", false},
      {FieldKind::i64, "-0.0", false},
      {FieldKind::u8, "true", false},
      {FieldKind::number, "5", true},
      {FieldKind::number, "-5.5e-3", true},
      {FieldKind::number, "\"5\"", false},
      {FieldKind::any, "[null]", true},
  };
  for (const auto& c : cases) {
    // The spec only spans this array, so both live in the loop body along with the record that
    // uses them.
    const FieldSpec fields[] = {{"v", c.kind, true}};
    const RecordSpec spec{.fields = fields};
    auto r = read_record(std::string(R"({"v":)") + c.value + "}", spec);
    EXPECT_EQ(r.ok(), c.ok) << c.value;
    if (!r) {
      // The field is required and given, so its type is the one thing that can fail.
      EXPECT_EQ(r.error().text, "RECORD_FIELD_TYPE: v") << c.value;
    }
  }
  const FieldSpec wide[] = {{"v", FieldKind::u64, true}};
  // The record copies the temporary RecordSpec, but the table wide has to stay in scope.
  auto big = read_record(R"({"v":18446744073709551615})", RecordSpec{.fields = wide});
  ASSERT_TRUE(big);
  // This value exceeds the i64 range, so it comes out right only through the unsigned path.
  EXPECT_EQ(big->get<std::uint64_t>("v"), 18446744073709551615u);
}

// A tree built in code decodes too; the record points into it.
TEST(Record, FromATreeBuiltInCode) {
  // An int literal is stored as a signed integer, so 9 takes the signed branches of the range
  // check and of get.
  const Json tree = Json::object({{"meta", Json::object()}, {"id", 9}, {"flag", false}});
  auto r = read_record_tree(tree, kFrame);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->get<std::int64_t>("id"), 9);
  EXPECT_FALSE(r->get<bool>("flag"));
  // Equal addresses show that the record points at the caller's node instead of copying it.
  EXPECT_EQ(&r->raw("meta"), &tree["meta"]);
}

}  // namespace
}  // namespace quorvel
