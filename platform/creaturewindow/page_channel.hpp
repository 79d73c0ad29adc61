#pragma once
// The creature page's channel to its window, on the runtime's pattern: the
// handler lives in an isolated script world; the page world gets only
// `chrome.webview.postMessage(text)`, which posts to the isolated script.
#include <string_view>

namespace quorvel::platform {

inline constexpr const char* kChannelWorld = "brindlow-channel";
inline constexpr const char* kChannelHandler = "brindlow";

// Page world, top frame, document start.
std::string_view page_channel_script();
// Isolated world: forwards only its own window's messages on the page origin.
std::string_view isolated_channel_script();

}  // namespace quorvel::platform
