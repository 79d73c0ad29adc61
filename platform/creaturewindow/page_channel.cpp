/*
 * Carries page text to the native side in two hops: the page-world script tags each text and posts
 * it to its own window, and the isolated script listens there, checks source, origin and tag, and
 * hands the bare string to the WebKit message handler.
 */
#include "platform/creaturewindow/page_channel.hpp"

namespace quorvel::platform {

// A non-string argument is posted as an empty string, because the isolated listener drops a
// message whose text is not a string.
std::string_view page_channel_script() {
  static constexpr std::string_view s = R"JS((() => {
  "use strict";
  if (window.top !== window || location.origin !== "brindlow://app") return;
  const post = window.postMessage.bind(window);
  const webview = Object.freeze({
    hears: true,
    postMessage(text) {
      post({ brindlow_channel: "text", text: typeof text === "string" ? text : "" }, "*");
    },
  });
  const chrome = (typeof globalThis.chrome === "object" && globalThis.chrome) || {};
  Object.defineProperty(chrome, "webview", { value: webview, enumerable: true });
  globalThis.chrome = chrome;
})();
)JS";
  return s;
}

std::string_view isolated_channel_script() {
  static constexpr std::string_view s = R"JS((() => {
  "use strict";
  const origin = "brindlow://app";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brindlow;
  if (!handler || window.top !== window || location.origin !== origin) return;
  window.addEventListener("message", (ev) => {
    if (ev.source !== window || ev.origin !== origin) return;
    const d = ev.data;
    if (!d || typeof d !== "object" || d.brindlow_channel !== "text" || typeof d.text !== "string") return;
    handler.postMessage(d.text);
  });
})();
)JS";
  return s;
}

}  // namespace quorvel::platform
