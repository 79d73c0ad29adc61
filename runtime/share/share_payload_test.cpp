/*
 * Tests the share payload rules by breaking one thing at a time in a valid event and comparing the
 * error code. A table covers the single rules, mostly as pairs of values on either side of a
 * limit. Separate tests fix the order of the size rule against the id rule and check the handle
 * and control-character helpers directly.
 */
#include "runtime/share/share_payload.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::share {
namespace {

// The base that each case changes. The order of the items matters: the cases reach the inline text
// item as items[0] and the spool item as items[1], so swapping them would make cases test the
// wrong rule.
QuorvelShareEvent good_event() {
  QuorvelShareEvent e;
  e.id = "share-1";
  e.received_at = 1'700'000'000'000;
  QuorvelShareItem inline_item;
  inline_item.text = "hello";
  QuorvelShareItem spool;
  spool.kind = ShareItemKind::image;
  spool.storage = ShareItemStorage::private_spool;
  spool.uri_handle = "rt_" + std::string(32, 'a');
  e.items = {inline_item, spool};
  return e;
}

TEST(SharePayload, RulesAndTheirCodes) {
  // Each change edits a copy of its own. The legacy flag comes last and defaults to false, so only
  // the rows that allow legacy resources have to give it.
  struct Case {
    const char* name;
    std::function<void(QuorvelShareEvent&)> change;
    std::string code;  // empty: valid
    bool legacy = false;
  };
  const std::string handle = "rt_" + std::string(32, 'a');
  // Since the first failing rule decides, a row must break nothing that is checked earlier.
  // "inline spaces only" shows this: the general text check sees the three spaces before the
  // inline rule does, so the code is SHARE_TEXT_EMPTY. To reach the inline code, "inline no text"
  // removes the text altogether.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"id empty", [](auto& e) { e.id = ""; }, "SHARE_ID_INVALID"},
      {"id 160", [](auto& e) { e.id = std::string(160, 'x'); }, ""},
      {"id 161", [](auto& e) { e.id = std::string(161, 'x'); }, "SHARE_ID_INVALID"},
      {"id slash", [](auto& e) { e.id = "a/b"; }, "SHARE_ID_INVALID"},
      {"received 0", [](auto& e) { e.received_at = 0; }, "SHARE_RECEIVED_AT_REQUIRED"},
      {"received 2^53-1", [](auto& e) { e.received_at = (1ULL << 53) - 1; }, ""},
      {"received 2^53", [](auto& e) { e.received_at = 1ULL << 53; }, "SHARE_RECEIVED_AT_INVALID"},
      {"package ok", [](auto& e) { e.source_package = "com.example_x-1"; }, ""},
      {"package colon", [](auto& e) { e.source_package = "com:example"; }, "SHARE_SOURCE_PACKAGE_INVALID"},
      {"package empty", [](auto& e) { e.source_package = ""; }, "SHARE_SOURCE_PACKAGE_INVALID"},
      {"mime spaces", [](auto& e) { e.mime_type = "  text/plain \t"; }, ""},
      {"mime star", [](auto& e) { e.mime_type = "image/*"; }, ""},
      {"mime star type", [](auto& e) { e.mime_type = "*/png"; }, "SHARE_MIME_TYPE_INVALID"},
      {"mime no slash", [](auto& e) { e.mime_type = "text"; }, "SHARE_MIME_TYPE_INVALID"},
      {"mime two slashes", [](auto& e) { e.mime_type = "a/b/c"; }, "SHARE_MIME_TYPE_INVALID"},
      {"mime params", [](auto& e) { e.mime_type = "text/plain;charset=utf-8"; }, "SHARE_MIME_TYPE_INVALID"},
      {"mime rfc6838 chars", [](auto& e) { e.mime_type = "application/vnd.a+b!#$&^_-"; }, ""},
      {"text blank", [](auto& e) { e.text = " \xc2\xa0\n"; }, "SHARE_TEXT_EMPTY"},
      {"text nul", [](auto& e) { e.text = std::string("a\0b", 3); }, "SHARE_TEXT_INVALID"},
      {"text too long", [](auto& e) { e.text = std::string(131'073, 'a'); }, "SHARE_TEXT_INVALID"},
      {"no items", [](auto& e) { e.items.clear(); }, "SHARE_PAYLOAD_EMPTY"},
      {"65 items", [](auto& e) { e.items.assign(65, e.items[0]); }, "SHARE_ITEM_LIMIT_EXCEEDED"},
      {"display tab", [](auto& e) { e.items[0].display_name = "a\tb"; }, ""},
      {"display nul", [](auto& e) { e.items[0].display_name = std::string("a\0", 2); }, "SHARE_DISPLAY_NAME_INVALID"},
      {"display 513", [](auto& e) { e.items[0].display_name = std::string(513, 'd'); }, "SHARE_DISPLAY_NAME_INVALID"},
      {"size 2^53", [](auto& e) { e.items[0].size_bytes = 1ULL << 53; }, "SHARE_SIZE_BYTES_INVALID"},
      {"link 8192", [](auto& e) { e.items[0].links = std::vector<std::string>{std::string(8192, 'l')}; }, ""},
      {"link 8193", [](auto& e) { e.items[0].links = std::vector<std::string>{std::string(8193, 'l')}; },
       "SHARE_LINK_INVALID"},
      {"link empty", [](auto& e) { e.items[0].links = std::vector<std::string>{""}; }, "SHARE_LINK_INVALID"},
      {"link U+0085", [](auto& e) { e.items[0].links = std::vector<std::string>{"a\xc2\x85"}; }, "SHARE_LINK_INVALID"},
      {"65 links", [](auto& e) { e.items[0].links = std::vector<std::string>(65, "l"); }, "SHARE_LINK_LIMIT_EXCEEDED"},
      {"inline spaces only", [](auto& e) { e.items[0].text = "   "; }, "SHARE_TEXT_EMPTY"},
      {"inline no text", [](auto& e) { e.items[0].text.reset(); }, "SHARE_INLINE_ITEM_TEXT_REQUIRED"},
      {"inline with handle", [](auto& e) { e.items[0].uri_handle = "x"; }, "SHARE_INLINE_ITEM_TEXT_REQUIRED"},
      {"inline blank handle", [](auto& e) { e.items[0].uri_handle = " "; }, ""},
      {"spool upper hex", [](auto& e) { e.items[1].uri_handle = "rt_" + std::string(31, 'a') + "A"; },
       "SHARE_FILE_ITEM_URI_REQUIRED"},
      {"spool no handle", [](auto& e) { e.items[1].uri_handle.reset(); }, "SHARE_FILE_ITEM_URI_REQUIRED"},
      {"persisted refused",
       [](auto& e) {
         // The URI is well formed, so the storage kind alone causes the refusal.
         e.items[1].storage = ShareItemStorage::persisted_uri;
         e.items[1].uri_handle = "content://media/external/1";
       },
       "SHARE_PERSISTED_URI_FORBIDDEN"},
      {"transient refused", [](auto& e) { e.items[1].storage = ShareItemStorage::transient_uri; },
       "SHARE_TRANSIENT_URI_FORBIDDEN"},
      {"persisted legacy",
       [](auto& e) {
         // The same change as in "persisted refused"; only the legacy flag differs, and the event
         // is now valid.
         e.items[1].storage = ShareItemStorage::persisted_uri;
         e.items[1].uri_handle = "content://media/external/1";
       },
       "", true},
      {"legacy share handle", [](auto& e) { e.items[1].storage = ShareItemStorage::transient_uri; }, "", true},
      {"legacy bare scheme",
       [](auto& e) {
         e.items[1].storage = ShareItemStorage::persisted_uri;
         // Just the ten bytes of the scheme, with nothing behind them to name a resource.
         e.items[1].uri_handle = "content://";
       },
       "SHARE_LEGACY_RESOURCE_SOURCE_INVALID", true},
      {"legacy slash",
       [](auto& e) {
         e.items[1].storage = ShareItemStorage::persisted_uri;
         // Long enough, but the byte after the scheme is a slash, so the authority is empty.
         e.items[1].uri_handle = "content:///x";
       },
       "SHARE_LEGACY_RESOURCE_SOURCE_INVALID", true},
      {"legacy no handle",
       [](auto& e) {
         e.items[1].storage = ShareItemStorage::persisted_uri;
         // A missing handle is tested before its form, hence the REQUIRED code and not the INVALID
         // one.
         e.items[1].uri_handle.reset();
       },
       "SHARE_LEGACY_RESOURCE_SOURCE_REQUIRED", true},
      {"not utf-8", [](auto& e) { e.items[0].display_name = "\xff"; }, "SHARE_PAYLOAD_INVALID"},
  };
  for (const auto& c : cases) {
    // Built again for each case, so no change carries over into the next.
    auto e = good_event();
    c.change(e);
    auto r = validate_share_payload(e, c.legacy);
    // The error is read only when the check has failed: the streamed message is evaluated on a
    // failed expectation, and the other branch tests r first.
    if (c.code.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error().text;
    else
      EXPECT_EQ(r ? std::string("ok") : r.error().text, c.code) << c.name;
  }
}

// Puts the event exactly on the limit and then one byte above it, with an empty id as the next
// rule to fail.
TEST(SharePayload, SizeLimitCountsTheWrittenFormAndComesFirst) {
  auto e = good_event();
  e.id = "";  // also invalid: the size rule must decide first
  const std::size_t base = write_share_event(e)->size();
  // The new text replaces the 5 bytes of "hello", and each x is written as one byte. With a base
  // of 300, the text gets 261,849 bytes and the whole comes to 262,144.
  e.items[0].text = std::string(kSharePayloadMaxBytes - base + 5, 'x');  // "hello" was 5 bytes
  ASSERT_EQ(write_share_event(e)->size(), kSharePayloadMaxBytes);
  // At the limit the size rule passes and the id decides. The text is also over its own limit, but
  // that is checked after the id.
  EXPECT_EQ(validate_share_payload(e, false).error().text, "SHARE_ID_INVALID");
  // Now 262,145 bytes, so the size rule answers before the empty id is looked at.
  e.items[0].text->push_back('x');
  EXPECT_EQ(validate_share_payload(e, false).error().text, "SHARE_PAYLOAD_TOO_LARGE");
}

TEST(SharePayload, ShareHandleAndControlCharacters) {
  EXPECT_TRUE(is_share_id("rt_0123456789abcdef0123456789abcdef"));
  // One digit short, 34 bytes in all.
  EXPECT_FALSE(is_share_id("rt_0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(is_share_id("RT_0123456789abcdef0123456789abcdef"));
  // The length is right, so this one fails on its last character, which is not a hex digit.
  EXPECT_FALSE(is_share_id("rt_0123456789abcdef0123456789abcdeg"));
  EXPECT_TRUE(contains_control_char("a\x7f"));
  // U+009F, the last of the upper control characters, takes two bytes in UTF-8, so a test of
  // single bytes below 0x20 would miss it. U+00A0, next after it, is a space and must pass.
  EXPECT_TRUE(contains_control_char("\xc2\x9f"));
  EXPECT_FALSE(contains_control_char("\xc2\xa0 ok"));
}

}  // namespace
}  // namespace quorvel::share
