/*
 * Reads JSON by recursive descent, with one grammar serving two jobs: building a JsonValue tree,
 * or copying the text in compact form with extra escapes. A flag chosen at construction selects
 * the job, and both advance the same position and leave the same kind of error. The free functions
 * each make a Reader for a single pass. The string helpers at the end write or test JSON strings
 * under the same escape rules as the compact copy.
 */
#include "creature/home/json_doc.hpp"

#include <cstdint>
#include <cstring>

#include "common/core/json_text.hpp"
#include "common/core/text.hpp"

namespace quorvel::home {
namespace {

// Gives the byte length of the sequence at i, or 0 when it is invalid. Callers must test for 0
// before adding it, or their loops would stop advancing.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  return utf8_sequence(reinterpret_cast<const unsigned char*>(s.data()), i, s.size());
}

// Good for one pass, since the position is never reset. A step that returns false has set why_,
// and its half-built result is dropped by the caller. The input is only viewed, so it must outlive
// the Reader and any tree built from it.
class Reader {
 public:
  Reader(std::string_view s, std::size_t max_depth, bool build, bool in_place = false)
      : s_(s), max_depth_(max_depth), build_(build), in_place_(in_place) {}

  Result<JsonValue> document() {
    JsonValue v;
    skip_ws();
    if (!value(v, 0)) return err();
    skip_ws();
    // Whitespace may follow the value, nothing else: the text "{} x" fails with trailing data at
    // 3.
    if (pos_ != s_.size()) { why_ = "trailing data"; return err(); }
    return v;
  }

  // Compaction walks the same grammar and copies tokens.
  Result<std::string> compact() {
    // Only a first estimate: dropped spaces shrink the text, but each < grows from one byte to
    // six.
    out_.reserve(s_.size());
    JsonValue v;
    skip_ws();
    if (!value(v, 0)) return err();
    skip_ws();
    if (pos_ != s_.size()) { why_ = "trailing data"; return err(); }
    // The move is needed because out_ is a member, which a plain return would copy.
    return std::move(out_);
  }

 private:
  Error err() const { return fail("JSON", why_ + " at " + std::to_string(pos_)); }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool literal(std::string_view word) {
    // A shortened word such as "tru" compares unequal without reading past the end. A longer one
    // such as "truex" passes here and is refused by whoever reads the next character.
    if (s_.substr(pos_, word.size()) != word) { why_ = "invalid literal"; return false; }
    pos_ += word.size();
    if (!build_) out_.append(word);
    return true;
  }

  // Here depth is the number of containers already open around the value. It grows by one per
  // nesting level, and the check against max_depth_ bounds the recursion.
  bool value(JsonValue& v, std::size_t depth) {
    if (pos_ >= s_.size()) { why_ = "unexpected end"; return false; }
    std::size_t start = pos_;
    bool ok;
    switch (s_[pos_]) {
      case '{': ok = object(v, depth); break;
      case '[': ok = array(v, depth); break;
      case '"':
        v.kind = JsonValue::Kind::String;
        // The in-place try moves the position only on success, so string() can start again at the
        // same quote. When it succeeds, text stays empty and the content must be taken from raw,
        // between its quotes.
        v.in_place = build_ && in_place_ && plain_string();
        ok = v.in_place || string(build_ ? &v.text : nullptr);
        break;
      case 't': v.kind = JsonValue::Kind::Bool; v.boolean = true; ok = literal("true"); break;
      case 'f': v.kind = JsonValue::Kind::Bool; ok = literal("false"); break;
      case 'n': v.kind = JsonValue::Kind::Null; ok = literal("null"); break;
      // Any other character lands here, so a stray letter is reported by number() as an invalid
      // value.
      default: v.kind = JsonValue::Kind::Number; ok = number(v); break;
    }
    // A view into the input covering the whole token, quotes or brackets included.
    if (ok && build_) v.raw = s_.substr(start, pos_ - start);
    return ok;
  }

  bool object(JsonValue& v, std::size_t depth) {
    // With a limit of 1, "{}" passes and "[{}]" fails; with 0, only scalars pass.
    if (depth + 1 > max_depth_) { why_ = "too deep"; return false; }
    v.kind = JsonValue::Kind::Object;
    ++pos_;
    if (!build_) out_.push_back('{');
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; if (!build_) out_.push_back('}'); return true; }
    for (;;) {
      skip_ws();
      // Also refuses a comma before the closing brace, because after a comma the loop comes back
      // here and demands a name.
      if (pos_ >= s_.size() || s_[pos_] != '"') { why_ = "expected member name"; return false; }
      std::string key;
      // When compacting, key stays empty: the name goes straight to out_.
      if (!string(build_ ? &key : nullptr)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') { why_ = "expected ':'"; return false; }
      ++pos_;
      if (!build_) out_.push_back(':');
      skip_ws();
      JsonValue child;
      if (!value(child, depth + 1)) return false;
      // Repeated names are all kept, in input order; find() and count() deal with them.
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
      // In "[1,]" the bracket after the comma is read as a value and fails there.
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
    // A leading zero stands alone: in "01" the number ends after the 0 and the caller refuses the
    // 1.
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
    // The number stays as text and is never converted, so 1.50e3 keeps its spelling and long
    // digits lose nothing.
    if (build_) v.text.assign(t);
    else out_.append(t);
    return true;
  }

  // Reads a string token; decodes into `decoded` when given, else copies the
  // token with the host's extra escapes.
  bool string(std::string* decoded) {
    // Remembered so that an unterminated string is reported at its opening quote rather than at
    // the end of the input.
    std::size_t open = pos_;
    ++pos_;
    if (!decoded) out_.push_back('"');
    while (pos_ < s_.size()) {
      // Plain ASCII runs are copied whole; large values are mostly such runs.
      std::size_t run = json_plain_run(s_.data(), pos_, s_.size(), decoded == nullptr);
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
        // A backslash as the very last byte leaves the loop and counts as an unterminated string.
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
          // Compaction copies the escape as it was spelled, even a lone surrogate; only decoding
          // replaces it.
          if (decoded) utf8_append(*decoded, static_cast<char32_t>(cp));
          else out_.append(s_.substr(pos_, len));
          pos_ += len;
          continue;
        }
        const int plain = json_short_escape(static_cast<unsigned char>(e));
        if (plain < 0) { why_ = "invalid escape"; return false; }
        if (decoded) decoded->push_back(static_cast<char>(plain));
        else out_.append(s_.substr(pos_, 2));
        pos_ += 2;
        continue;
      }
      std::size_t n = utf8_len(s_, pos_);
      if (n == 0) { why_ = "invalid UTF-8"; return false; }
      // Decoding keeps these characters as they are. The compact copy escapes <, > and & so that
      // the result can stand inside HTML without forming a tag.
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
        // U+2028 ends in byte A8 and U+2029 in A9; the mask FE clears the last bit, so one test
        // finds both.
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
    // Works on a local position, so that giving up leaves pos_ at the opening quote.
    std::size_t at = pos_ + 1;
    for (;;) {
      at = json_plain_run(s_.data(), at, s_.size(), false);
      if (at >= s_.size()) return false;
      auto c = static_cast<std::uint8_t>(s_[at]);
      if (c == '"') {
        pos_ = at + 1;
        return true;
      }
      // An ASCII byte that stops the run and is not a quote, such as a backslash or control
      // character, is left to string().
      if (c < 0x80) return false;
      std::size_t n = utf8_len(s_, at);
      if (n == 0) return false;
      at += n;
    }
  }

  bool hex4(std::size_t at, std::uint32_t& cp) { return json_hex4(s_.data(), s_.size(), at, cp); }

  std::string_view s_;
  std::size_t max_depth_;
  bool build_;
  bool in_place_;
  // Never passes the end of s_, which keeps the substr calls from throwing.
  std::size_t pos_ = 0;
  std::string why_;
  // Filled only when compacting.
  std::string out_;
};

}  // namespace

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
// The noexcept matters to containers: a growing std::vector moves its elements only if the move
// cannot throw, and would otherwise copy whole subtrees.
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

// Searches from the back, so the last of several equal names wins: {"d":1,"d":2} gives 2. The
// pointer leads into members and ends with any change that moves them.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

// Lets a caller notice repeated names, which find() hides.
std::size_t JsonValue::count(std::string_view key) const {
  std::size_t n = 0;
  for (auto& m : members) n += m.first == key;
  return n;
}

// The tree's raw views point into text, so text must outlive the tree even though strings are
// decoded into their own storage.
Result<JsonValue> parse_json(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth, true).document();
}

Result<JsonValue> parse_json_in_place(std::string_view text, std::size_t max_depth) {
  return Reader(text, max_depth, true, true).document();
}

// Nesting beyond 512 containers is an error. The result owns its memory and does not depend on
// raw.
Result<std::string> compact_json(std::string_view raw) { return Reader(raw, 512, false).compact(); }

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// True only if append_json_string would copy every byte as it is, so a caller may then use the
// text directly between quotes. An empty text counts as unchanged.
bool json_text_unchanged(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    i = json_plain_run(s.data(), i, s.size(), true);
    if (i == s.size()) return true;
    auto c = static_cast<std::uint8_t>(s[i]);
    // ASCII that stopped the run needs an escape, so it is given length 0 and refused together
    // with invalid UTF-8.
    std::size_t n = c < 0x80 ? 0 : utf8_len(s, i);
    // Escaped: ASCII outside the plain run, invalid UTF-8, U+2028 and U+2029.
    if (n == 0 || (n == 3 && c == 0xE2 && static_cast<std::uint8_t>(s[i + 1]) == 0x80 &&
                   (static_cast<std::uint8_t>(s[i + 2]) & 0xFE) == 0xA8))
      return false;
    i += n;
  }
  return true;
}

// Adds to whatever out already holds and does not fail on bad input.
void append_json_string(std::string& out, std::string_view s) {
  static const char* digits = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = json_plain_run(s.data(), i, s.size(), true);
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t n = utf8_len(s, i);
    // Each invalid byte becomes one U+FFFD and only that byte is skipped, so a valid character
    // right after it survives.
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
