import { install } from "@quorvel/input";
import { useEffect, useRef } from "preact/hooks";
import { quadrantOf } from "../lab/catalogue";
import type { Shell } from "../shell/app";
import { compassHandlers } from "../screens/compass";
import { DIRECTION_COLOURS, EIGHT_COLOURS, startStage, type Rgb } from "./aurora";
import { errorFacilities, pageRest } from "../page";
import { afterFirstPaint } from "./first-paint";

const DIRECTION_MS = 4200;
const CYCLE_MS = 4500;

export function targetColours(shell: Shell, now: number, reduced: boolean): [Rgb, Rgb] {
  const screen = shell.screen.value;
  if (screen === "home" || screen === "auth") {
    const i = reduced ? 0 : Math.floor(Date.now() / CYCLE_MS) % EIGHT_COLOURS.length;
    return [EIGHT_COLOURS[i], EIGHT_COLOURS[(i + 3) % EIGHT_COLOURS.length]];
  }
  if (screen === "lab") {
    const q = quadrantOf(shell.lab.snapshot().group ?? "") ?? "ps";
    return [DIRECTION_COLOURS[q], EIGHT_COLOURS[1]];
  }
  const last = shell.lastDirection.value;
  if (last && now - last.at < DIRECTION_MS) return [DIRECTION_COLOURS[last.direction], EIGHT_COLOURS[2]];
  return [EIGHT_COLOURS[0], EIGHT_COLOURS[1]];
}

export function StageBackground({ shell }: { shell: Shell }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const covered = shell.covered.value;
  const stage = useRef<ReturnType<typeof startStage> | null>(null);
  const coveredNow = useRef(covered);
  coveredNow.current = covered;
  const startOn = (c: HTMLCanvasElement) => {
    const reduced = window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
    const s = startStage({
      canvas: c,
      win: window,
      log_info: (o, m) => errorFacilities().log.log_info(o, m),
      target: () => targetColours(shell, Date.now(), reduced),
      rest: pageRest(),
    });
    // It may start after the page was covered: it pauses as the cover says now.
    s.setPaused(coveredNow.current);
    stage.current = s;
    shell.pulses.add(s.pulse);
    return () => {
      shell.pulses.delete(s.pulse);
      stage.current = null;
      s.destroy();
    };
  };
  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    // The stage's own input: a press runs what the compass shown has registered.
    const kit = install(c, {}, ["keyboard", "mouse", "touch"]);
    const offs = (["si", "ps", "ga", "om"] as const).map((d) => kit.on.press[d](() => compassHandlers[d]?.()));
    let done = false;
    let stop = () => {};
    // The first paint comes first: the stage's set-up would hold it back.
    void afterFirstPaint(window).then(() => {
      if (!done) stop = startOn(c);
    });
    return () => {
      done = true;
      stop();
      offs.forEach((off) => off());
      kit.destroy();
    };
  }, [shell]);
  useEffect(() => {
    stage.current?.setPaused(covered);
  }, [covered]);
  return <canvas ref={canvas} class="stage" tabIndex={-1} aria-hidden="true" />;
}
