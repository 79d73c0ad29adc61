/*
 * Checks a share event against its rules in a fixed order and returns the code of the first one
 * that fails. The written size comes first, then the event's own fields, then each item in turn.
 * Within an item, the fields common to every storage kind are checked before the handle rules of
 * its own kind. Length limits count bytes, not characters, and nothing in the event is changed.
 */
#include "runtime/share/share_payload.hpp"

namespace quorvel::share {
namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The set has no slash, semicolon or star, so a second slash or a parameter makes a MIME type
// fail. Length is left to the caller.
bool is_restricted_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (is_alnum(c)) continue;
    switch (c) {
      case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': continue;
      default: return false;
    }
  }
  return true;
}

bool blank(std::string_view s) { return trim_white_space(s).empty(); }

bool is_legacy_content_uri(std::string_view h) {
  constexpr std::string_view kScheme = "content://";
  // Requires at least one byte after the ten of the scheme, so the index on the next line is in
  // range.
  if (h.size() <= kScheme.size() || h.substr(0, kScheme.size()) != kScheme) return false;
  if (h[kScheme.size()] == '/') return false;
  return h.size() <= 16'384 && !contains_control_char(h);
}

// Values below this, up to 9,007,199,254,740,991, are exact in a double, the number type of
// JavaScript.
constexpr std::uint64_t kTwoTo53 = 1ULL << 53;

// The text check runs before the storage rules, so an inline item holding three spaces gives
// SHARE_TEXT_EMPTY and not the inline code.
Result<void> check_item(const QuorvelShareItem& item, bool legacy) {
  if (item.mime_type)
    if (auto r = check_mime_type(*item.mime_type); !r) return r;
  if (item.display_name) {
    const auto& n = *item.display_name;
    // Only U+0000 is refused among control characters; a tab passes here but not in a link.
    if (n.empty() || n.size() > 512 || n.find('\0') != std::string::npos) return fail("SHARE_DISPLAY_NAME_INVALID");
  }
  if (item.size_bytes && *item.size_bytes >= kTwoTo53) return fail("SHARE_SIZE_BYTES_INVALID");
  if (item.text)
    if (auto r = check_share_text(*item.text); !r) return r;
  if (item.links) {
    if (item.links->size() > 64) return fail("SHARE_LINK_LIMIT_EXCEEDED");
    for (const auto& link : *item.links)
      if (link.empty() || link.size() > 8'192 || contains_control_char(link)) return fail("SHARE_LINK_INVALID");
  }
  switch (item.storage) {
    case ShareItemStorage::inline_text:
      // A blank handle counts as none: " " passes, "x" fails.
      if (!item.text || blank(*item.text) || (item.uri_handle && !blank(*item.uri_handle)))
        return fail("SHARE_INLINE_ITEM_TEXT_REQUIRED");
      return {};
    case ShareItemStorage::private_spool:
      // The strict form matters later, when the spool clean-up appends the handle to a folder
      // path.
      if (!item.uri_handle || blank(*item.uri_handle) || !is_share_id(*item.uri_handle))
        return fail("SHARE_FILE_ITEM_URI_REQUIRED");
      return {};
    case ShareItemStorage::persisted_uri:
    case ShareItemStorage::transient_uri:
      if (!legacy)
        return fail(item.storage == ShareItemStorage::persisted_uri ? "SHARE_PERSISTED_URI_FORBIDDEN"
                                                                    : "SHARE_TRANSIENT_URI_FORBIDDEN");
      if (!item.uri_handle) return fail("SHARE_LEGACY_RESOURCE_SOURCE_REQUIRED");
      // Either form will do for a legacy item: a spool-style handle or a content URI.
      if (!is_share_id(*item.uri_handle) && !is_legacy_content_uri(*item.uri_handle))
        return fail("SHARE_LEGACY_RESOURCE_SOURCE_INVALID");
      return {};
  }
  return {};
}

}  // namespace

Result<void> validate_share_id(std::string_view id) {
  if (id.empty() || id.size() > 160) return fail("SHARE_ID_INVALID");
  for (char c : id)
    if (!is_alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return fail("SHARE_ID_INVALID");
  return {};
}

bool is_share_id(std::string_view text) {
  // 35 is the prefix of 3 plus 32 digits; testing it first also keeps substr(3) in range.
  if (text.size() != 35 || text.substr(0, 3) != "rt_") return false;
  for (char c : text.substr(3))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<void> check_mime_type(std::string_view text) {
  // Only this view is trimmed; the event keeps its outer spaces.
  std::string_view t = trim_white_space(text);
  if (t.empty() || t.size() > 255) return fail("SHARE_MIME_TYPE_INVALID");
  const auto slash = t.find('/');
  if (slash == std::string_view::npos) return fail("SHARE_MIME_TYPE_INVALID");
  // Split at the first slash, so "a/b/c" has the subtype "b/c", which then fails on its slash.
  std::string_view type = t.substr(0, slash), subtype = t.substr(slash + 1);
  if (!is_restricted_name(type)) return fail("SHARE_MIME_TYPE_INVALID");
  if (subtype != "*" && !is_restricted_name(subtype)) return fail("SHARE_MIME_TYPE_INVALID");
  return {};
}

Result<void> check_share_text(std::string_view text) {
  // Tested before the length, so an overlong text of white space alone is reported as empty.
  if (blank(text)) return fail("SHARE_TEXT_EMPTY");
  if (text.size() > 131'072 || text.find('\0') != std::string_view::npos) return fail("SHARE_TEXT_INVALID");
  return {};
}

Result<void> validate_share_payload(const QuorvelShareEvent& event, bool legacy) {
  // The event is written out to measure it, so field names and escapes count towards the limit.
  // Text that is not UTF-8 fails at this point.
  auto form = write_share_event(event);
  if (!form) return fail("SHARE_PAYLOAD_INVALID");
  if (form->size() > kSharePayloadMaxBytes) return fail("SHARE_PAYLOAD_TOO_LARGE");
  if (auto r = validate_share_id(event.id); !r) return r;
  if (event.received_at == 0) return fail("SHARE_RECEIVED_AT_REQUIRED");
  if (event.received_at >= kTwoTo53) return fail("SHARE_RECEIVED_AT_INVALID");
  if (event.source_package) {
    const auto& p = *event.source_package;
    // The loop does not run for an empty name, so emptiness is settled here.
    bool ok = !p.empty() && p.size() <= 255;
    for (char c : p) ok = ok && (is_alnum(c) || c == '.' || c == '_' || c == '-');
    if (!ok) return fail("SHARE_SOURCE_PACKAGE_INVALID");
  }
  if (event.mime_type)
    if (auto r = check_mime_type(*event.mime_type); !r) return r;
  if (event.text)
    if (auto r = check_share_text(*event.text); !r) return r;
  if (event.items.empty()) return fail("SHARE_PAYLOAD_EMPTY");
  if (event.items.size() > 64) return fail("SHARE_ITEM_LIMIT_EXCEEDED");
  for (const auto& item : event.items)
    if (auto r = check_item(item, legacy); !r) return r;
  return {};
}

}  // namespace quorvel::share
