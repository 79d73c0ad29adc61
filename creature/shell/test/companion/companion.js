// A companion fixture: opens at once, then each pointer-down takes the next
// step of the scenario and reports itself in the title. "?eggs=1" lays
// three eggs on the first pointer-down and answers their clicks.
"use strict";
const q = new URLSearchParams(location.search);
const tell = (t) => chrome.webview.postMessage(t);
let downs = 0;

function frames(n, side) {
  const c = document.createElement("canvas");
  c.width = c.height = side;
  const g = c.getContext("2d");
  const out = [];
  for (let i = 0; i < n; i++) {
    g.clearRect(0, 0, side, side);
    g.fillStyle = `hsl(${(i * 15) % 360}, 80%, 55%)`;
    g.beginPath();
    g.ellipse(side / 2, side / 2, side * 0.3, side * 0.4, 0, 0, 2 * Math.PI);
    g.fill();
    out.push(c.toDataURL("image/png").replace(/^data:image\/png;base64,/, ""));
  }
  return out;
}

function lay() {
  tell("egg:laying");
  const f = frames(24, 96);
  for (const key of ["e1", "e2", "e3"]) {
    tell("egg:show:" + JSON.stringify({ key, side: 96, every_ms: 180, fly: true, frames: f }));
  }
  tell("title:laid");
}

const steps = q.get("eggs")
  ? [lay, () => tell("game:open"), () => tell("game:close")]
  : [() => tell("body:300"), () => { tell("push:0,0"); tell("push:0.4,0"); }, () => tell("panel:open"),
     () => tell("panel:close")];
addEventListener("pointerdown", () => {
  const step = steps[downs];
  downs++;
  if (step) step();
  if (!q.get("eggs")) tell("title:down:" + downs);
});
globalThis.brindlow_sound = (on) => tell("title:sound:" + on);
globalThis.brindlow_close = () => tell("closed");
globalThis.brindlow_egg = (key) => {
  tell("title:egg:" + key);
  tell("egg:picked:" + key + ":INV:with:colons");
};
addEventListener("load", () => requestAnimationFrame(() => {
  tell("opened");
  tell("title:opened");
}));
