#pragma once
// The page's plain texts and the window's calls into the page: parsers of
// the page's reports, and the one builder of call scripts, whose arguments
// come only from the serializers below (never from page text).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::shell {

// "^(?:BRINDLOW|STORAGE)_[A-Z_0-9]{1,64}(?::[a-z_]{1,32})?$"
bool public_code(std::string_view text);

struct ActivityState {
  std::string phase, code;
};
// "state:<phase>:<code>", at most 128 bytes.
std::optional<ActivityState> activity_state(std::string_view text);
// The log line of a "nursery:..." report ("nursery=waiting active_min=12 ..."),
// at most 128 bytes.
std::optional<std::string> nursery_state(std::string_view text);

// A page number: plain decimal (no sign, blank or hex), finite, above 0;
// at most 4096, rounded.
std::optional<std::int32_t> page_size_number(std::string_view text);
// "x,y": exactly two plain decimals (either sign).
std::optional<std::pair<double, double>> page_push(std::string_view text);

// The "failed:" text for the log: cut to at most 2000 bytes at a UTF-8
// boundary, control bytes and invalid UTF-8 written \xNN.
std::string failed_log_text(std::string_view text);

// Serializers of call arguments.
std::string js_text(std::string_view text);  // a quoted JSON string, safe in a script
inline std::string js_bool(bool on) { return on ? "true" : "false"; }

// "globalThis.N && globalThis.N(ARGS)"
std::string page_call(std::string_view name, std::string_view args = {});
// The page's farewell; a page without brindlow_close answers "closed" itself.
inline constexpr std::string_view kCloseScript =
    "globalThis.brindlow_close ? globalThis.brindlow_close() : chrome.webview.postMessage('closed')";

}  // namespace quorvel::shell
