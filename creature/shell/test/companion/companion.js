// A companion fixture: opens at once, then each pointer-down takes the next
// step of the scenario and reports itself in the title.
"use strict";
const tell = (t) => chrome.webview.postMessage(t);
let downs = 0;
const steps = [() => tell("body:300"), () => { tell("push:0,0"); tell("push:0.4,0"); }];
addEventListener("pointerdown", () => {
  const step = steps[downs];
  downs++;
  if (step) step();
  tell("title:down:" + downs);
});
globalThis.brindlow_sound = (on) => tell("title:sound:" + on);
globalThis.brindlow_close = () => tell("closed");
addEventListener("load", () => requestAnimationFrame(() => {
  tell("opened");
  tell("title:opened");
}));
