/*
 * Decodes a JSON object, or an array in table order, into a Record of pointers to its values.
 * read_record parses with repeats kept and hands the tree to the record as shared owner, while
 * read_record_tree only borrows the caller's tree; both end in decode_record. That function first
 * matches members to table slots, then checks presence and kind. Accessors look a field up by name
 * and give either the value as read or a collapsed copy made during decoding.
 */
#include "common/core/json_record.hpp"

#include <limits>

#include "common/core/text.hpp"

namespace quorvel {

namespace {

const Json& null_json() {
  // Being static, it can be returned by reference for absent fields whatever the life of the
  // record.
  static const Json kNull;
  return kNull;
}

// True for an integer literal within T's range. is_number_integer holds for unsigned values too,
// so these are picked out first: 18446744073709551615 read as i64 would turn into -1.
template <class T>
bool integer_fits(const Json& v) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) return std::in_range<T>(v.get<std::uint64_t>());
  return std::in_range<T>(v.get<std::int64_t>());
}

bool kind_matches(FieldKind kind, const Json& v) {
  switch (kind) {
    case FieldKind::any: return true;
    case FieldKind::object: return v.is_object();
    case FieldKind::array: return v.is_array();
    case FieldKind::string: return v.is_string();
    case FieldKind::boolean: return v.is_boolean();
    case FieldKind::number: return v.is_number();
    case FieldKind::i64: return integer_fits<std::int64_t>(v);
    case FieldKind::u64: return integer_fits<std::uint64_t>(v);
    case FieldKind::i32: return integer_fits<std::int32_t>(v);
    case FieldKind::u32: return integer_fits<std::uint32_t>(v);
    case FieldKind::i16: return integer_fits<std::int16_t>(v);
    case FieldKind::u16: return integer_fits<std::uint16_t>(v);
    case FieldKind::i8: return integer_fits<std::int8_t>(v);
    case FieldKind::u8: return integer_fits<std::uint8_t>(v);
  }
  return false;
}

// The kinds whose values may contain objects, and therefore repeats further down.
bool is_free(FieldKind kind) {
  return kind == FieldKind::any || kind == FieldKind::object || kind == FieldKind::array;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

std::size_t field_index(const RecordSpec& spec, std::string_view name) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].name == name) return i;
  }
  return kNone;
}

}  // namespace

namespace detail {

Result<Record> decode_record(std::shared_ptr<const Json> owner, const Json& raw, const RecordSpec& spec) {
  const std::size_t n = spec.fields.size();
  std::vector<const Json*> given(n, nullptr);
  if (raw.is_object()) {
    // Walks the member vector itself, where every repeat is an entry of its own; a lookup by name
    // would stop at the first.
    for (const auto& m : raw.get_ref<const Json::object_t&>()) {
      const std::size_t i = field_index(spec, m.first);
      if (i == kNone) {
        if (spec.refuse_unknown) return fail("RECORD_FIELD_UNKNOWN", quote_for_detail(m.first));
        continue;
      }
      // The test is on the pointer, not the value, so a null followed by a string counts as a
      // repeat as well.
      if (given[i] != nullptr) return fail("RECORD_FIELD_REPEATED", spec.fields[i].name);
      given[i] = &m.second;
    }
  } else if (raw.is_array() && spec.allow_positional) {
    const auto& items = raw.get_ref<const Json::array_t&>();
    // One past the last required field: with a and b required and c optional, need is 2, so arrays
    // of 2 or 3 items pass.
    std::size_t need = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (spec.fields[i].required) need = i + 1;
    }
    if (items.size() > n) {
      return fail("RECORD_SHAPE", std::to_string(items.size()) + " items, at most " + std::to_string(n));
    }
    if (items.size() < need) {
      return fail("RECORD_SHAPE", std::to_string(items.size()) + " items, at least " + std::to_string(need));
    }
    for (std::size_t i = 0; i < items.size(); ++i) given[i] = &items[i];
  } else {
    return fail("RECORD_SHAPE", spec.allow_positional ? "not an object or array" : "not an object");
  }

  Record rec;
  rec.owner_ = std::move(owner);
  // Copies the span, not the field table behind it.
  rec.spec_ = spec;
  rec.slots_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FieldSpec& f = spec.fields[i];
    const Json* v = given[i];
    // Done after matching, so a null for a required field is reported as missing rather than as a
    // wrong type, in positional form too.
    if (v != nullptr && v->is_null() && !f.null_is_value) v = nullptr;
    if (v == nullptr) {
      if (f.required) return fail("RECORD_FIELD_MISSING", f.name);
      continue;
    }
    // A null that gets here belongs to a null_is_value field and passes whatever the kind.
    if (!v->is_null() && !kind_matches(f.kind, *v)) return fail("RECORD_FIELD_TYPE", f.name);
    rec.slots_[i].raw = v;
    // The copy is made only when repeats exist; otherwise value() returns the original node.
    if (is_free(f.kind) && json_has_repeated_members(*v)) {
      rec.slots_[i].collapsed = std::make_shared<const Json>(json_collapse_repeats(*v));
    }
  }
  return rec;
}

}  // namespace detail

Result<Record> read_record(std::string_view text, const RecordSpec& spec) {
  auto tree = parse_json(text, {.duplicates = DuplicateMembers::keep});
  if (!tree) return std::move(tree).error();
  auto owner = std::make_shared<const Json>(std::move(tree).value());
  // Bound before owner is moved, since the arguments may be evaluated in either order. The tree
  // stays put on the heap when the pointer moves.
  const Json& root = *owner;
  return detail::decode_record(std::move(owner), root, spec);
}

Result<Record> read_record_tree(const Json& raw, const RecordSpec& spec) {
  // No owner: the record's pointers lead into the caller's tree.
  return detail::decode_record(nullptr, raw, spec);
}

const Record::Slot& Record::slot(std::string_view name) const {
  const std::size_t i = field_index(spec_, name);
  assert(i != kNone && "field not in the record's table");
  static const Slot kAbsent;
  // With asserts compiled out, a name outside the table reads as an absent field.
  return i == kNone ? kAbsent : slots_[i];
}

const Json& Record::value(std::string_view name) const {
  const Slot& s = slot(name);
  if (s.collapsed) return *s.collapsed;
  return s.raw != nullptr ? *s.raw : null_json();
}

const Json& Record::raw(std::string_view name) const {
  const Slot& s = slot(name);
  return s.raw != nullptr ? *s.raw : null_json();
}

Result<Record> Record::nested(std::string_view name, const RecordSpec& spec) const {
  // Passes raw(), so repeats in the nested record are still refused, and shares the owner, so a
  // parsed tree outlives this record if need be. An absent field arrives as null and fails with
  // RECORD_SHAPE.
  return detail::decode_record(owner_, raw(name), spec);
}

// The caller has checked that v is an integer. With asserts off, an unsigned value past the range
// is clamped: 9223372036854775808 gives 9223372036854775807.
std::int64_t Record::as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    assert(std::in_range<std::int64_t>(u));
    return std::in_range<std::int64_t>(u) ? static_cast<std::int64_t>(u) : std::numeric_limits<std::int64_t>::max();
  }
  return v.get<std::int64_t>();
}

// With asserts off, a negative value gives 0.
std::uint64_t Record::as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  const std::int64_t s = v.get<std::int64_t>();
  assert(s >= 0);
  return s >= 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace quorvel
