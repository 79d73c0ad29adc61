// A stains fixture: once the companion has collapsed it probes the shell,
// then drops the stains "?drops=ID:SEED:top|bottom,..." asks for one after
// another, from the top or bottom centre of the view, and appends every
// answer to the title as a word.
"use strict";
const q = new URLSearchParams(location.search);
const tell = (t) => chrome.webview.postMessage(t);
const say = (m) => chrome.webview.postMessage(JSON.stringify(m));
const words = [];
const note = (w) => { words.push(w); tell("title:" + words.join(" ")); };
const drops = (q.get("drops") || "").split(",").filter(Boolean).map((d) => d.split(":"));
let host = "", sequence = 0, downs = 0, probed = false;

function next() {
  const d = drops.shift();
  if (!d) return;
  const [id, seed, where] = d;
  sequence++;
  say({ op: "stain_drop", id, host, sequence, mass: 0, seed: Number(seed), phase: "liquid",
        x: innerWidth / 2, y: where === "top" ? 0 : innerHeight, muted: true });
}

globalThis.brindlow_stains = (m) => {
  if (m.op === "stain_ready") {
    note("ready");
    host = m.host;
    next();
  } else if (m.op === "stain_receipt") {
    note("receipt:" + m.accepted + ":" + (m.reason ?? ""));
    next();
  } else if (m.op === "stain_state") note("state:" + m.count);
  else if (m.op === "act_marker") note("impact");
  else if (m.op === "stain_cleaned") note("cleaned:" + m.id);
};
// The release point is read from the page's own layout: probe once the
// window has its collapsed size, not while the whole-screen form shrinks.
function probe() {
  if (probed || innerWidth > 400) return;
  probed = true;
  say({ op: "stain_probe" });
}
addEventListener("resize", probe);
addEventListener("pointerdown", () => { downs++; note("down:" + downs); });
addEventListener("load", () => requestAnimationFrame(() => {
  tell("opened");
  probe();
}));
