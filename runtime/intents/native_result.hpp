#pragma once
// The page's argument of `resolve_intent` and its answer.
#include <cstdint>
#include <optional>
#include <string>

#include "common/core/json.hpp"
#include "common/core/result.hpp"

namespace quorvel::intents {

struct ResolvePayload {
  std::string command;
  std::optional<Json> params;  // absent when the page sent none or null
};

// The object {command, params} (other members skipped) or the array
// [command, params]; anything else is
// "ARGUMENT_INVALID: resolve_intent.payload: <what>".
Result<ResolvePayload> read_resolve_payload(const Json& payload);

struct NativeResult {
  bool ok = false;
  std::string command;
  std::string source;
  Json data;                                 // null when there is none; always null when !ok
  std::optional<std::string> error;          // set exactly when !ok
  std::optional<std::string> delivery;       // "complete", "deferred", "quarantined", "degraded"
  std::optional<std::string> delivery_error;
  std::optional<std::uint32_t> upstream_status;
  std::optional<Json> upstream_error;

  static NativeResult success(std::string command, std::string source, Json data);
  static NativeResult failure(std::string command, std::string source, std::string error);

  // Only an integer 100..599 is kept; anything else leaves the member unset.
  void set_upstream_status(const Json& status);
  // Only an object with a text `code` is kept.
  void set_upstream_error(const Json& error);

  // The members in their fixed order, the optional four only when set.
  Json to_json() const;
};

// The answer's text: "JSON_INVALID_UTF8" and the like when the data cannot
// be written.
Result<std::string> write_native_result(const NativeResult& result);

}  // namespace quorvel::intents
