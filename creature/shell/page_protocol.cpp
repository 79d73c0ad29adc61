/*
 * Checks the page's text reports strictly and builds the scripts sent back to it. The two state
 * parsers split their text at colons and leave the code part to public_code, while
 * page_size_number and page_push share plain_decimal. A text that breaks a rule gives false or
 * nullopt, never a partly filled result. In the other direction js_text turns a value into a
 * script literal, which page_call then inserts as it stands, so quoting has to come first. No
 * function here keeps state between calls.
 */
#include "creature/shell/page_protocol.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace quorvel::shell {
namespace {

bool upper_code_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool lower_detail_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// Gives at most `at_most` pieces, the last holding the unsplit rest with its separators:
// "state:paused:BRINDLOW_OK:x" split into 3 ends with "BRINDLOW_OK:x". Empty text still gives one
// empty piece. The pieces are views into `text`, so its storage must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep, std::size_t at_most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < at_most) {
    auto at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

bool minutes(std::string_view s) {
  // The digits are never converted, only copied into the log line, so leading zeros are kept as
  // sent.
  if (s.empty() || s.size() > 7) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The whole text as a plain decimal in general format.
std::optional<double> plain_decimal(std::string_view s, bool sign_allowed) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  // The sign is dropped only for the checks on the first characters; the conversion below reads
  // `s` with its sign.
  if (sign_allowed && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  char first = digits.front();
  if (!((first >= '0' && first <= '9') || first == '.')) return std::nullopt;  // "+", blanks, "inf", "nan"
  if (digits.size() > 1 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so comparing `end` refuses trailing
  // text such as "3 ". A value too large for a double, such as "1e400", is refused through `ec`.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

bool public_code(std::string_view t) {
  std::string_view rest;
  if (t.starts_with("BRINDLOW_")) rest = t.substr(9);
  else if (t.starts_with("STORAGE_")) rest = t.substr(8);
  else return false;
  auto colon = rest.find(':');
  // Without a colon `colon` is npos, and substr then takes the whole rest as the code.
  std::string_view code = rest.substr(0, colon);
  if (code.empty() || code.size() > 64) return false;
  for (char c : code)
    if (!upper_code_char(c)) return false;
  if (colon == std::string_view::npos) return true;
  std::string_view detail = rest.substr(colon + 1);
  if (detail.empty() || detail.size() > 32) return false;
  // A colon is no detail character, so a second one, as in "BRINDLOW_X:a:b", is refused here.
  for (char c : detail)
    if (!lower_detail_char(c)) return false;
  return true;
}

std::optional<ActivityState> activity_state(std::string_view text) {
  if (text.size() > 128) return std::nullopt;
  auto p = split(text, ':', 3);
  // The limit of 3 pieces keeps a detail's colon inside p[2], where public_code expects it.
  if (p.size() != 3 || p[0] != "state" || !public_code(p[2])) return std::nullopt;
  static constexpr std::string_view phases[] = {"active", "failed", "paused", "checking", "starting", "restoring"};
  // The pieces are copied into strings, so the result does not depend on the caller's text.
  for (auto ph : phases)
    if (p[1] == ph) return ActivityState{std::string(p[1]), std::string(p[2])};
  return std::nullopt;
}

std::optional<std::string> nursery_state(std::string_view text) {
  if (text.size() > 128) return std::nullopt;
  // Split without a limit, unlike activity_state: a failed code with a detail makes four pieces,
  // misses the three-piece branch and is then refused because its code is not a number of minutes.
  auto p = split(text, ':', std::string_view::npos);
  if (p.empty() || p[0] != "nursery") return std::nullopt;
  if (p.size() == 3 && p[1] == "failed" && public_code(p[2])) return "nursery=failed code=" + std::string(p[2]);
  // Both numbers must be well formed for each reason, although the second is printed for "waiting"
  // alone.
  if (p.size() != 4 || !minutes(p[2]) || !minutes(p[3])) return std::nullopt;
  static constexpr std::string_view reasons[] = {"starting",           "no_core",    "parent_missing", "parent_mismatch",
                                                 "inheritance_waiting", "incubating", "waiting",        "birthing"};
  for (auto r : reasons) {
    if (p[1] != r) continue;
    std::string line = "nursery=" + std::string(r) + " active_min=" + std::string(p[2]);
    if (r == "waiting") line += " remaining_min=" + std::string(p[3]);
    return line;
  }
  return std::nullopt;
}

std::optional<std::int32_t> page_size_number(std::string_view text) {
  auto v = plain_decimal(text, false);
  if (!v || !(*v > 0)) return std::nullopt;
  // The cap comes before the cast because a double beyond the int32 range, such as 1e300, has no
  // defined conversion. Halves round up here: 159.5 gives 160.
  return static_cast<std::int32_t>(std::round(std::min(*v, 4096.0)));
}

std::optional<std::pair<double, double>> page_push(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = plain_decimal(text.substr(0, comma), true);
  // Only the first comma separates, so "1,2,3" leaves "2,3" for y, which plain_decimal refuses at
  // the comma.
  auto y = plain_decimal(text.substr(comma + 1), true);
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

std::string failed_log_text(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte or 0xFF matches no form and gets 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is never read past it.
    bool valid = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    std::size_t take = valid ? len : 1;
    // The 2000 counts bytes of the input; an escaped byte takes four characters in the output.
    if (i + take > 2000) break;  // the cut never splits a character
    // The backslash is escaped too, so a literal "\x0a" in the page's text cannot be mistaken for
    // an escaped line feed. Of an invalid sequence only the first byte is escaped, and decoding
    // resumes at the next one.
    if (!valid || c < 0x20 || c == 0x7f || c == '\\') {
      escape(c);
    } else {
      out.append(text.substr(i, take));
    }
    i += take;
  }
  return out;
}

std::string js_text(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == 0x7f) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in older script grammars.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes of the separator.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The && test makes the script do nothing when the page has not defined the function. Neither part
// is escaped here: `name` must be a plain identifier and `args` finished script text, such as
// js_text or js_bool gives.
std::string page_call(std::string_view name, std::string_view args) {
  std::string n(name);
  return "globalThis." + n + " && globalThis." + n + "(" + std::string(args) + ")";
}

}  // namespace quorvel::shell
