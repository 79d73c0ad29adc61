import { render } from "preact";
import { install } from "@quorvel/input";
import { create_studio_intro, type StudioIntro } from "@quorvel/opening/opening";
import "@quorvel/opening/opening.css";
import readyUrl from "@quorvel/opening/sound/ready.mp3?url";
import stormUrl from "@quorvel/opening/sound/storm.mp3?url";
import clearingUrl from "@quorvel/opening/sound/clearing.mp3?url";
import { bridge } from "./bridge";
import { errorFacilities, pageClient, record_error, startPageFrameMonitor } from "./page";
import { Shell, installWindowBar } from "./shell";
import { createShell } from "./shell/app";
import { errors } from "./shell/errors";
import { defineWordmark } from "./shell/wordmark";
import { startStreamDelivery } from "./stream-delivery";

const version = typeof __QUORVEL_VERSION__ === "string" ? __QUORVEL_VERSION__ : "0";

export interface BootOptions {
  // Settles the quiet question without asking the runtime (the cold-start bench).
  quiet?: boolean;
}

// Boot: the error vault and its handlers first, the window bar, the quiet
// question, the opening, then the mount (or the full-window notice).
export async function boot(options: BootOptions = {}): Promise<void> {
  errorFacilities();
  let covered = () => false;
  startPageFrameMonitor(() => covered());
  install(document.body, {}, ["keyboard", "mouse"]);
  defineWordmark(window);

  const platform = await bridge().detect();
  const desktop = platform !== null && !/android/i.test(navigator.userAgent);
  // The window is undecorated on every desktop: the page draws its bar.
  if (desktop) installWindowBar(document.body);
  const client = pageClient();
  if (desktop) {
    startStreamDelivery({ bridge: bridge(), win: window, onError: (o, e) => record_error(o, e) });
    client.wire();
  }

  let quiet = options.quiet === true;
  if (desktop && options.quiet === undefined) {
    try {
      quiet = (await bridge().invoke("opening_quiet")) === true;
    } catch {
      quiet = false;
    }
  }

  const shell = createShell({
    client,
    record: record_error,
    contentOrigin: __QUORVEL_CONTENT_ORIGIN__,
    defaultFront: __QUORVEL_DEFAULT_FRONT__,
    securityFront: __QUORVEL_SECURITY_FRONT__,
    desktop,
    win: window,
  });
  covered = () => shell.covered.value;
  shell.setErrorsSource((fn) => errors.subscribe((s) => fn(s.total)));
  document.body.dataset.quiet = quiet ? "1" : "0";

  let intro: StudioIntro | null = null;
  if (!quiet) {
    shell.setCover("intro", true);
    intro = create_studio_intro({ ready_sound_url: readyUrl, storm_music_url: stormUrl, clearing_music_url: clearingUrl }).start();
    void intro.until(document.fonts?.ready ?? Promise.resolve());
    void intro.finished.then(() => shell.setCover("intro", false));
  }

  const root = document.getElementById("app");
  if (!root) return;
  let firstRender: () => void = () => {};
  if (intro) void intro.until(new Promise<void>((r) => (firstRender = r)));
  try {
    render(<Shell shell={shell} version={version} onFirstRender={() => firstRender()} />, root);
  } catch (e) {
    record_error("mount", e, true);
    if (intro) void intro.until(Promise.reject(e instanceof Error ? e : new Error("MOUNT_FAILED"))).catch(() => undefined);
    root.replaceWith(fatalNotice());
  }
  // Quiet: the opening's cover from the first frame lifts as soon as the shell is there.
  if (!intro) document.documentElement.setAttribute("data-opened", "");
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
