#include "platform/webshell/bridge_script.hpp"

namespace quorvel::platform {

// Runs in the isolated world: the page's own scripts and every frame lack the
// handler. It answers only messages that this window posted to itself from
// the page origin; replies and events go back the same way, as JSON text.
std::string bridge_script(std::string_view origin) {
  static constexpr std::string_view s = R"JS((() => {
  "use strict";
  const origin = "@ORIGIN@";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  if (!handler || window.top !== window || location.origin !== origin) return;
  const post = (data) => window.postMessage(data, "*");
  // A mark in the shared document lets the page know its shell without a
  // message round trip, so its first frame can already hold what it renders.
  const mark = () => document.documentElement && (document.documentElement.setAttribute("data-quorvel-bridge", "linux"), true);
  if (!mark()) new MutationObserver((_, o) => mark() && o.disconnect()).observe(document, { childList: true });
  window.addEventListener("message", (ev) => {
    if (ev.source !== window || ev.origin !== origin) return;
    const d = ev.data;
    if (!d || typeof d !== "object") return;
    if (d.quorvel === "bridge-ping") {
      post({ quorvel: "bridge-pong", platform: "linux" });
      return;
    }
    if (d.quorvel !== "bridge-request" || typeof d.id !== "number" || typeof d.text !== "string") return;
    const id = d.id;
    handler.postMessage(d.text).then(
      (reply) => post({ quorvel: "bridge-reply", id, text: String(reply) }),
      (err) => post({ quorvel: "bridge-reply", id,
                      text: JSON.stringify({ ok: false, error: String((err && err.message) || err) }) }));
  });
  globalThis.__quorvelDeliver = (name, payload, meta) => {
    const event = { quorvel: "bridge-event", name: String(name), payload: String(payload) };
    if (typeof meta === "string" && meta !== "") event.meta = meta;
    post(event);
    return true;
  };
})();
)JS";
  std::string out(s);
  static constexpr std::string_view mark = "@ORIGIN@";
  out.replace(out.find(mark), mark.size(), origin);
  return out;
}

}  // namespace quorvel::platform
