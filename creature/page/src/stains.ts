// The page's half of the desktop stain talk: what the organism reports (a
// released stain waiting for the desktop, the markers of an act) becomes shell
// messages, and the shell's answers become observations for the mind, in
// order, bounded, and safe to pause around a move of the being.

export type StainRequest = { op: string } & Record<string, unknown>;
export interface StainsTransport {
  listen(fn: (message: unknown) => void): () => void;
  send(request: StainRequest): void;
}
export type StainObservation =
  | { kind: 'ready'; host: string; limit: number }
  | { kind: 'receipt'; host: string; id: string; sequence: number; accepted: boolean; reason: string }
  | { kind: 'state'; host: string; revision: number; count: number; area: number }
  | { kind: 'cleaned'; host: string; id: string; event_id: string; revision: number; mass: number }
  | { kind: 'marker_ack'; marker_id: string };

export interface StainsHooks {
  transport: StainsTransport;
  observe(o: StainObservation): Promise<unknown>;
  position(): { x: number; y: number } | null;
  before_send?(q: { id: string; host: string; sequence: number }): Promise<{ allowed?: unknown } | null | undefined>;
  enabled?(): boolean;
  muted?(): boolean;
  now?(): number;
  on_failure?(error: Error): void;
}

export interface StainsBridge {
  update(product: unknown): void;
  retry(): void;
  resume(): Promise<boolean>;
  pause(): void;
  settled(): Promise<boolean>;
  close(): void;
  available(): boolean;
  pending_count(): number;
}

const ACT_PHASES = ['anticipation', 'effort', 'release', 'recovery', 'closed'];
const ACT_KINDS = ['feeding', 'laying', 'evacuation'];
const MATERIALS = ['solid', 'liquid', 'gas'];
const REFUSALS = ['stale', 'full', 'unsaved', 'invalid', 'other_host', 'residence', 'identity'];
const CLOSING = new Set(['receipt', 'marker_ack', 'cleaned']);
const QUEUE_MAX = 32;
const MARKERS_MAX = 128;
const RETRY_MS = 2000;
const SETTLE_MS = 1500;

const is_hex = (v: unknown, n: number): v is string => typeof v === 'string' && v.length === n && /^[0-9a-f]+$/.test(v);
const is_host = (v: unknown): v is string => is_hex(v, 64);
const is_id = (v: unknown): v is string => is_hex(v, 32);
const is_fraction = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= 1;
const is_revision = (v: unknown): v is number => Number.isSafeInteger(v) && (v as number) >= 0;
const is_object = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const as_error = (e: unknown) => (e instanceof Error ? e : new Error(String(e)));

// A set that forgets its oldest members past a bound.
class BoundedSet {
  private readonly items = new Set<string>();
  constructor(private readonly max: number) {}
  has(v: string) { return this.items.has(v); }
  add(v: string) {
    this.items.delete(v);
    this.items.add(v);
    while (this.items.size > this.max) this.items.delete(this.items.values().next().value as string);
  }
  clear() { this.items.clear(); }
}

interface Pending { id: string; host: string; sequence: number; mass: number; seed: number; phase: string }
interface Entry { value: StainObservation }

export function create_stains_bridge(hooks: StainsHooks): StainsBridge {
  const enabled = () => (hooks.enabled ? hooks.enabled() : true);
  const muted = () => (hooks.muted ? hooks.muted() : false);
  const now = () => (hooks.now ? hooks.now() : performance.now());
  const fail = (e: unknown) => { try { hooks.on_failure?.(as_error(e)); } catch { /* a reporter must not break the bridge */ } };

  let closed = false, paused = false, quiescing = false, supported = false;
  let delivering = false, failed = false, preparing = false;
  let host: string | null = null;
  let last_sequence = 0;
  let terminal_id: string | null = null;
  let pending: Pending | null = null;
  let sent_id: string | null = null;
  let sent_at = -Infinity, probed_at = -Infinity;
  const seen = new BoundedSet(MARKERS_MAX);
  const acked = new BoundedSet(MARKERS_MAX);
  const queue = new Map<string, Entry>();
  let settle: { promise: Promise<boolean>; finish(v: boolean): void; check(): void } | null = null;

  const send = (request: StainRequest) => {
    try {
      hooks.transport.send(request);
      return true;
    } catch (e) {
      fail(e);
      return false;
    }
  };

  const probe = () => {
    if (closed || paused || supported || !enabled() || now() - probed_at < RETRY_MS) return;
    probed_at = now();
    send({ op: 'stain_probe' });
  };

  const has_closing = () => [...queue.values()].some((e) => CLOSING.has(e.value.kind));

  const enqueue = (key: string, value: StainObservation) => {
    if (!queue.has(key) && queue.size >= QUEUE_MAX) {
      failed = true;
      fail(new Error('BRINDLOW_STAIN_QUEUE_LIMIT'));
      return false;
    }
    queue.set(key, { value });  // an existing key keeps its place
    drain();
    return true;
  };

  const drain = (): void => {
    if (closed || delivering || failed || queue.size === 0) { settle?.check(); return; }
    const any = !paused && enabled();
    let key: string | null = null;
    for (const [k, e] of queue) if (any || CLOSING.has(e.value.kind)) { key = k; break; }
    if (key === null) { settle?.check(); return; }
    delivering = true;
    const chosen = key;
    setTimeout(() => {
      const entry = queue.get(chosen);
      if (closed || !entry || (!CLOSING.has(entry.value.kind) && (paused || !enabled()))) {
        delivering = false;
        drain();
        return;
      }
      let result: Promise<unknown>;
      try { result = Promise.resolve(hooks.observe(entry.value)); } catch (e) { result = Promise.reject(e); }
      result.then(() => {
        if (entry.value.kind === 'marker_ack') acked.add(entry.value.marker_id);
        if (queue.get(chosen) === entry) queue.delete(chosen);
        delivering = false;
        drain();
      }, (e) => {
        delivering = false;
        if (closed) return;
        failed = true;
        fail(e);
        settle?.check();
      });
    }, 0);
  };

  const drop = () => {
    const p = pending;
    if (!p || preparing || !supported || p.host !== host || p.id === terminal_id || !enabled() || closed || paused) return;
    if (sent_id === p.id && now() - sent_at < RETRY_MS) return;
    const at = hooks.position();
    if (!at || !Number.isFinite(at.x) || !Number.isFinite(at.y)) return;
    const request: StainRequest = {
      op: 'stain_drop', id: p.id, host: p.host, sequence: p.sequence, mass: p.mass, seed: p.seed, phase: p.phase,
      x: at.x, y: at.y, muted: muted(),
    };
    const sent = () => { if (send(request)) { sent_id = p.id; sent_at = now(); } };
    if (!hooks.before_send) { sent(); return; }
    preparing = true;
    sent_id = p.id;
    sent_at = now();
    let asked: Promise<{ allowed?: unknown } | null | undefined>;
    try { asked = Promise.resolve(hooks.before_send({ id: p.id, host: p.host, sequence: p.sequence })); } catch (e) { asked = Promise.reject(e); }
    asked.then((answer) => {
      preparing = false;
      if (answer?.allowed !== true || closed || paused || !enabled() || pending !== p || p.id === terminal_id) return;
      sent();
    }, (e) => {
      preparing = false;
      fail(e);
    });
  };

  const hear = (m: unknown) => {
    if (closed || !is_object(m)) return;
    if (m.op === 'stain_ready') {
      if (!is_host(m.host) || !Number.isInteger(m.limit) || (m.limit as number) < 1 || (m.limit as number) > 48) return;
      if (host !== null && host !== m.host) return;
      host = m.host;
      supported = true;
      enqueue('ready', { kind: 'ready', host, limit: m.limit as number });
      drop();
      return;
    }
    if (host === null || m.host !== host) return;
    if (m.op === 'stain_receipt') {
      if (!pending || m.id !== pending.id || typeof m.accepted !== 'boolean') return;
      const reason = m.reason;
      const ok = m.accepted
        ? reason === undefined || reason === 'already' || reason === 'cleaned'
        : typeof reason === 'string' && REFUSALS.includes(reason);
      if (!ok) return;
      const id = pending.id;
      const queued = enqueue('receipt:' + id, {
        kind: 'receipt', host, id, sequence: pending.sequence, accepted: m.accepted, reason: (reason as string | undefined) ?? '',
      });
      if (queued) {
        if (m.accepted || reason !== 'unsaved') terminal_id = id;
        sent_at = now();
      }
    } else if (m.op === 'stain_state') {
      // A being may hold up to 48 stored stains.
      if (!is_revision(m.revision) || !Number.isInteger(m.count) || (m.count as number) < 0 || (m.count as number) > 48 || !is_fraction(m.area)) return;
      enqueue('state', { kind: 'state', host, revision: m.revision, count: m.count as number, area: m.area });
    } else if (m.op === 'stain_cleaned') {
      const e = m.event_id;
      if (!is_id(m.id) || typeof e !== 'string' || e.length < 1 || e.length > 128 || !is_revision(m.revision) || (m.revision as number) < 1 || !is_fraction(m.mass)) return;
      enqueue('cleaned:' + e, { kind: 'cleaned', host, id: m.id, event_id: e, revision: m.revision, mass: m.mass });
    }
  };

  const take_pending = (d: unknown) => {
    const valid = is_object(d) && is_id(d.pending_id) && d.pending_released === true && is_fraction(d.pending_mass)
      && is_fraction(d.seed) && MATERIALS.includes(d.phase as string) && is_host(d.pending_host)
      && Number.isSafeInteger(d.pending_sequence) && (d.pending_sequence as number) > 0;
    if (!valid) { pending = null; return; }
    const next: Pending = {
      id: d.pending_id as string, host: d.pending_host as string, sequence: d.pending_sequence as number,
      mass: d.pending_mass as number, seed: Math.floor((d.seed as number) * 4294967295), phase: d.phase as string,
    };
    if (pending && pending.id === next.id) {
      if (pending.host !== next.host || pending.sequence !== next.sequence || pending.mass !== next.mass
        || pending.seed !== next.seed || pending.phase !== next.phase) fail(new Error('BRINDLOW_STAIN_PENDING'));
      return;
    }
    if (next.sequence <= last_sequence) { fail(new Error('BRINDLOW_STAIN_SEQUENCE')); return; }
    pending = next;
    last_sequence = next.sequence;
    sent_at = -Infinity;
  };

  const take_markers = (g: unknown) => {
    if (!is_object(g) || !is_id(g.id) || !Array.isArray(g.markers) || g.markers.length > 6) return;
    for (const m of g.markers as unknown[]) {
      if (!is_object(m) || m.act_id !== g.id || !ACT_KINDS.includes(m.kind as string) || !ACT_PHASES.includes(m.phase as string)
        || m.marker_id !== `${g.id}:${m.phase as string}` || !is_fraction(m.intensity)) continue;
      const marker_id = m.marker_id as string;
      if (!seen.has(marker_id)) {
        if (paused || !enabled()) continue;
        if (!supported) seen.add(marker_id);
        else if (send({ op: 'act_marker', act_id: m.act_id, marker_id, kind: m.kind, phase: m.phase, intensity: m.intensity, muted: muted() })) {
          seen.add(marker_id);
        }
      }
      if (seen.has(marker_id) && !acked.has(marker_id) && !queue.has('marker:' + marker_id)) {
        enqueue('marker:' + marker_id, { kind: 'marker_ack', marker_id });
      }
    }
  };

  const stop = hooks.transport.listen(hear);
  probe();

  const retry = () => {
    failed = false;
    if (!quiescing && enabled()) paused = false;
    probe();
    drain();
    drop();
  };

  return {
    update(product) {
      if (closed || !is_object(product)) return;
      failed = false;
      probe();
      take_pending(product.digestion);
      take_markers(product.gesture);
      drop();
      drain();
    },
    retry,
    pause() { paused = true; },
    settled() {
      paused = true;
      quiescing = true;
      if (closed) return Promise.resolve(false);
      if (settle) return settle.promise;
      failed = false;
      let finish!: (v: boolean) => void;
      const promise = new Promise<boolean>((resolve) => { finish = resolve; });
      const timer = setTimeout(() => {
        if (!settle || settle.promise !== promise) return;
        fail(new Error('BRINDLOW_STAIN_SETTLE_TIMEOUT'));
        own.finish(false);
      }, SETTLE_MS);
      const own = {
        promise,
        finish(v: boolean) {
          clearTimeout(timer);
          if (settle === own) settle = null;
          finish(v);
        },
        check() {
          if (closed || failed) { own.finish(false); return; }
          if (delivering) return;
          if (!has_closing()) { own.finish(true); return; }
          drain();
        },
      };
      settle = own;
      own.check();
      return promise;
    },
    async resume() {
      if (settle && !(await settle.promise)) return false;
      if (closed || failed || delivering || !enabled() || has_closing()) return false;
      quiescing = false;
      paused = false;
      retry();
      return true;
    },
    close() {
      if (closed) return;
      closed = true;
      pending = null;
      queue.clear();
      seen.clear();
      acked.clear();
      stop();
      settle?.finish(false);
    },
    available: () => supported,
    pending_count: () => queue.size,
  };
}

// What one opened being lends the organ: its acts, body and switches.
export interface StainsLife {
  // The being's acts: "stains" takes an observation and answers the organism's product.
  ask(act: 'stains' | 'stains_prepare', value: unknown): Promise<unknown>;
  position(): { x: number; y: number } | null;
  enabled(): boolean;
  muted(): boolean;
}

export interface StainsOrganDeps extends Partial<StainsLife> {
  transport: StainsTransport;
  now?(): number;
  warn?(...a: unknown[]): void;
}

// The being answers an observation with {organism}; older callers gave the product itself.
const product_of = (answer: unknown) => {
  const a = answer as Record<string, unknown> | null;
  return a && typeof a === 'object' && a.organism && typeof a.organism === 'object' ? a.organism : answer;
};

// The conductor's stains organ: one bridge per opened being.
export function stains_organ(deps: StainsOrganDeps) {
  let bridge: StainsBridge | null = null;
  let last_code = '';
  const warn = deps.warn ?? ((...a: unknown[]) => console.warn(...a));
  const on_failure = (e: Error) => {
    const code = /BRINDLOW_[A-Z_]+/.exec(e.message)?.[0] ?? 'BRINDLOW_STAIN_FEEDBACK_FAILED';
    if (code === last_code) return;
    last_code = code;
    warn('[Brindlow] desktop feedback paused:', code);
  };
  return {
    open(given: Partial<StainsLife> = {}) {
      bridge?.close();
      bridge = null;
      const life = { ...deps, ...given };
      const { ask, position, enabled, muted } = life;
      if (!ask || !position || !enabled || !muted) return;
      let own: StainsBridge | null = null;
      own = create_stains_bridge({
        transport: deps.transport,
        observe: async (o) => {
          if (!enabled()) throw new Error('BRINDLOW_ORIGIN_SUSPENDED');
          own?.update(product_of(await ask('stains', o)));
        },
        before_send: async (q) => (enabled() ? (await ask('stains_prepare', q)) as { allowed?: unknown } : { allowed: false }),
        position,
        enabled,
        muted,
        now: deps.now,
        on_failure,
      });
      bridge = own;
    },
    close() { bridge?.close(); bridge = null; },
    pause() { bridge?.pause(); },
    resume() { void bridge?.resume(); },
    settled: () => (bridge ? bridge.settled() : Promise.resolve(true)),
    update(product: unknown) { bridge?.update(product); },
    available: () => bridge?.available() ?? false,
  };
}
