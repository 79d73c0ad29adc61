// The page's singletons, wired once: the error facilities first (so every
// later failure is kept), then the command client, published as a frozen
// `window.Quorvel`.
import { bridge } from "./bridge";
import { createCommandClient, type CommandClient } from "./client/client";
import { streamDelivery } from "./stream-delivery";
import { installErrorVault, type ErrorFacilities } from "./vault/install";
import { sanitizeDetail } from "./vault/detail";
import { startFrameMonitor } from "./vault/frame-monitor";
import { createRest, type Rest } from "./stage/rest";


let facilities: ErrorFacilities | null = null;
let client: CommandClient | null = null;
let nativeAnswer: Promise<boolean> | null = null;
let rest: Rest | null = null;

function isNative(): Promise<boolean> {
  if (!nativeAnswer) {
    nativeAnswer = bridge()
      .detect()
      .then((p) => p !== null && !/android/i.test(navigator.userAgent));
  }
  return nativeAnswer;
}

export function errorFacilities(): ErrorFacilities {
  if (!facilities) {
    facilities = installErrorVault({
      win: window,
      storage: () => window.localStorage,
      send: (params) => pageClient().run("put:diagnostics/log", params),
    });
  }
  return facilities;
}

export function record_error(origin: string, error: unknown, fatal = false): void {
  errorFacilities().vault.record_error(origin, error, fatal);
}

export function pageClient(): CommandClient {
  if (!client) {
    const vault = errorFacilities().vault;
    client = createCommandClient({
      invoke: (name, args) => bridge().invoke(name, args),
      native: isNative,
      delivery: streamDelivery,
      vault,
      version: typeof __QUORVEL_VERSION__ === "string" ? __QUORVEL_VERSION__ : "0",
      win: window,
      browser: window,
      doc: document,
    });
    Object.defineProperty(window, "Quorvel", { value: client.api, writable: false, configurable: false, enumerable: false });
  }
  return client;
}

export { sanitizeDetail };

// The stage canvas's own changes (its size, its quality) are not news on screen.
const stageCanvas = (t: unknown) => t instanceof HTMLCanvasElement && t.classList.contains("stage");

export function pageRest(): Rest {
  rest ??= createRest({ win: window, doc: document, now: () => performance.now(), ignore: stageCanvas });
  return rest;
}

export function startPageFrameMonitor(covered: () => boolean): () => void {
  return startFrameMonitor({
    win: window,
    doc: document,
    covered,
    log_info: (o, m) => errorFacilities().log.log_info(o, m),
    rest: pageRest(),
  });
}
