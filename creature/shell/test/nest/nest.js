// A page that stands in for the creature's page nest: it answers a member
// core request with a stand-in pair, sends one part on each cord it is given
// and names in its title, in order, every nest message it heard.
"use strict";
const tell = (t) => chrome.webview.postMessage(t);
const heard = [];
const note = (t) => {
  heard.push(t);
  tell("title:" + heard.join(","));
};
const core = "a".repeat(128);
globalThis.brindlow_nest = (m) => {
  switch (m.op) {
    case "nest_state":
      if (m.enabled && !heard.includes("on")) note("on");
      if (m.pending && m.pending.length && !heard.includes("pending=" + m.pending[0].sas)) {
        note("pending=" + m.pending[0].sas);
      }
      break;
    case "nest_bear":
      note("bear");
      tell(JSON.stringify({ op: "nest_wu", request: m.request,
        pair: { fingerprint: core, units_sha512: "b".repeat(128), wu: { source: "x" }, ji: {} } }));
      break;
    case "nest_cord":
      note("cord=" + (m.member && m.member.fingerprint === core ? "core" : "other"));
      tell(JSON.stringify({ op: "nest_part", cord: m.cord, data: "WFla" }));
      break;
    case "nest_part":
      note("part=" + m.data);
      break;
    default:
      note(m.op);
  }
};
addEventListener("load", () => {
  tell(JSON.stringify({ op: "nest_probe" }));
  tell("opened");
  tell("title:opened");
});
