// A frame-rate summary of the page, written into the diagnostics log.

export interface FrameWindow {
  requestAnimationFrame(fn: (t: number) => void): number;
  cancelAnimationFrame(id: number): void;
}

export interface FrameDocument {
  readonly hidden: boolean;
  addEventListener(type: "visibilitychange", fn: () => void): void;
  removeEventListener(type: "visibilitychange", fn: () => void): void;
}

export interface FrameReport {
  phase: "coberto" | "app";
  fps: number;
  frame_ms: number;
  worst_ms: number;
  frames: number;
  janks: number;
}

export interface FrameMonitorOptions {
  win: FrameWindow;
  doc: FrameDocument;
  covered(): boolean;
  log_info(origin: string, message: string): void;
  onReport?(r: FrameReport): void;
  // At rest the page draws nothing, so there is no frame to count: it waits.
  rest?: { readonly resting: boolean; subscribe(fn: (resting: boolean) => void): () => void };
}

export function startFrameMonitor(opts: FrameMonitorOptions): () => void {
  let raf: number | null = null;
  let prev: number | null = null;
  let total = 0;
  let frames = 0;
  let janks = 0;
  let worst = 0;
  let stopped = false;

  const reset = () => {
    total = 0;
    frames = 0;
    janks = 0;
    worst = 0;
  };

  function tick(t: number): void {
    raf = null;
    if (stopped || opts.rest?.resting) return;
    if (prev !== null) {
      const gap = t - prev;
      if (gap > 2000) reset();
      else if (gap >= 0) {
        total += gap;
        frames++;
        if (gap > 50) janks++;
        if (gap > worst) worst = gap;
        if (total >= 15_000 && frames >= 24) {
          const mean = total / frames;
          const r: FrameReport = {
            phase: opts.covered() ? "coberto" : "app",
            fps: Math.round(1000 / mean),
            frame_ms: Math.round(mean * 10) / 10,
            worst_ms: Math.round(worst * 10) / 10,
            frames,
            janks,
          };
          opts.log_info(
            "stage.frame",
            `${r.phase} · ${r.fps} fps · quadro ${r.frame_ms}ms · pior ${r.worst_ms}ms · engasgos ${r.janks}/${r.frames}`,
          );
          opts.onReport?.(r);
          reset();
        }
      }
    }
    prev = t;
    raf = opts.win.requestAnimationFrame(tick);
  }

  const run = () => {
    if (raf === null && !stopped && !opts.doc.hidden && !opts.rest?.resting) raf = opts.win.requestAnimationFrame(tick);
  };
  const halt = () => {
    if (raf !== null) opts.win.cancelAnimationFrame(raf);
    raf = null;
  };
  // Shown again: a fresh window.
  const afresh = () => {
    prev = null;
    reset();
    run();
  };
  // Awake again: the window goes on, leaving out the time at rest (there is no
  // frame in it), so a page that rests often still reports.
  const resume = () => {
    prev = null;
    run();
  };
  const onVisibility = () => (opts.doc.hidden ? halt() : afresh());
  opts.doc.addEventListener("visibilitychange", onVisibility);
  const offRest = opts.rest?.subscribe((resting) => (resting ? halt() : resume())) ?? (() => undefined);
  run();
  return () => {
    stopped = true;
    halt();
    offRest();
    opts.doc.removeEventListener("visibilitychange", onVisibility);
  };
}
