// Test-build page: the real boot, started quietly in the shown window, reports
// its first contentful paint (page clock and origin) for the cold-start bench.
import { boot } from "./boot";
import { bridge } from "./bridge";

new PerformanceObserver((list, observer) => {
  const fcp = list.getEntries().find((e) => e.name === "first-contentful-paint");
  if (!fcp) return;
  observer.disconnect();
  bridge()
    .invoke("cold_start_report", { time_origin_ms: performance.timeOrigin, fcp_ms: fcp.startTime })
    .catch(() => undefined);
}).observe({ type: "paint", buffered: true });

void boot({ quiet: true });
