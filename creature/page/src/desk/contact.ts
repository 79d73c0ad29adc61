// Pressing and stroking the creature's body with the pointer, as bounded
// observations for the mind, sent strictly one after another.

export interface BodyPoint { x: number; y: number; [k: string]: number }

export interface ContactOptions {
  hit(x: number, y: number): BodyPoint | null;
  observe(observation: Record<string, unknown>): Promise<unknown>;
  preview(shown: unknown): void;
  enabled?: () => boolean;
  wall?: () => number;   // wall-clock milliseconds for `at`
  clock?: () => number;  // monotonic milliseconds for the samples
}

export interface PointerLike { pointerId: number; isPrimary: boolean; pointerType: string; button: number; clientX: number; clientY: number }

export interface Contact {
  begin(e: PointerLike): boolean;
  move(e: PointerLike): void;
  tick(): void;
  end(e: PointerLike | null, cancelled?: boolean): void;
  cancel(): void;
  active(): boolean;
  settled(): Promise<void>;
}

const SAMPLE_MIN_MS = 50;
const SAMPLE_MAX_MS = 250;

export function create_contact(o: ContactOptions): Contact {
  const enabled = o.enabled ?? (() => true);
  const wall = o.wall ?? (() => Date.now());
  const clock = o.clock ?? (() => performance.now());
  let touch: { pointer: number; sequence: number; position: BodyPoint; sample_at: number; pending: boolean } | null = null;
  let ending = false;
  let sequence = 0;
  let chain: Promise<void> = Promise.resolve();

  // One after another; a failed send ends the touch it belongs to, without another message.
  const send = (observation: Record<string, unknown>, seq: number) => {
    const p = chain.then(() => o.observe(observation)).then(
      (answer) => {
        const product = answer && typeof answer === 'object' ? (answer as Record<string, unknown>).product : undefined;
        if (seq === sequence && product !== undefined && product !== null) o.preview(product);
      },
      () => {
        if (touch && touch.sequence === seq) {
          touch = null;
          o.preview(null);
        }
      },
    );
    chain = p;
    return p;
  };

  const finish = (cancelled: boolean) => {
    const t = touch;
    if (!t) return;
    touch = null;
    ending = true;
    o.preview(null);
    void send({ kind: 'end', cancelled, sequence: t.sequence }, t.sequence).finally(() => { ending = false; });
  };

  return {
    begin(e) {
      if (touch || ending || !enabled() || !e.isPrimary || (e.pointerType === 'mouse' && e.button !== 0)) return false;
      const position = o.hit(e.clientX, e.clientY);
      if (!position) return false;
      sequence += 1;
      const at = wall();
      touch = { pointer: e.pointerId, sequence, position, sample_at: clock(), pending: false };
      o.preview({ position, pressed: true, at });
      void send({ kind: 'begin', sequence, ...position, at }, sequence);
      return true;
    },
    move(e) {
      if (!touch || e.pointerId !== touch.pointer) return;
      const position = enabled() ? o.hit(e.clientX, e.clientY) : null;
      if (!position) return finish(true);
      touch.position = position;
      o.preview({ position, pressed: true, at: wall() });
    },
    tick() {
      const t = touch;
      if (!t || t.pending) return;
      const now = clock();
      const elapsed = Math.min(SAMPLE_MAX_MS, Math.max(0, now - t.sample_at));
      if (elapsed < SAMPLE_MIN_MS) return;
      t.sample_at = now;
      t.pending = true;
      void send({ kind: 'sample', sequence: t.sequence, ...t.position, elapsed_ms: elapsed, at: wall() }, t.sequence)
        .then(() => { t.pending = false; });
    },
    end(e, cancelled = false) {
      if (!touch || (e && e.pointerId !== touch.pointer)) return;
      finish(cancelled);
    },
    cancel() { finish(true); },
    active: () => touch !== null,
    settled: () => chain,
  };
}
