// Test-build page: the real boot, started quietly in the shown window, reports
// its first contentful paint (page clock and origin) for the cold-start bench,
// with the load's milestones to see where the time goes.
import { boot } from "./boot";
import { bridge } from "./bridge";

const evaluated = performance.now();
let booted = -1;
// The frames the page got before its paint: a gap is a busy main thread.
const frames: number[] = [];
const onFrame = (t: number) => {
  frames.push(Math.round(t));
  if (frames.length < 120) requestAnimationFrame(onFrame);
};
requestAnimationFrame(onFrame);
// Timers beside them: they run while a stalled frame waits on something else.
const ticks: number[] = [];
const ticker = setInterval(() => {
  ticks.push(Math.round(performance.now()));
  if (ticks.length >= 60) clearInterval(ticker);
}, 25);

function milestones(): Record<string, unknown> {
  const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming | undefined;
  const ms = (v: number | undefined) => (typeof v === "number" ? Math.round(v) : -1);
  const resources = (performance.getEntriesByType("resource") as PerformanceResourceTiming[]).map((r) => [
    r.name.replace(/^.*\//, ""),
    ms(r.startTime),
    ms(r.responseEnd),
  ]);
  return {
    response_start_ms: ms(nav?.responseStart),
    response_end_ms: ms(nav?.responseEnd),
    dom_interactive_ms: ms(nav?.domInteractive),
    module_evaluated_ms: Math.round(evaluated),
    boot_rendered_ms: Math.round(booted),
    resources,
    frames: [...frames],
    ticks: [...ticks],
  };
}

new PerformanceObserver((list, observer) => {
  const fcp = list.getEntries().find((e) => e.name === "first-contentful-paint");
  if (!fcp) return;
  observer.disconnect();
  bridge()
    .invoke("cold_start_report", { time_origin_ms: performance.timeOrigin, fcp_ms: fcp.startTime, ...milestones() })
    .catch(() => undefined);
}).observe({ type: "paint", buffered: true });

void boot({ quiet: true }).then(() => (booted = performance.now()));
