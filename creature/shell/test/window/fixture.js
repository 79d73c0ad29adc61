// A fixture page for the creature window's tests. It speaks the window's
// text protocol and reports what it sees in the window title. Its query
// picks the scenario: close=none|silent, scenario=bridge|mic|queue|output|residence.
"use strict";
const q = new URLSearchParams(location.search);
const tell = (t) => chrome.webview.postMessage(t);
const title = (t) => tell("title:" + t);
let seed = "";
let spatial_count = 0;
let last_spatial = "";
let want_spatial = false;
// The window answers "spatial" after every text posted before it: a sync.
const waiting = [];
const sync = () => new Promise((r) => { waiting.push(r); tell("spatial"); });

globalThis.brindlow_spatial = (r) => {
  spatial_count++;
  last_spatial = JSON.stringify(r);
  for (const w of waiting.splice(0)) w();
  if (want_spatial) {
    want_spatial = false;
    title("spatial:" + seed + ":" + last_spatial);
  }
};
if (q.get("close") !== "none") {
  globalThis.brindlow_close = () => { if (q.get("close") !== "silent") tell("closed"); };
}
let mode = "companion";
globalThis.brindlow_mode = (m) => {
  if (m !== mode) title("mode:" + m);
  mode = m;
};
addEventListener("keydown", (e) => {
  if (e.key === "F11") title("saw-f11");
  else if (e.key === "s") { want_spatial = true; tell("spatial"); }
  else if (e.key === "g") tell("game:open");
  else if (e.key === "c") tell("game:close");
});
let hidden_at = 0;
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") {
    hidden_at = spatial_count;
    // A hidden page asks, and must be told nothing.
    tell("spatial");
    // Nothing to wait for: a wrong answer would come within this window.
    setTimeout(() => title("hidden:" + (spatial_count - hidden_at)), 1000);
  } else {
    // Shown again, it is told a fresh record: report once it has come.
    const report = () => title("visible:" + (spatial_count - hidden_at));
    if (spatial_count > hidden_at) report(); else waiting.push(report);
  }
});

async function bridge() {
  const send = async (method, path, size) => {
    const r = await fetch(path, { method, body: new Uint8Array(size) });
    return r.status + " " + (await r.text()).trim();
  };
  const exact = await send("PUT", "/database/x", 201326592);
  const over = await send("PUT", "/database/x", 201326593);
  const post = await send("POST", "/memory", 16777217);
  title("bridge:" + JSON.stringify({ exact, over, post }));
}

// 64 world requests held by the runtime's pipe, a 65th refused at once,
// and one more admitted once the runtime answered one.
async function queue() {
  const post = () => fetch("/residence", { method: "POST", body: '{"operation":"list"}' });
  const held = [];
  for (let i = 0; i < 64; i++) held.push(post().then((r) => r.status));
  const extra = await post();
  const refused = extra.status + " " + (await extra.text()).trim();
  title("queue:refused:" + refused);
  const first = await Promise.race(held);
  const again = post().then((r) => r.status);
  title("queue:released:" + first);
  const all = await Promise.all([...held, again]);
  title("queue:done:" + all.filter((s) => s === 200).length);
}

async function mic() {
  const take = async () => {
    try {
      const s = await navigator.mediaDevices.getUserMedia({ audio: true });
      const t = s.getAudioTracks()[0];
      await new Promise((r) => setTimeout(r, 500));
      return { stream: s, track: t, state: t.readyState };
    } catch (e) {
      return { state: "error:" + e.name };
    }
  };
  const steps = [];
  const first = await take();
  steps.push(first.state);
  const ended = new Promise((r) => first.track ? first.track.addEventListener("ended", () => r("ended")) : r("none"));
  tell("residence:suspended");
  steps.push(await Promise.race([ended, new Promise((r) => setTimeout(() => r("still-live"), 30000))]));
  const second = await take();
  steps.push(second.state === "live" ? "live" : "not-live");
  tell("residence:active");
  await sync();
  const third = await take();
  steps.push(third.state);
  let denied = [];
  for (const c of [{ video: true }]) {
    try { await navigator.mediaDevices.getUserMedia(c); denied.push("allowed"); } catch (e) { denied.push(e.name); }
  }
  await new Promise((resolve) => navigator.geolocation
    ? navigator.geolocation.getCurrentPosition(() => { denied.push("geo-allowed"); resolve(); },
                                               (e) => { denied.push("geo-" + e.code); resolve(); })
    : resolve());
  denied.push("notify-" + (typeof Notification === "undefined" ? "absent" : await Notification.requestPermission()));
  title("mic:" + steps.join(",") + "|" + denied.join(","));
}

// World requests while no runtime listens: each fails, none is logged.
async function residence() {
  const codes = [];
  for (let i = 0; i < 3; i++) {
    const r = await fetch("/residence", { method: "POST", body: '{"operation":"list"}' });
    codes.push(r.status + " " + (await r.text()).trim());
  }
  title("residence:" + codes.join("|"));
}

// The computer's output reaches the page only while the residence is here:
// suspended, neither "sound" nor anything else opens the capture again.
let packets = 0;
let packet_waiter = null;
globalThis.brindlow_output = () => {
  packets++;
  if (packet_waiter) packet_waiter();
};
const next_packet = (ms) => new Promise((r) => {
  const t = setTimeout(() => { packet_waiter = null; r("quiet"); }, ms);
  packet_waiter = () => { clearTimeout(t); packet_waiter = null; r("captured"); };
});
async function output() {
  const steps = [];
  // The capture the window opened when it first showed, while this page loaded.
  steps.push(packets > 0 ? "captured" : await next_packet(10000));
  tell("residence:suspended");
  await sync();
  tell("sound");
  await sync();
  packets = 0;
  // A capture opened by mistake delivers within a few 50 ms packets.
  steps.push(await next_packet(3000));
  tell("residence:active");
  tell("sound");
  steps.push(await next_packet(30000));
  title("output:" + steps.join(","));
}

addEventListener("load", async () => {
  try {
    const ground = await fetch("/ground");
    const engine = await fetch("/engine");
    if (!ground.ok) throw new Error("ground " + ground.status);
    if (engine.ok) seed = (await engine.json()).seed;
    tell("sound");
    title("ready");
    if (q.get("scenario") === "bridge") await bridge();
    if (q.get("scenario") === "mic") await mic();
    if (q.get("scenario") === "queue") await queue();
    if (q.get("scenario") === "output") await output();
    if (q.get("scenario") === "residence") await residence();
  } catch (e) {
    tell("failed:" + e);
  }
});
