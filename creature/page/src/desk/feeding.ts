// Files dropped on the body become food through the shell's feeding desk.
// Nothing of a file (name, path, bytes, object) goes to the mind, diagnostics
// or a store: the page keeps opaque capabilities for the length of one drop.

export const MAX_ITEMS = 64;
export const CODES = [
  'directory', 'reparse', 'virtual', 'protected', 'readonly', 'locked', 'gone', 'too_many', 'unsupported',
  'shortcut', 'expired', 'denied', 'unavailable', 'busy', 'declined', 'cancelled', 'refused', 'unconfirmed',
  'released', 'residence', 'delete_pending',
] as const;
const known_codes = new Set<string>(CODES);
export const public_code = (code: unknown) => (typeof code === 'string' && known_codes.has(code) ? code : 'unsupported');

const TOKEN = /^[a-f0-9]{32}$/;
const DROP_MS = 60_000;

export interface FeedingTransport {
  listen(fn: (reply: unknown) => void): () => void;
  // Throws when the files cannot travel with the message.
  send(request: Record<string, unknown>, files?: ArrayLike<unknown> | null): void;
}

export interface FeedingTimers {
  set_timeout(fn: () => void, ms: number): unknown;
  clear_timeout(handle: unknown): void;
}

export interface FeedingOptions {
  transport: FeedingTransport;
  observe(observation: Record<string, unknown>): Promise<unknown>;
  enabled?: () => boolean;
  nonce?: () => string;
  timers?: FeedingTimers;
}

export interface Feeding {
  ready(): boolean;
  hover(wanted: boolean): boolean;
  drop(files: ArrayLike<unknown>, point?: { x?: number; y?: number }): boolean;
  cancel(): void;
  settled(): Promise<void>;
  destroy(): Promise<void>;
}

interface Drop {
  nonce: string;
  count: number;
  fx: number;
  fy: number;
  session: string | null;
  capabilities: string[];
  all_capabilities: Map<string, string>;
  committed: boolean;
  received: boolean;
  receiving: boolean;
  cancel_requested: boolean;
  timer: unknown;
  done: () => void;
  promise: Promise<void>;
}

export function random_nonce(): string {
  const b = new Uint8Array(16);
  globalThis.crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

const record = (v: unknown): Record<string, unknown> | null =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const body_coord = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.max(-2, Math.min(2, v)) : 0);
const session_text = (v: unknown): v is string => typeof v === 'string' && v.length > 0 && v.length <= 128;

export function create_feeding(options: FeedingOptions): Feeding {
  const { transport, observe } = options;
  const enabled = options.enabled ?? (() => true);
  const nonce = options.nonce ?? random_nonce;
  const timers: FeedingTimers = options.timers ?? {
    set_timeout: (fn, ms) => setTimeout(fn, ms),
    clear_timeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
  let supported = false;
  let current: Drop | null = null;
  let hovering = false;
  let closed = false;
  let cancelled_nonce: string | null = null;

  const tell = (o: Record<string, unknown>) => {
    void observe(o).catch(() => {});
  };
  const send = (request: Record<string, unknown>) => {
    try { transport.send(request); } catch { /* the shell is gone: nothing more to say */ }
  };

  const end = (d: Drop) => {
    timers.clear_timeout(d.timer);
    if (current === d) current = null;
    d.done();
  };

  const cancel = () => {
    const d = current;
    if (!d) return;
    if (d.committed && !d.received) {
      // The files may already be gone: only the receipts tell.
      if (!d.cancel_requested && d.session) send({ op: 'feeding_cancel', session: d.session });
      d.cancel_requested = true;
      return;
    }
    cancelled_nonce = d.nonce;
    if (d.session) send({ op: 'feeding_cancel', session: d.session });
    end(d);
    tell({ kind: 'cancel', session: d.session ?? '', code: 'expired' });
  };

  const on_begun = async (r: Record<string, unknown>) => {
    const d = current;
    if (!d || r.nonce !== d.nonce) {
      if (typeof r.nonce === 'string' && r.nonce === cancelled_nonce && session_text(r.session)) {
        send({ op: 'feeding_cancel', session: r.session });
      }
      return;
    }
    const items = Array.isArray(r.items) ? r.items.map(record) : null;
    if (!items || items.length !== d.count || items.some((i) => i === null)) return;
    if (r.session === undefined && items.every((i) => i!.state === 'rejected')) {
      tell({ kind: 'reject', code: public_code(items[0]!.code) });
      cancel();
      return;
    }
    if (d.session !== null || !session_text(r.session)) return;
    const seen = new Map<string, string>();
    for (const i of items) {
      const cap = i!.capability;
      if (typeof cap !== 'string' || !TOKEN.test(cap) || seen.has(cap)) return;
      if (i!.state !== 'eligible' && i!.state !== 'rejected') return;
      seen.set(cap, i!.state as string);
    }
    d.session = r.session;
    d.all_capabilities = seen;
    d.capabilities = [...seen].filter(([, s]) => s === 'eligible').map(([c]) => c);
    if (!enabled()) return cancel();
    const rejected = seen.size - d.capabilities.length;
    const answer = record(await observe({ kind: 'begin', session: d.session, eligible: d.capabilities.length, rejected, fx: d.fx, fy: d.fy }));
    if (current !== d) return;
    if (!enabled() || answer?.allowed !== true || d.capabilities.length === 0) return cancel();
    d.committed = true;
    await observe({ kind: 'commit', session: d.session });
    if (current !== d || d.cancel_requested) return;
    if (!enabled()) return cancel();
    transport.send({ op: 'feeding_commit', session: d.session, capabilities: d.capabilities });
  };

  const on_receipts = (r: Record<string, unknown>) => {
    const d = current;
    if (!d || !d.committed || d.received || d.receiving || r.session !== d.session) return;
    const receipts = Array.isArray(r.receipts) ? r.receipts.map(record) : null;
    if (!receipts || receipts.length !== d.all_capabilities.size) return;
    const committed = new Set(d.capabilities);
    const seen = new Set<string>();
    let pending = false;
    for (const x of receipts) {
      const cap = x?.capability;
      if (!x || typeof cap !== 'string' || !d.all_capabilities.has(cap) || seen.has(cap)) return;
      seen.add(cap);
      if (!['deleted', 'failed', 'rejected', 'pending'].includes(x.state as string)) return;
      if (!committed.has(cap) && x.state !== 'rejected') return;
      if (x.state === 'pending') pending = true;
    }
    if (pending) return;
    d.receiving = true;
    let deleted = 0;
    const codes: string[] = [];
    for (const x of receipts) {
      if (x!.state === 'deleted') deleted++;
      else if (committed.has(x!.capability as string)) codes.push(public_code(x!.code));
    }
    const hint = r.mass_hint;
    const mass_hint = deleted > 0 && typeof hint === 'number' && Number.isFinite(hint) && hint >= 0 && hint <= 1 ? hint : 0;
    d.received = true;
    end(d);
    tell({ kind: 'receipt', session: d.session, deleted, failed: codes.length, codes, mass_hint });
  };

  const stop_listening = transport.listen((reply) => {
    const r = record(reply);
    if (!r || closed) return;
    try {
      if (r.op === 'feeding_ready') {
        const l = r.limit;
        if (Number.isSafeInteger(l) && (l as number) > 0 && (l as number) <= MAX_ITEMS) supported = true;
      } else if (r.op === 'feeding_begun') {
        on_begun(r).catch(() => cancel());
      } else if (r.op === 'feeding_receipts') {
        on_receipts(r);
      }
    } catch {
      cancel();
    }
  });
  send({ op: 'feeding_probe' });

  const set_hover = (on: boolean) => {
    if (on === hovering) return;
    hovering = on;
    tell({ kind: 'hover', enabled: on });
  };

  return {
    ready: () => supported && !closed && current === null,
    hover(wanted) {
      set_hover(wanted && supported && !closed && current === null);
      return hovering;
    },
    drop(files, point = {}) {
      if (!supported || closed || current !== null || !enabled() || !files || files.length < 1) return false;
      if (files.length > MAX_ITEMS) {
        tell({ kind: 'reject', code: 'too_many' });
        return false;
      }
      const n = nonce();
      if (!TOKEN.test(n)) throw new Error('BRINDLOW_FEEDING_NONCE');
      let done = () => {};
      const promise = new Promise<void>((resolve) => { done = resolve; });
      const d: Drop = {
        nonce: n, count: files.length, fx: body_coord(point.x), fy: body_coord(point.y), session: null,
        capabilities: [], all_capabilities: new Map(), committed: false, received: false, receiving: false,
        cancel_requested: false, timer: null, done, promise,
      };
      current = d;
      d.timer = timers.set_timeout(() => { if (current === d) cancel(); }, DROP_MS);
      set_hover(false);
      try {
        transport.send({ op: 'feeding_begin', nonce: n }, files);
      } catch {
        cancel();
        return false;
      }
      return true;
    },
    cancel,
    settled: () => current?.promise ?? Promise.resolve(),
    async destroy() {
      cancel();
      await (current?.promise ?? Promise.resolve());
      closed = true;
      stop_listening();
    },
  };
}
