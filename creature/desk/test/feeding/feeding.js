// A fixture page for feeding: it speaks the feeding texts the way the page's
// transport does and reports what it sees in the window title.
"use strict";
const tell = (t) => chrome.webview.postMessage(t);
const title = (t) => tell("title:" + t);
const events = [];
let announced = null;
let session = null;
let eligible = [];
let last_receipts = "";
const nonce = () => Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
const send = (o) => tell(JSON.stringify(o));

globalThis.brindlow_feeding = (r) => {
  if (r.op === "feeding_dropped") {
    events.push("announced");
    announced = r;
    return;
  }
  if (r.op === "feeding_ready") title("ready:" + r.limit);
  if (r.op === "feeding_begun") {
    session = r.session;
    eligible = r.items.filter((i) => i.state === "eligible").map((i) => i.capability);
    title("begun:" + events.join(",") + ":" + r.items.map((i) => i.state + "/" + (i.code || "")).join(","));
    events.length = 0;
  }
  if (r.op === "feeding_receipts") {
    const text = JSON.stringify({ receipts: r.receipts.map((x) => x.state + "/" + (x.code || "")), mass_hint: r.mass_hint ?? 0 });
    const again = text === last_receipts;
    last_receipts = text;
    title((again ? "again:" : "receipts:") + text);
  }
};
let over = false;
document.addEventListener("dragover", (e) => { e.preventDefault(); if (!over) { over = true; title("dragover"); } });
document.addEventListener("drop", (e) => {
  e.preventDefault();
  events.push("drop");
  // The announcement may trail the DOM drop a little.
  const start = Date.now();
  const go = () => {
    if (!announced && Date.now() - start < 500) return setTimeout(go, 10);
    if (!announced) return title("no-announcement");
    const a = announced;
    announced = null;
    send({ op: "feeding_begin", nonce: nonce(), drop: a.drop, count: a.count });
  };
  go();
});
addEventListener("keydown", (e) => {
  if (e.key === "e" && session) send({ op: "feeding_commit", session, capabilities: eligible });
  if (e.key === "x" && session) send({ op: "feeding_cancel", session });
});
send({ op: "feeding_probe" });
