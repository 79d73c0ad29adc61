/*
 * Carries failures as values. An Error is a single text whose code and detail are found again by
 * searching it, and a Result holds either a value or an Error. fail() builds an Error that
 * converts implicitly, so a function can return a value or a failure directly. Callers test ok()
 * before they read either side.
 */
#pragma once
// Failures cross every border as text codes: "CODE" or "CODE: detail".
#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  // An empty detail still writes the separator: code "X" gives "X: ", which has the same code() as
  // Error("X") but does not compare equal to it.
  Error(std::string_view code, std::string_view detail)
      : text(std::string(code) + ": " + std::string(detail)) {}

  // The part before ": " (the whole text when there is no detail).
  std::string_view code() const {
    // Both parts are views into text, so they must not outlive this Error or a change to it.
    auto p = text.find(": ");
    return p == std::string::npos ? std::string_view(text) : std::string_view(text).substr(0, p);
  }
  std::string_view detail() const {
    auto p = text.find(": ");
    return p == std::string::npos ? std::string_view() : std::string_view(text).substr(p + 2);
  }
  bool is(std::string_view c) const { return code() == c; }
  bool operator==(const Error& o) const = default;
};

// True when `code` matches "^[A-Z][A-Z0-9_]{2,63}$", the form codes take on the wire.
bool is_wire_code(std::string_view code);

template <class T>
class [[nodiscard]] Result {
 public:
  // The index names the slot, so ok() can rely on 0 meaning value and 1 meaning error.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  // Returns a reference into this object, so a temporary Result must be consumed within the same
  // expression.
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { assert(!ok()); return *e_; }
  Error&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  // Empty means success, as there is no value to store.
  std::optional<Error> e_;
};

inline Error fail(std::string_view code) { return Error(std::string(code)); }
inline Error fail(std::string_view code, std::string_view detail) { return Error(code, detail); }

}  // namespace quorvel
