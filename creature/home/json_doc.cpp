#include "creature/home/json_doc.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace quorvel::home {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// End of the run from `at` of bytes a JSON string carries as they are.
std::size_t plain_run(const char* data, std::size_t at, std::size_t size, bool html) {
  static const auto table = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();
  const auto* p = reinterpret_cast<const std::uint8_t*>(data);
  // Eight bytes at a time while none of them needs care (zero-byte tricks).
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zero_in = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  while (at + 8 <= size) {
    std::uint64_t v;
    std::memcpy(&v, p + at, 8);
    std::uint64_t care = (v & highs) | ((v - ones * 0x20) & ~v & highs) | zero_in(v ^ (ones * '"')) |
                         zero_in(v ^ (ones * '\\'));
    if (html) care |= zero_in(v ^ (ones * '<')) | zero_in(v ^ (ones * '>')) | zero_in(v ^ (ones * '&'));
    if (care) break;
    at += 8;
  }
  while (at < size && table[p[at]] && !(html && (p[at] == '<' || p[at] == '>' || p[at] == '&'))) ++at;
  return at;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  Reader(std::string_view s, std::size_t max_depth, bool build, bool in_place = false)
      : s_(s), max_depth_(max_depth), build_(build), in_place_(in_place) {}

  Result<JsonValue> document() {
    JsonValue v;
    skip_ws();
    if (!value(v, 0)) return err();
    skip_ws();
    if (pos_ != s_.size()) { why_ = "trailing data"; return err(); }
    return v;
  }

  // Compaction walks the same grammar and copies tokens.
  Result<std::string> compact() {
    out_.reserve(s_.size());
    JsonValue v;
    skip_ws();
    if (!value(v, 0)) return err();
    skip_ws();
    if (pos_ != s_.size()) { why_ = "trailing data"; return err(); }
    return std::move(out_);
  }

 private:
  Error err() const { return fail("JSON", why_ + " at " + std::to_string(pos_)); }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) { why_ = "invalid literal"; return false; }
    pos_ += word.size();
    if (!build_) out_.append(word);
    return true;
  }

  bool value(JsonValue& v, std::size_t depth) {
    if (pos_ >= s_.size()) { why_ = "unexpected end"; return false; }
    std::size_t start = pos_;
    bool ok;
    switch (s_[pos_]) {
      case '{': ok = object(v, depth); break;
      case '[': ok = array(v, depth); break;
      case '"':
        v.kind = JsonValue::Kind::String;
        v.in_place = build_ && in_place_ && plain_string();
        ok = v.in_place || string(build_ ? &v.text : nullptr);
        break;
      case 't': v.kind = JsonValue::Kind::Bool; v.boolean = true; ok = literal("true"); break;
      case 'f': v.kind = JsonValue::Kind::Bool; ok = literal("false"); break;
      case 'n': v.kind = JsonValue::Kind::Null; ok = literal("null"); break;
      default: v.kind = JsonValue::Kind::Number; ok = number(v); break;
    }
    if (ok && build_) v.raw = s_.substr(start, pos_ - start);
    return ok;
  }

  bool object(JsonValue& v, std::size_t depth) {
    if (depth + 1 > max_depth_) { why_ = "too deep"; return false; }
    v.kind = JsonValue::Kind::Object;
    ++pos_;
    if (!build_) out_.push_back('{');
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; if (!build_) out_.push_back('}'); return true; }
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') { why_ = "expected member name"; return false; }
      std::string key;
      if (!string(build_ ? &key : nullptr)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') { why_ = "expected ':'"; return false; }
      ++pos_;
      if (!build_) out_.push_back(':');
      skip_ws();
      JsonValue child;
      if (!value(child, depth + 1)) return false;
      if (build_) v.members.emplace_back(std::move(key), std::move(child));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; if (!build_) out_.push_back(','); continue; }
      if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; if (!build_) out_.push_back('}'); return true; }
      why_ = "expected ',' or '}'";
      return false;
    }
  }

  bool array(JsonValue& v, std::size_t depth) {
    if (depth + 1 > max_depth_) { why_ = "too deep"; return false; }
    v.kind = JsonValue::Kind::Array;
    ++pos_;
    if (!build_) out_.push_back('[');
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; if (!build_) out_.push_back(']'); return true; }
    for (;;) {
      skip_ws();
      JsonValue child;
      if (!value(child, depth + 1)) return false;
      if (build_) v.items.push_back(std::move(child));
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; if (!build_) out_.push_back(','); continue; }
      if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; if (!build_) out_.push_back(']'); return true; }
      why_ = "expected ',' or ']'";
      return false;
    }
  }

  bool number(JsonValue& v) {
    std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (!digit()) { why_ = "invalid value"; return false; }
    if (s_[pos_] == '0') ++pos_;
    else while (digit()) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) { why_ = "invalid number"; return false; }
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) { why_ = "invalid number"; return false; }
      while (digit()) ++pos_;
    }
    auto t = s_.substr(start, pos_ - start);
    if (build_) v.text.assign(t);
    else out_.append(t);
    return true;
  }

  // Reads a string token; decodes into `decoded` when given, else copies the
  // token with the host's extra escapes.
  bool string(std::string* decoded) {
    std::size_t open = pos_;
    ++pos_;
    if (!decoded) out_.push_back('"');
    while (pos_ < s_.size()) {
      // Plain ASCII runs are copied whole; large values are mostly such runs.
      std::size_t run = plain_run(s_.data(), pos_, s_.size(), decoded == nullptr);
      if (run > pos_) {
        (decoded ? *decoded : out_).append(s_.substr(pos_, run - pos_));
        pos_ = run;
        continue;
      }
      auto c = static_cast<std::uint8_t>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        if (!decoded) out_.push_back('"');
        return true;
      }
      if (c < 0x20) { why_ = "control character in string"; return false; }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) break;
        char e = s_[pos_ + 1];
        if (e == 'u') {
          std::uint32_t cp;
          if (!hex4(pos_ + 2, cp)) { why_ = "invalid \\u escape"; return false; }
          std::size_t len = 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (pos_ + 7 < s_.size() && s_[pos_ + 6] == '\\' && s_[pos_ + 7] == 'u' && hex4(pos_ + 8, lo) &&
                lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              len = 12;
            } else {
              cp = 0xFFFD;  // a lone surrogate decodes as the replacement character
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          if (decoded) append_utf8(*decoded, cp);
          else out_.append(s_.substr(pos_, len));
          pos_ += len;
          continue;
        }
        char plain;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          default: why_ = "invalid escape"; return false;
        }
        if (decoded) decoded->push_back(plain);
        else out_.append(s_.substr(pos_, 2));
        pos_ += 2;
        continue;
      }
      std::size_t n = utf8_len(s_, pos_);
      if (n == 0) { why_ = "invalid UTF-8"; return false; }
      if (decoded) {
        decoded->append(s_.substr(pos_, n));
      } else if (c == '<') {
        out_.append("\\u003c");
      } else if (c == '>') {
        out_.append("\\u003e");
      } else if (c == '&') {
        out_.append("\\u0026");
      } else if (n == 3 && c == 0xE2 && static_cast<std::uint8_t>(s_[pos_ + 1]) == 0x80 &&
                 (static_cast<std::uint8_t>(s_[pos_ + 2]) & 0xFE) == 0xA8) {
        out_.append(static_cast<std::uint8_t>(s_[pos_ + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out_.append(s_.substr(pos_, n));
      }
      pos_ += n;
    }
    pos_ = open;
    why_ = "unterminated string";
    return false;
  }

  // Passes a string token that needs no decoding (no escapes, valid UTF-8)
  // and answers true; otherwise stays where it was, for string() to decode
  // or refuse with its own words.
  bool plain_string() {
    std::size_t at = pos_ + 1;
    for (;;) {
      at = plain_run(s_.data(), at, s_.size(), false);
      if (at >= s_.size()) return false;
      auto c = static_cast<std::uint8_t>(s_[at]);
      if (c == '"') {
        pos_ = at + 1;
        return true;
      }
      if (c < 0x80) return false;
      std::size_t n = utf8_len(s_, at);
      if (n == 0) return false;
      at += n;
    }
  }

  bool hex4(std::size_t at, std::uint32_t& cp) {
    if (at + 4 > s_.size()) return false;
    cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = hex_digit(s_[at + k]);
      if (d < 0) return false;
      cp = (cp << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
  }

  std::string_view s_;
  std::size_t max_depth_;
  bool build_;
  bool in_place_;
  std::size_t pos_ = 0;
  std::string why_;
  std::string out_;
};

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

std::size_t JsonValue::count(std::string_view key) const {
  std::size_t n = 0;
  for (auto& m : members) n += m.first == key;
  return n;
}

Result<JsonValue> parse_json(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth, true).document();
}

Result<JsonValue> parse_json_in_place(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth, true, true).document();
}

Result<std::string> compact_json(std::string_view raw) { return Reader(raw, 512, false).compact(); }

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool json_text_unchanged(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    i = plain_run(s.data(), i, s.size(), true);
    if (i == s.size()) return true;
    auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t n = c < 0x80 ? 0 : utf8_len(s, i);
    // Escaped: ASCII outside the plain run, invalid UTF-8, U+2028 and U+2029.
    if (n == 0 || (n == 3 && c == 0xE2 && static_cast<std::uint8_t>(s[i + 1]) == 0x80 &&
                   (static_cast<std::uint8_t>(s[i + 2]) & 0xFE) == 0xA8))
      return false;
    i += n;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* digits = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = plain_run(s.data(), i, s.size(), true);
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t n = utf8_len(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
    } else if (n == 3 && c == 0xE2 && static_cast<std::uint8_t>(s[i + 1]) == 0x80 &&
               (static_cast<std::uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(static_cast<std::uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace quorvel::home
