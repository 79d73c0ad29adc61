#include "common/core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/core/json_text.hpp"
#include "common/core/secret_bytes.hpp"
#include "common/core/text.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;

namespace quorvel {

namespace {

using Members = Json::object_t::Container;  // the vector under ordered_map
using Member = Members::value_type;

Members& members_of(Json& v) { return v.get_ref<Json::object_t&>(); }
const Members& members_of(const Json& v) { return v.get_ref<const Json::object_t&>(); }

std::string offset_text(std::size_t offset) { return " at offset " + std::to_string(offset); }

// ---------------------------------------------------------------- reader

// Index over an object's member vector, built once an object grows large, so
// that repeated names are found without quadratic scans.
class NameIndex {
 public:
  explicit NameIndex(const Members* m) : set_(16, Hash{m}, Eq{m}) {}
  // Index of an earlier member with the same name as member i, or i when new.
  std::size_t insert(std::size_t i) { return *set_.insert(i).first; }

 private:
  struct Hash {
    const Members* m;
    std::size_t operator()(std::size_t i) const { return std::hash<std::string_view>{}((*m)[i].first); }
  };
  struct Eq {
    const Members* m;
    bool operator()(std::size_t a, std::size_t b) const { return (*m)[a].first == (*m)[b].first; }
  };
  std::unordered_set<std::size_t, Hash, Eq> set_;
};

constexpr std::size_t kIndexFrom = 24;

class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit TreeBuilder(const JsonReadOptions& o) : opt_(o) {}

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t& token) {
    // The lexer falls back to a float for integers past 64 bits.
    if (!opt_.wide_integers_as_floats && token.find_first_not_of("-0123456789") == std::string::npos) {
      error_ = fail("JSON_INVALID", "integer out of range");
      return false;
    }
    return put(v) != nullptr;
  }
  bool string(string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(binary_t&) {
    error_ = fail("JSON_INVALID", "binary value");
    return false;
  }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& f = frames_.back();
    Members& m = members_of(*f.value);
    m.emplace_back(std::move(name), nullptr);
    if (opt_.duplicates == DuplicateMembers::keep) {
      slot_ = &m.back().second;
      return true;
    }
    const std::size_t last = m.size() - 1;
    std::size_t first = last;
    if (f.index) {
      first = f.index->insert(last);
    } else {
      for (std::size_t i = 0; i < last; ++i) {
        if (m[i].first == m[last].first) {
          first = i;
          break;
        }
      }
      if (first == last && m.size() >= kIndexFrom) {
        f.index = std::make_unique<NameIndex>(&m);
        for (std::size_t i = 0; i < m.size(); ++i) f.index->insert(i);
      }
    }
    if (first != last) {
      if (opt_.duplicates == DuplicateMembers::refuse) {
        error_ = fail("JSON_DUPLICATE_MEMBER", quote_for_detail(m[last].first));
        return false;
      }
      m.pop_back();
      m[first].second = nullptr;
      slot_ = &m[first].second;
      return true;
    }
    slot_ = &m.back().second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_) return false;
    const std::size_t at = position > 0 ? position - 1 : 0;
    const std::string_view what = ex.what();
    const char* kind = "syntax error";
    if (ex.id == 406) {
      kind = "number out of range";
    } else if (what.find("UTF-8") != std::string_view::npos) {
      kind = "bad UTF-8";
    } else if (what.find("surrogate") != std::string_view::npos) {
      kind = "unpaired surrogate escape";
    } else if (what.find("control character") != std::string_view::npos) {
      kind = "unescaped control character";
    } else if (what.find("missing closing quote") != std::string_view::npos) {
      kind = "unterminated string";
    } else if (what.find("\\u' must be followed") != std::string_view::npos ||
               what.find("after backslash") != std::string_view::npos) {
      kind = "bad escape";
    } else if (what.find("invalid number") != std::string_view::npos) {
      kind = "bad number";
    } else if (what.find("unexpected end of input") != std::string_view::npos) {
      kind = "unexpected end of text";
    }
    error_ = fail("JSON_INVALID", kind + offset_text(at));
    return false;
  }

  Result<Json> finish(bool ok) {
    if (!ok || error_) return error_ ? std::move(*error_) : fail("JSON_INVALID", "syntax error");
    return std::move(root_);
  }

 private:
  struct Frame {
    Json* value;
    std::unique_ptr<NameIndex> index;
  };

  // Places a value at the current position; nullptr when that is too deep.
  template <class V>
  Json* put(V&& v) {
    if (frames_.size() + 1 > opt_.max_depth) {
      error_ = fail("JSON_TOO_DEEP", "deeper than " + std::to_string(opt_.max_depth) + " levels");
      return nullptr;
    }
    if (frames_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *frames_.back().value;
    if (top.is_array()) {
      auto& a = top.get_ref<Json::array_t&>();
      a.emplace_back(std::forward<V>(v));
      return &a.back();
    }
    *slot_ = Json(std::forward<V>(v));
    return slot_;
  }

  bool open(Json::value_t t) {
    Json* p = put(t);
    if (!p) return false;
    frames_.push_back({p, nullptr});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  const JsonReadOptions& opt_;
  Json root_;
  std::vector<Frame> frames_;
  Json* slot_ = nullptr;
  std::optional<Error> error_;
};

// Our own lexer driving the same tree builder, so depth, repeated members and
// number kinds follow one set of rules. Long strings are taken in runs rather
// than byte by byte. It gives up on any lexical fault (run() answers false);
// the caller then reads the text again with nlohmann's lexer, whose offsets
// and wording are the errors we report.
class FastReader {
 public:
  FastReader(std::string_view text, TreeBuilder& b)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), b_(b) {}

  // False: a lexical fault. True: the builder decided (a value or its error).
  // Containers are walked with an explicit stack, so depth costs no recursion.
  bool run(bool& built) {
    built = false;
    for (;;) {
      skip_ws();
      opened_ = false;
      Step s = value();
      if (s != Step::ok) return s == Step::refused;
      if (opened_) continue;  // a container with content: its first value next
      for (;;) {
        skip_ws();
        if (stack_.empty()) {
          if (i_ != n_) return false;
          built = true;
          return true;
        }
        if (i_ >= n_) return false;
        const bool in_object = stack_.back();
        const unsigned char c = p_[i_];
        if (c == ',') {
          ++i_;
          if (in_object) {
            skip_ws();
            if ((s = member_name()) != Step::ok) return s == Step::refused;
          }
          break;
        }
        if (c != (in_object ? '}' : ']')) return false;
        ++i_;
        stack_.pop_back();
        if (!(in_object ? b_.end_object() : b_.end_array())) return true;
      }
    }
  }

 private:
  enum class Step { ok, fault, refused };

  void skip_ws() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\n' || p_[i_] == '\r' || p_[i_] == '\t')) ++i_;
  }

  bool word(const char* w, std::size_t len) {
    if (n_ - i_ < len || std::memcmp(p_ + i_, w, len) != 0) return false;
    i_ += len;
    return true;
  }

  Step done(bool accepted) { return accepted ? Step::ok : Step::refused; }

  // One value; a container with content leaves its frame on the stack (with
  // its first member name read) and sets opened_.
  Step value() {
    if (i_ >= n_) return Step::fault;
    switch (p_[i_]) {
      case '{': {
        ++i_;
        if (!b_.start_object(std::size_t(-1))) return Step::refused;
        skip_ws();
        if (i_ < n_ && p_[i_] == '}') {
          ++i_;
          return done(b_.end_object());
        }
        stack_.push_back(true);
        opened_ = true;
        return member_name();
      }
      case '[': {
        ++i_;
        if (!b_.start_array(std::size_t(-1))) return Step::refused;
        skip_ws();
        if (i_ < n_ && p_[i_] == ']') {
          ++i_;
          return done(b_.end_array());
        }
        stack_.push_back(false);
        opened_ = true;
        return Step::ok;
      }
      case '"':
        if (!string()) return Step::fault;
        return done(b_.string(text_));
      case 't':
        return word("true", 4) ? done(b_.boolean(true)) : Step::fault;
      case 'f':
        return word("false", 5) ? done(b_.boolean(false)) : Step::fault;
      case 'n':
        return word("null", 4) ? done(b_.null()) : Step::fault;
      default:
        return number();
    }
  }

  Step member_name() {
    if (i_ >= n_ || p_[i_] != '"' || !string()) return Step::fault;
    if (!b_.key(text_)) return Step::refused;
    skip_ws();
    if (i_ >= n_ || p_[i_] != ':') return Step::fault;
    ++i_;
    return Step::ok;
  }

  Step number() {
    const std::size_t start = i_;
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
      return i_ - from;
    };
    const bool negative = p_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= n_ || p_[i_] < '0' || p_[i_] > '9') return Step::fault;
    if (p_[i_] == '0') ++i_;
    else digits();
    bool integral = true;
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      integral = false;
      if (digits() == 0) return Step::fault;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      integral = false;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (digits() == 0) return Step::fault;
    }
    const char* first = reinterpret_cast<const char*>(p_ + start);
    const char* last = reinterpret_cast<const char*>(p_ + i_);
    if (integral) {
      if (negative) {
        std::int64_t v;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last)
          return done(b_.number_integer(v));
      } else {
        std::uint64_t v;
        if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last)
          return done(b_.number_unsigned(v));
      }
    }
    // A float, or an integer past 64 bits (which the builder judges). Results
    // out of range (infinite or below the smallest normal) are left to the
    // reference lexer, which reports or rounds them its own way.
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(d)) return Step::fault;
    text_.assign(first, last);
    return done(b_.number_float(d, text_));
  }

  // A string token into text_; false on any fault.
  bool string() {
    ++i_;
    text_.clear();
    std::size_t seg = i_;  // start of bytes not yet copied into text_
    const char* base = reinterpret_cast<const char*>(p_);
    for (;;) {
      i_ = json_plain_run(base, i_, n_);
      if (i_ >= n_) return false;
      const unsigned char c = p_[i_];
      if (c == '"') {
        if (text_.empty()) text_.assign(base + seg, i_ - seg);
        else text_.append(base + seg, i_ - seg);
        ++i_;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t len = utf8_sequence(p_, i_, n_);
        if (len == 0) return false;
        i_ += len;
        continue;
      }
      if (c != '\\') return false;  // a control character
      text_.append(base + seg, i_ - seg);
      if (!escape()) return false;
      seg = i_;
    }
  }

  bool hex4(std::size_t at, std::uint32_t& v) const {
    return json_hex4(reinterpret_cast<const char*>(p_), n_, at, v);
  }

  bool escape() {
    if (i_ + 1 >= n_) return false;
    const unsigned char e = p_[i_ + 1];
    if (e == 'u') {
      std::uint32_t cp;
      if (!hex4(i_ + 2, cp)) return false;
      i_ += 6;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        std::uint32_t lo;
        if (i_ + 1 >= n_ || p_[i_] != '\\' || p_[i_ + 1] != 'u' || !hex4(i_ + 2, lo) || lo < 0xDC00 || lo > 0xDFFF)
          return false;
        i_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      }
      utf8_append(text_, static_cast<char32_t>(cp));
      return true;
    }
    const int plain = json_short_escape(e);
    if (plain < 0) return false;
    text_.push_back(static_cast<char>(plain));
    i_ += 2;
    return true;
  }

  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  TreeBuilder& b_;
  std::vector<bool> stack_;  // true: an object
  bool opened_ = false;
  std::string text_;
};

// ---------------------------------------------------------------- writer

class StringSink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  void put(char c) { s_.push_back(c); }
  void put(const char* p, std::size_t n) { s_.append(p, n); }

 private:
  std::string& s_;
};

class SecretSink {
 public:
  explicit SecretSink(SecretBytes& b) : b_(b) {}
  void put(char c) { b_.push_back(static_cast<std::uint8_t>(c)); }
  void put(const char* p, std::size_t n) { b_.append(as_bytes(std::string_view(p, n))); }

 private:
  SecretBytes& b_;
};

template <class Sink>
class Writer {
 public:
  Writer(Sink& out, bool sorted) : out_(out), sorted_(sorted) {}

  Result<void> run(const Json& v) {
    if (!value(v, 1)) return std::move(*error_);
    return {};
  }

 private:
  bool value(const Json& v, std::size_t depth) {
    if (depth > kJsonMaxDepth) return failed(fail("JSON_TOO_DEEP", "deeper than " + std::to_string(kJsonMaxDepth) + " levels"));
    switch (v.type()) {
      case Json::value_t::null:
        out_.put("null", 4);
        return true;
      case Json::value_t::boolean:
        if (v.get<bool>()) out_.put("true", 4); else out_.put("false", 5);
        return true;
      case Json::value_t::number_integer:
        return integer(v.get<std::int64_t>());
      case Json::value_t::number_unsigned:
        return integer(v.get<std::uint64_t>());
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return failed(fail("JSON_NOT_FINITE"));
        const std::string s = format_float(d);
        out_.put(s.data(), s.size());
        return true;
      }
      case Json::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Json::value_t::array: {
        out_.put('[');
        bool first = true;
        for (const Json& e : v.get_ref<const Json::array_t&>()) {
          if (!first) out_.put(',');
          first = false;
          if (!value(e, depth + 1)) return false;
        }
        out_.put(']');
        return true;
      }
      case Json::value_t::object:
        return object(members_of(v), depth);
      case Json::value_t::binary:
        return failed(fail("JSON_INVALID", "binary value"));
      case Json::value_t::discarded:
        break;
    }
    return failed(fail("JSON_INVALID", "discarded value"));
  }

  bool object(const Members& m, std::size_t depth) {
    // Members of this object take a segment at the end of order_; deeper
    // objects append after it and trim back, so one vector serves every level.
    const std::size_t base = order_.size();
    for (const Member& e : m) order_.push_back(&e);
    const auto seg_begin = [&] { return order_.begin() + static_cast<std::ptrdiff_t>(base); };
    const auto by_name = [](const Member* a, const Member* b) { return a->first < b->first; };
    if (sorted_) {
      std::sort(seg_begin(), order_.end(), by_name);
      auto dup = std::adjacent_find(seg_begin(), order_.end(),
                                    [](const Member* a, const Member* b) { return a->first == b->first; });
      if (dup != order_.end()) return failed(fail("JSON_DUPLICATE_MEMBER", quote_for_detail((*dup)->first)));
    } else if (auto name = repeated_name(m)) {
      return failed(fail("JSON_DUPLICATE_MEMBER", quote_for_detail(*name)));
    }
    out_.put('{');
    for (std::size_t i = base; i < base + m.size(); ++i) {
      if (i != base) out_.put(',');
      const Member* e = order_[i];
      if (!string(e->first)) return false;
      out_.put(':');
      if (!value(e->second, depth + 1)) return false;
    }
    out_.put('}');
    order_.resize(base);
    return true;
  }

  static std::optional<std::string_view> repeated_name(const Members& m) {
    if (m.size() < 2) return std::nullopt;
    if (m.size() <= 16) {
      for (std::size_t i = 1; i < m.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (m[i].first == m[j].first) return std::string_view(m[i].first);
        }
      }
      return std::nullopt;
    }
    std::vector<std::string_view> names;
    names.reserve(m.size());
    for (const Member& e : m) names.emplace_back(e.first);
    std::sort(names.begin(), names.end());
    auto dup = std::adjacent_find(names.begin(), names.end());
    if (dup != names.end()) return *dup;
    return std::nullopt;
  }

  template <class I>
  bool integer(I n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.put(buf, static_cast<std::size_t>(r.ptr - buf));
    return true;
  }

  bool string(const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.put('"');
    const char* p = s.data();
    const std::size_t n = s.size();
    std::size_t run = 0;  // start of the bytes not written yet
    std::size_t i = 0;
    while (i < n) {
      i = json_plain_run(p, i, n);
      if (i == n) break;
      const auto b = static_cast<unsigned char>(p[i]);
      if (b >= 0x80) {
        auto d = utf8_decode_at(s, i);
        if (!d) return failed(fail("JSON_INVALID_UTF8"));
        i += d->length;
        continue;
      }
      if (b >= 0x20 && b != '"' && b != '\\') {
        ++i;
        continue;
      }
      out_.put(p + run, i - run);
      char esc[6] = {'\\', 0, 0, 0, 0, 0};
      std::size_t len = 2;
      switch (b) {
        case '"': esc[1] = '"'; break;
        case '\\': esc[1] = '\\'; break;
        case '\b': esc[1] = 'b'; break;
        case '\t': esc[1] = 't'; break;
        case '\n': esc[1] = 'n'; break;
        case '\f': esc[1] = 'f'; break;
        case '\r': esc[1] = 'r'; break;
        default:
          esc[1] = 'u';
          esc[2] = '0';
          esc[3] = '0';
          esc[4] = kHex[b >> 4];
          esc[5] = kHex[b & 0x0F];
          len = 6;
      }
      out_.put(esc, len);
      run = ++i;
    }
    out_.put(p + run, n - run);
    out_.put('"');
    return true;
  }

  bool failed(Error e) {
    error_ = std::move(e);
    return false;
  }

  Sink& out_;
  const bool sorted_;
  std::vector<const Member*> order_;
  std::optional<Error> error_;
};

// Bytes the writers give for v when no string needs an escape (floats counted
// at their longest), so that a text is written into one reservation instead
// of growing by doubling, which costs a copy and fresh pages per step.
std::size_t written_size_hint(const Json& v, std::size_t depth) {
  if (depth > kJsonMaxDepth) return 0;  // the writer refuses it
  switch (v.type()) {
    case Json::value_t::null: return 4;
    case Json::value_t::boolean: return v.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer: {
      char buf[24];
      return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>()).ptr - buf);
    }
    case Json::value_t::number_unsigned: {
      char buf[24];
      return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>()).ptr - buf);
    }
    case Json::value_t::number_float: return 24;
    case Json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      const auto& a = v.get_ref<const Json::array_t&>();
      std::size_t n = 2 + (a.empty() ? 0 : a.size() - 1);
      for (const Json& e : a) n += written_size_hint(e, depth + 1);
      return n;
    }
    case Json::value_t::object: {
      const Members& m = members_of(v);
      std::size_t n = 2 + (m.empty() ? 0 : m.size() - 1);
      for (const Member& e : m) n += e.first.size() + 3 + written_size_hint(e.second, depth + 1);
      return n;
    }
    default: return 0;
  }
}

Result<std::string> write_plain(const Json& v, bool sorted) {
  std::string out;
  out.reserve(written_size_hint(v, 1));
  StringSink sink(out);
  auto r = Writer<StringSink>(sink, sorted).run(v);
  if (!r) return std::move(r).error();
  return out;
}

Result<SecretString> write_secret(const Json& v, bool sorted) {
  SecretBytes out;
  out.reserve(written_size_hint(v, 1));
  SecretSink sink(out);
  auto r = Writer<SecretSink>(sink, sorted).run(v);
  if (!r) return std::move(r).error();
  return SecretString(std::move(out));
}

// ---------------------------------------------------------------- equality

bool is_int(const Json& v) { return v.is_number_integer(); }  // signed or unsigned storage

bool int_equal(const Json& a, const Json& b) {
  const bool an = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
  const bool bn = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
  if (an != bn) return false;
  if (an) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

bool objects_equal(const Members& a, const Members& b) {
  if (a.size() != b.size()) return false;
  if (a.size() <= 8) {
    for (const Member& e : a) {
      auto it = std::find_if(b.begin(), b.end(), [&](const Member& x) { return x.first == e.first; });
      if (it == b.end() || !json_equal(e.second, it->second)) return false;
    }
    return true;
  }
  std::vector<const Member*> sa, sb;
  sa.reserve(a.size());
  sb.reserve(b.size());
  for (const Member& e : a) sa.push_back(&e);
  for (const Member& e : b) sb.push_back(&e);
  const auto by_name = [](const Member* x, const Member* y) { return x->first < y->first; };
  std::stable_sort(sa.begin(), sa.end(), by_name);
  std::stable_sort(sb.begin(), sb.end(), by_name);
  for (std::size_t i = 0; i < sa.size(); ++i) {
    if (sa[i]->first != sb[i]->first || !json_equal(sa[i]->second, sb[i]->second)) return false;
  }
  return true;
}

}  // namespace

Result<Json> parse_json_reference(std::string_view text, const JsonReadOptions& options) {
  // The lexer skips a byte order mark and takes a NUL byte for the end of the
  // text; JSON has room for neither.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return fail("JSON_INVALID", "byte order mark");
  if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), 0, text.size())) {
    return fail("JSON_INVALID", "NUL byte" + offset_text(static_cast<std::size_t>(static_cast<const char*>(nul) - text.data())));
  }
  TreeBuilder builder(options);
  const bool ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder, Json::input_format_t::json, true, false);
  return builder.finish(ok);
}

Result<Json> parse_json(std::string_view text, const JsonReadOptions& options) {
  if (!text.empty() && std::memchr(text.data(), 0, text.size()) == nullptr) {
    TreeBuilder builder(options);
    bool built = false;
    if (FastReader(text, builder).run(built)) return builder.finish(built);
  }
  return parse_json_reference(text, options);
}

Result<std::string> write_canonical_json(const Json& value) { return write_plain(value, true); }
Result<std::string> write_ordered_json(const Json& value) { return write_plain(value, false); }

Result<void> append_ordered_json(std::string& out, const Json& value, std::size_t room_after) {
  const std::size_t start = out.size();
  out.reserve(start + written_size_hint(value, 1) + room_after);
  StringSink sink(out);
  auto r = Writer<StringSink>(sink, false).run(value);
  if (!r) out.resize(start);
  return r;
}
Result<SecretString> write_canonical_json_secret(const Json& value) { return write_secret(value, true); }
Result<SecretString> write_ordered_json_secret(const Json& value) { return write_secret(value, false); }

std::string format_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX[X].
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool neg = sci.front() == '-';
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(neg ? 1 : 0, epos - (neg ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  const std::string_view es = sci.substr(epos + 1);
  std::from_chars(es.data() + (es.front() == '+' ? 1 : 0), es.data() + es.size(), exp);

  std::string out;
  out.reserve(32);
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(digits.size());
  if (exp >= -4 && exp <= 15) {
    if (exp >= 0) {
      if (nd <= exp + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exp + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  const int ae = exp < 0 ? -exp : exp;
  if (ae < 10) out.push_back('0');
  out += std::to_string(ae);
  return out;
}

bool json_equal(const Json& a, const Json& b) {
  if (is_int(a) || is_int(b)) return is_int(a) && is_int(b) && int_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Json::value_t::object:
      return objects_equal(members_of(a), members_of(b));
    case Json::value_t::binary:
      return a.get_binary() == b.get_binary();
    default:
      return false;
  }
}

bool json_has_repeated_members(const Json& value) {
  if (value.is_array()) {
    for (const Json& e : value.get_ref<const Json::array_t&>()) {
      if (json_has_repeated_members(e)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  const Members& m = members_of(value);
  std::vector<std::string_view> names;
  names.reserve(m.size());
  for (const Member& e : m) {
    names.emplace_back(e.first);
    if (json_has_repeated_members(e.second)) return true;
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

Json json_collapse_repeats(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    auto& a = out.get_ref<Json::array_t&>();
    for (const Json& e : value.get_ref<const Json::array_t&>()) a.push_back(json_collapse_repeats(e));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  Members& dst = members_of(out);
  const Members& src = members_of(value);
  dst.reserve(src.size());
  NameIndex index(&dst);
  for (const Member& e : src) {
    dst.emplace_back(e.first, nullptr);
    const std::size_t last = dst.size() - 1;
    const std::size_t first = index.insert(last);
    if (first != last) dst.pop_back();
    dst[first].second = json_collapse_repeats(e.second);
  }
  return out;
}

void wipe_json_strings(Json& value) {
  if (value.is_string()) {
    auto& t = value.get_ref<std::string&>();
    secure_zero(t.data(), t.size());
    t.clear();
  } else if (value.is_structured()) {
    for (auto& member : value) wipe_json_strings(member);
  }
}

std::size_t json_plain_run(const char* p, std::size_t i, std::size_t n, bool html) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
#if defined(__SSE2__)
  // Sixteen bytes a step: large values are scanned whole on every read and
  // answer, so this loop is most of their parse.
  {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
    // Signed compare: bytes >= 0x80 are negative, so "below 0x20" takes them too.
    const __m128i space = _mm_set1_epi8(0x20);
    for (; i + 16 <= n; i += 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i stop = _mm_or_si128(_mm_cmplt_epi8(w, space),
                                  _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)));
      if (html)
        stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(w, lt), _mm_or_si128(_mm_cmpeq_epi8(w, gt),
                                                                                     _mm_cmpeq_epi8(w, amp))));
      if (const int mask = _mm_movemask_epi8(stop)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Any byte >= 0x80, < 0x20 (the subtraction borrows), '"' or '\\' stops the run.
    const std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
    std::uint64_t stop = (w & kHigh) | below_space | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes));
    if (html) stop |= has_zero(w ^ ('<' * kOnes)) | has_zero(w ^ ('>' * kOnes)) | has_zero(w ^ ('&' * kOnes));
    if (stop) break;
  }
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
    if (html && (b == '<' || b == '>' || b == '&')) break;
  }
  return i;
}

bool json_hex4(const char* p, std::size_t n, std::size_t at, std::uint32_t& v) {
  if (at > n || n - at < 4) return false;
  v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto c = static_cast<unsigned char>(p[at + k]);
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v << 4 | d;
  }
  return true;
}

std::size_t utf8_sequence(const unsigned char* p, std::size_t i, std::size_t n) {
  const unsigned char c = p[i];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && p[i + k] >= lo && p[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}


}  // namespace quorvel
