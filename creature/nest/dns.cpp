/*
 * Turns DNS messages from wire bytes into Message values and back. Decoding runs one Reader cursor
 * through the header, the questions and, for decode, the three record lists; the first read that
 * fails ends it with DNS_MALFORMED and the half-filled Message is dropped. Encoding goes the other
 * way through one Writer, whose map of names already written lasts for the whole message, so a
 * later record can point back into an earlier one. Both directions must keep the same field order,
 * and pointer offsets count from the first header byte.
 */
#include "creature/nest/dns.hpp"

#include <map>
#include <string_view>

namespace quorvel::nest::dns {
namespace {

constexpr std::size_t kMaxName = 255;  // wire octets, length bytes included
constexpr std::size_t kMaxLabel = 63;
// A pointer adds nothing to a name's length, so a loop made of pointers alone is ended by this
// count: 64 are followed, the 65th refuses the name.
constexpr int kMaxJumps = 64;

Error malformed(std::string_view what) { return Error("DNS_MALFORMED", what); }
Error unwritable(std::string_view what) { return Error("DNS_UNWRITABLE", what); }

// The cursor never passes the end of the message, which is what lets skip subtract it from the
// size without wrapping. A read that fails may already have moved the cursor or filled part of its
// output, so callers give up the message instead of trying again.
class Reader {
 public:
  explicit Reader(ByteView wire) : w_(wire) {}
  std::size_t pos() const { return p_; }
  bool u8(std::uint8_t& v) {
    if (p_ + 1 > w_.size()) return false;
    v = w_[p_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (p_ + 2 > w_.size()) return false;
    v = static_cast<std::uint16_t>(w_[p_] << 8 | w_[p_ + 1]);
    p_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi, lo;
    if (!u16(hi) || !u16(lo)) return false;
    v = std::uint32_t{hi} << 16 | lo;
    return true;
  }
  bool skip(std::size_t n) {
    if (n > w_.size() - p_) return false;
    p_ += n;
    return true;
  }
  // A name at the cursor, following compression pointers anywhere in the message.
  bool name(std::string& out) {
    out.clear();
    std::size_t at = p_, wire_len = 0;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      if (at >= w_.size()) return false;
      std::uint8_t len = w_[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= w_.size() || ++jumps > kMaxJumps) return false;
        std::size_t target = std::size_t{len & 0x3Fu} << 8 | w_[at + 1];
        // Only the first pointer moves the cursor, to just behind its two bytes; the bytes it
        // leads to belong to another place in the message. A name that is a lone pointer at offset
        // 12 leaves the cursor at 14, wherever the text was read from.
        if (!jumped) p_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // Top bits 01 and 10. Past this line len is at most 63, so labels need no length check of
      // their own.
      if (len & 0xC0) return false;  // reserved label types
      // Counts the name as if written out in full, final zero byte included and pointers left out.
      // This also stops a pointer loop that keeps gathering labels.
      wire_len += 1 + len;
      if (wire_len > kMaxName) return false;
      if (len == 0) {
        if (!jumped) p_ = at + 1;
        if (out.empty()) out = ".";
        return true;
      }
      if (at + 1 + len > w_.size()) return false;
      for (std::size_t i = 0; i < len; ++i) {
        char c = static_cast<char>(w_[at + 1 + i]);
        // The label bytes "a.b" become the text "a\.b.", while the two labels "a" and "b" become
        // "a.b.". Writer::name undoes this.
        if (c == '.' || c == '\\') out += '\\';
        out += c;
      }
      out += '.';
      at += 1 + len;
    }
  }

 private:
  ByteView w_;
  std::size_t p_ = 0;
};

bool read_question(Reader& r, Question& q) {
  return r.name(q.name) && r.u16(q.type) && r.u16(q.klass);
}

bool read_record(Reader& r, ByteView wire, Record& rec) {
  std::uint16_t rdlength;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(rec.klass) || !r.u32(rec.ttl) ||
      !r.u16(rdlength))
    return false;
  std::size_t start = r.pos();
  // Checked before end is computed, so the reads and copies below that are bounded by end stay
  // inside the message.
  if (rdlength > wire.size() - start) return false;
  std::size_t end = start + rdlength;
  switch (rec.type) {
    case kTypePtr:
      if (!r.name(rec.target)) return false;
      break;
    case kTypeSrv:
      if (!r.u16(rec.priority) || !r.u16(rec.weight) || !r.u16(rec.port) || !r.name(rec.target))
        return false;
      break;
    case kTypeA:
      if (rdlength != 4) return false;
      // The results of u8 can be ignored: four bytes are known to be there from the two length
      // checks.
      for (auto& b : rec.address) r.u8(b);
      break;
    case kTypeTxt:
      while (r.pos() < end) {
        std::uint8_t n;
        // A string must end inside this record's data, not merely inside the message. With a data
        // length of 2, the bytes 5 'a' fail here: 1 byte is left and 5 are claimed.
        if (!r.u8(n) || r.pos() + n > end) return false;
        rec.texts.emplace_back(reinterpret_cast<const char*>(wire.data() + r.pos()), n);
        r.skip(n);
      }
      break;
    default:
      rec.data.assign(wire.begin() + static_cast<std::ptrdiff_t>(start),
                      wire.begin() + static_cast<std::ptrdiff_t>(end));
      r.skip(rdlength);
      break;
  }
  // Names are read against the whole message, so a target may run past the record's data or stop
  // short of it. Either way the cursor misses end and the record is refused.
  return r.pos() == end;
}

Result<Message> decode_parts(ByteView wire, bool records) {
  Reader r(wire);
  Message m;
  std::uint16_t qd, an, ns, ar;
  if (!r.u16(m.id) || !r.u16(m.flags) || !r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar))
    return malformed("short header");
  // Every question takes at least 5 bytes, every record 11: refuse counts past the end.
  std::size_t left = wire.size() - r.pos();
  // Comes before the resize, so a tiny datagram claiming 65535 questions cannot make it allocate
  // them. The smallest question is a root name (1), type (2) and class (2).
  if (std::size_t{qd} * 5 > left) return malformed("question count past the end");
  m.questions.resize(qd);
  for (auto& q : m.questions)
    if (!read_question(r, q)) return malformed("question");
  if (!records) return m;
  left = wire.size() - r.pos();
  // One sum covers the three lists, because they share the bytes that are left. The 11 are a root
  // name (1), type, class and data length (2 each) and ttl (4).
  if ((std::size_t{an} + ns + ar) * 11 > left) return malformed("record count past the end");
  for (auto [list, n] : {std::pair{&m.answers, an}, {&m.authorities, ns}, {&m.additionals, ar}}) {
    list->resize(n);
    for (auto& rec : *list)
      if (!read_record(r, wire, rec)) return malformed("record");
  }
  if (r.pos() != wire.size()) return malformed("bytes after the last record");
  return m;
}

class Writer {
 public:
  Bytes out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Writes the name, pointing at an earlier copy of its longest known suffix.
  Result<void> name(std::string_view text) {
    std::vector<std::string> labels;
    if (text != ".") {
      if (text.empty() || text.back() != '.') return unwritable("name without its final dot");
      std::string label;
      for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The character after a backslash is taken as it is, so "\." does not end a label. That is
        // why "a\." is refused below: its last dot belongs to the label, which is still open when
        // the text ends.
        if (c == '\\' && i + 1 < text.size()) {
          label += text[++i];
        } else if (c == '.') {
          if (label.empty()) return unwritable("empty label");
          if (label.size() > kMaxLabel) return unwritable("label over 63 bytes");
          labels.push_back(std::move(label));
          label.clear();
        } else {
          label += c;
        }
      }
      if (!label.empty()) return unwritable("name without its final dot");
    }
    // Starts at 1 for the final zero byte. The checks up to here run before the first byte is
    // written, so a refused name leaves out unchanged.
    std::size_t wire_len = 1;
    for (auto& l : labels) wire_len += 1 + l.size();
    if (wire_len > kMaxName) return unwritable("name over 255 bytes");
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::string suffix;
      for (std::size_t j = i; j < labels.size(); ++j) suffix += labels[j] + '\0';
      // Tries the longest suffix first, then shorter ones. After "_tcp.local." was written at
      // offset 12, "x._tcp.local." becomes the label "x" and the pointer C0 0C; a pointer ends the
      // name, so no zero byte follows.
      if (auto it = known_.find(suffix); it != known_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      // A pointer has 14 bits for the offset, since its top two bits mark it as a pointer. Names
      // further into the message are still written, but not remembered as targets.
      if (out.size() < 0x3FFF) known_.emplace(suffix, out.size());
      u8(static_cast<std::uint8_t>(labels[i].size()));
      out.insert(out.end(), labels[i].begin(), labels[i].end());
    }
    u8(0);
    return {};
  }

 private:
  std::map<std::string, std::size_t> known_;  // label sequence → offset
};

Result<void> write_record(Writer& w, const Record& rec) {
  if (auto r = w.name(rec.name); !r) return r;
  w.u16(rec.type);
  w.u16(rec.klass);
  w.u32(rec.ttl);
  // The data length is known only after compression, so two bytes are held open and filled in at
  // the end; 300 becomes 01 2C. An index is kept, not a pointer, because out may reallocate as it
  // grows.
  std::size_t len_at = w.out.size();
  w.u16(0);
  std::size_t start = w.out.size();
  switch (rec.type) {
    case kTypePtr:
      if (auto r = w.name(rec.target); !r) return r;
      break;
    case kTypeSrv:
      w.u16(rec.priority);
      w.u16(rec.weight);
      w.u16(rec.port);
      if (auto r = w.name(rec.target); !r) return r;
      break;
    case kTypeA:
      w.out.insert(w.out.end(), rec.address.begin(), rec.address.end());
      break;
    case kTypeTxt:
      for (const auto& t : rec.texts) {
        if (t.size() > 255) return unwritable("TXT string over 255 bytes");
        w.u8(static_cast<std::uint8_t>(t.size()));
        w.out.insert(w.out.end(), t.begin(), t.end());
      }
      break;
    default:
      w.out.insert(w.out.end(), rec.data.begin(), rec.data.end());
      break;
  }
  std::size_t len = w.out.size() - start;
  if (len > 0xFFFF) return unwritable("record data over 65535 bytes");
  w.out[len_at] = static_cast<std::uint8_t>(len >> 8);
  w.out[len_at + 1] = static_cast<std::uint8_t>(len);
  return {};
}

}  // namespace

Result<Message> decode(ByteView wire) { return decode_parts(wire, true); }
Result<Message> decode_query(ByteView wire) { return decode_parts(wire, false); }

Result<Bytes> encode(const Message& m) {
  // The header has 16 bits for each count, and the casts below would silently cut a larger one.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF ||
      m.authorities.size() > 0xFFFF || m.additionals.size() > 0xFFFF)
    return unwritable("too many entries");
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  for (auto n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()})
    w.u16(static_cast<std::uint16_t>(n));
  for (const auto& q : m.questions) {
    if (auto r = w.name(q.name); !r) return std::move(r).error();
    w.u16(q.type);
    w.u16(q.klass);
  }
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *list)
      if (auto r = write_record(w, rec); !r) return std::move(r).error();
  return std::move(w.out);
}

}  // namespace quorvel::nest::dns
