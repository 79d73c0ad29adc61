// Page side of window_bridge_bench: GET /health through the bridge against
// the same path answered in place, then one 192 MiB database PUT.
"use strict";
const tell = (t) => chrome.webview.postMessage(t);
async function rounds(path, n) {
  // performance.now() is clamped to 1 ms here: time batches of ten.
  const per = [];
  for (let i = 0; i < n / 10; i++) {
    const t0 = performance.now();
    for (let k = 0; k < 10; k++) await (await fetch(path, { cache: "no-store" })).text();
    per.push((performance.now() - t0) / 10);
  }
  per.sort((a, b) => a - b);
  return per[Math.floor(per.length / 2)];
}
addEventListener("load", async () => {
  await rounds("/health", 50);  // warm
  await rounds("/bare/health", 50);
  const bridge = await rounds("/health", 500);
  const bare = await rounds("/bare/health", 500);
  tell("bench:health " + bridge.toFixed(3) + " " + bare.toFixed(3));
  const body = new Uint8Array(201326592);
  const t0 = performance.now();
  const r = await fetch("/database/bench", { method: "PUT", body });
  await r.text();
  tell("bench:put " + (performance.now() - t0).toFixed(0) + " " + r.status);
  tell("bench:done");
});
