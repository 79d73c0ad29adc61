// A stains fixture: probes the shell, drops one stain from the body's
// centre when "?drop=ID" asks for it, and reports every answer in the title
// as words appended to the title.
"use strict";
const q = new URLSearchParams(location.search);
const tell = (t) => chrome.webview.postMessage(t);
const say = (m) => chrome.webview.postMessage(JSON.stringify(m));
const words = [];
const note = (w) => { words.push(w); tell("title:" + words.join(" ")); };
let downs = 0;

globalThis.brindlow_stains = (m) => {
  if (m.op === "stain_ready") {
    note("ready");
    const id = q.get("drop");
    if (id) {
      say({ op: "stain_drop", id, host: m.host, sequence: 1, mass: Number(q.get("mass") ?? 0), seed: 0,
            phase: "liquid", x: innerWidth / 2, y: innerHeight / 2, muted: true });
    }
  } else if (m.op === "stain_receipt") note("receipt:" + m.accepted + ":" + (m.reason ?? ""));
  else if (m.op === "stain_state") note("state:" + m.count);
  else if (m.op === "act_marker") note("impact");
  else if (m.op === "stain_cleaned") note("cleaned:" + m.id);
};
addEventListener("pointerdown", () => { downs++; note("down:" + downs); });
addEventListener("load", () => requestAnimationFrame(() => {
  tell("opened");
  tell("body:160");
  say({ op: "stain_probe" });
}));
