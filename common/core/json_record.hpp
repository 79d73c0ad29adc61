#pragma once
// Strict decoding of JSON records against a field table.
//
//   constexpr FieldSpec kMetaFields[] = {
//       {"seq", FieldKind::u64, true},
//       {"note", FieldKind::string},
//       {"payload", FieldKind::any},
//   };
//   constexpr RecordSpec kMeta{.fields = kMetaFields, .refuse_unknown = true};
//   auto r = read_record(text, kMeta);
//   if (!r) return fail("BAD_FRAME", r.error().text);
//   std::uint64_t seq = r->get<std::uint64_t>("seq");
//   std::optional<std::string> note = r->find<std::string>("note");
//
// Rules: members come in any order. A declared field given twice fails, even
// with equal values; unknown members are skipped (or refused with
// refuse_unknown). Values of kind any/object/array are read with "last repeat
// wins" inside (value()), while raw() keeps every repeat for decoding a nested
// record. null on a field means absent unless the field has null_is_value.
// With allow_positional the record may also be an array giving the fields in
// table order: it must reach the last required field and not run past the table.
// Integer kinds take only integer literals that fit the width ("5.0" and
// "1e3" are floats); `number` takes any number.
//
// Errors (detail is the field name): "RECORD_FIELD_MISSING", "RECORD_FIELD_REPEATED",
// "RECORD_FIELD_TYPE", "RECORD_FIELD_UNKNOWN"; "RECORD_SHAPE: <what>" for a
// value that is not an object (or array); JSON_* codes from the reader.
//
// Field tables must outlive the records read with them (use constexpr arrays).
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel {

enum class FieldKind : unsigned char {
  any, object, array, string, boolean,
  number,  // integer or float
  i64, u64, i32, u32, i16, u16, i8, u8,
};

struct FieldSpec {
  std::string_view name;
  FieldKind kind = FieldKind::any;
  bool required = false;
  bool null_is_value = false;  // null is kept as a value instead of meaning absent
};

struct RecordSpec {
  std::span<const FieldSpec> fields;
  bool refuse_unknown = false;
  bool allow_positional = false;
};

class Record;
namespace detail {
Result<Record> decode_record(std::shared_ptr<const Json> owner, const Json& raw, const RecordSpec& spec);
}

// Reads the text with repeats kept (DuplicateMembers::keep), then decodes it.
Result<Record> read_record(std::string_view text, const RecordSpec& spec);
// Decodes a tree read with DuplicateMembers::keep (or built in code). The
// tree must outlive the record. (Not an overload: Json converts from text.)
Result<Record> read_record_tree(const Json& raw, const RecordSpec& spec);

class Record {
 public:
  // Present: given, and not a null that means absent.
  bool has(std::string_view name) const { return slot(name).raw != nullptr; }
  // Present as null (only for null_is_value fields).
  bool is_null(std::string_view name) const {
    const Json* r = slot(name).raw;
    return r != nullptr && r->is_null();
  }
  // The value with repeats inside collapsed (last wins); null when absent.
  const Json& value(std::string_view name) const;
  // The value as read, repeats inside kept: hand it to read_record_tree for a nested record.
  const Json& raw(std::string_view name) const;
  // A declared field decoded as a record of its own; sharing this record's tree.
  Result<Record> nested(std::string_view name, const RecordSpec& spec) const;

  // For a present field whose kind matches T: bool, std::string,
  // std::string_view (into the record), an integer type the field's width fits,
  // double (kind number), Json (a copy of value()).
  template <class T>
  T get(std::string_view name) const;
  // nullopt when absent or null.
  template <class T>
  std::optional<T> find(std::string_view name) const {
    const Slot& s = slot(name);
    if (s.raw == nullptr || s.raw->is_null()) return std::nullopt;
    return get<T>(name);
  }
  template <class T>
  T get_or(std::string_view name, T fallback) const {
    auto v = find<T>(name);
    return v ? std::move(*v) : std::move(fallback);
  }

  const RecordSpec& spec() const { return spec_; }

 private:
  struct Slot {
    const Json* raw = nullptr;
    std::shared_ptr<const Json> collapsed;  // set only when raw holds repeats
  };
  friend Result<Record> detail::decode_record(std::shared_ptr<const Json> owner, const Json& raw,
                                              const RecordSpec& spec);

  const Slot& slot(std::string_view name) const;
  static std::int64_t as_i64(const Json& v);
  static std::uint64_t as_u64(const Json& v);

  std::shared_ptr<const Json> owner_;  // the parsed text, when the record read one
  RecordSpec spec_;
  std::vector<Slot> slots_;
};

template <class T>
T Record::get(std::string_view name) const {
  const Json& v = value(name);
  assert(has(name) && "Record::get on an absent field");
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    assert(v.is_boolean());
    return v.is_boolean() && v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    assert(v.is_string());
    return v.is_string() ? v.get_ref<const std::string&>() : std::string();
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    assert(v.is_string());
    return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    assert(v.is_number_integer());
    const std::int64_t x = v.is_number_integer() ? as_i64(v) : 0;
    assert(std::in_range<T>(x) && "field width wider than the requested type");
    return static_cast<T>(x);
  } else if constexpr (std::is_integral_v<T>) {
    assert(v.is_number_integer());
    const std::uint64_t x = v.is_number_integer() ? as_u64(v) : 0;
    assert(std::in_range<T>(x) && "field width wider than the requested type");
    return static_cast<T>(x);
  } else if constexpr (std::is_same_v<T, double>) {
    assert(v.is_number());
    return v.is_number() ? v.get<double>() : 0.0;
  } else {
    static_assert(!sizeof(T), "Record::get: unsupported type");
  }
}

}  // namespace quorvel
