// Whether the page is at rest: no input and nothing changed on screen for a
// while. What animates only for looks (the stage, the frame monitor's own
// frames) stops then, so a shown window nobody uses costs next to nothing.

export const REST_MS = 5000;

const INPUT = ["pointermove", "pointerdown", "keydown", "wheel", "touchstart", "resize", "focus"] as const;

export interface RestSignal {
  readonly resting: boolean;
  /** Something changed on screen: rest waits its whole delay again. */
  wake(): void;
  subscribe(fn: (resting: boolean) => void): () => void;
}

export interface Rest extends RestSignal {
  destroy(): void;
}

interface Mutations {
  observe(target: unknown, options: MutationObserverInit): void;
  disconnect(): void;
}

export interface RestDeps {
  win: {
    addEventListener(type: string, fn: () => void, options?: AddEventListenerOptions): void;
    removeEventListener(type: string, fn: () => void, options?: AddEventListenerOptions): void;
    setTimeout(fn: () => void, ms: number): number;
    clearTimeout(id: number): void;
    MutationObserver?: new (fn: (records: { target: unknown }[]) => void) => Mutations;
  };
  doc: {
    readonly visibilityState: string;
    readonly body: unknown;
    addEventListener(type: "visibilitychange", fn: () => void): void;
    removeEventListener(type: "visibilitychange", fn: () => void): void;
  };
  now(): number;
  /** Changes to these nodes are the page's own animation, not news. */
  ignore?(target: unknown): boolean;
  rest_ms?: number;
}

export function createRest(deps: RestDeps): Rest {
  const { win, doc, now } = deps;
  const delay = deps.rest_ms ?? REST_MS;
  const listeners = new Set<(resting: boolean) => void>();
  let resting = false;
  let last = now();
  let timer: number | null = null;

  // One timer per delay, not per event: a moving pointer only moves `last`.
  const arm = (ms: number) => {
    timer = win.setTimeout(() => {
      timer = null;
      const left = last + delay - now();
      if (left > 0) return arm(left);
      resting = true;
      listeners.forEach((fn) => fn(true));
    }, ms);
  };
  const wake = () => {
    last = now();
    if (!resting) return;
    resting = false;
    arm(delay);
    listeners.forEach((fn) => fn(false));
  };
  const onVisibility = () => {
    if (doc.visibilityState !== "hidden") wake();
  };
  const opts: AddEventListenerOptions = { capture: true, passive: true };
  INPUT.forEach((t) => win.addEventListener(t, wake, opts));
  doc.addEventListener("visibilitychange", onVisibility);
  const observer = win.MutationObserver
    ? new win.MutationObserver((records) => {
        if (records.some((r) => !deps.ignore?.(r.target))) wake();
      })
    : null;
  observer?.observe(doc.body, { childList: true, subtree: true, characterData: true, attributes: true });
  arm(delay);

  return {
    get resting() {
      return resting;
    },
    wake,
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
    destroy() {
      INPUT.forEach((t) => win.removeEventListener(t, wake, opts));
      doc.removeEventListener("visibilitychange", onVisibility);
      observer?.disconnect();
      if (timer !== null) win.clearTimeout(timer);
      timer = null;
      listeners.clear();
    },
  };
}
