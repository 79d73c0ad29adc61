import { render } from "preact";
import { install } from "@quorvel/input";
import { bridge } from "./bridge";
import { errorFacilities, pageClient, startPageFrameMonitor } from "./page";
import { Shell, installWindowBar, recordError } from "./shell";
import { startStreamDelivery } from "./stream-delivery";

// Boot order of the page: error vault and its handlers, command client,
// window bar, quiet start, mount.
async function boot(): Promise<void> {
  errorFacilities();
  const client = pageClient();
  // The page is covered only by the surface, which is not shown at start.
  startPageFrameMonitor(() => document.body.dataset.covered === "1");
  // The page-wide input: keyboard and mouse on the body (the stage adds its own).
  install(document.body, {}, ["keyboard", "mouse"]);

  const platform = await bridge().detect();
  const desktop = platform !== null && !/android/i.test(navigator.userAgent);
  if (desktop && (/Windows/.test(navigator.userAgent) || platform === "linux")) installWindowBar(document.body);
  // Early, and before the mount: the shell declares the page ready as it mounts.
  if (desktop) {
    startStreamDelivery({ bridge: bridge(), win: window, onError: recordError });
    client.wire();
    void client.run("get:session/subject").then((r) => {
      if (r.ok && r.data !== null && r.data !== undefined) client.subject.set(r.data);
      else if (!r.ok) recordError("boot.subject", new Error(r.error || "SUBJECT_RECALL_FAILED"));
    });
  }

  let quiet = false;
  if (desktop) {
    try {
      quiet = (await bridge().invoke("opening_quiet")) === true;
    } catch {
      quiet = false;
    }
  }

  const root = document.getElementById("app");
  if (!root) return;
  try {
    render(<Shell quiet={quiet} desktop={desktop} />, root);
  } catch (e) {
    recordError("mount", e);
    root.replaceWith(fatalNotice());
  }
}

function fatalNotice(): HTMLElement {
  const div = document.createElement("div");
  div.className = "fatal";
  const h = document.createElement("h1");
  h.textContent = "a runtime tropeçou ao acordar";
  const p = document.createElement("p");
  p.textContent = "o erro ficou guardado no vault — reabra o app para tentar de novo";
  div.append(h, p);
  return div;
}

void boot();
