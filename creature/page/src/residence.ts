// The residence coordinator: keeps this device's view of where the creature
// lives in step with the world and carries out moves. A source suspends and
// uploads the sealed snapshot; a destination downloads and checks it, prepares
// the core, activates it here and wakes it. The pending call lives in the
// journal, so a move resumes after a failure or a restart.
import { fail, text_of } from './simulation/codes.js';
import { snapshot_text } from './simulation/genome.js';

type Rec = Record<string, any>;

export const PART_BYTES = 163840;
export const MAX_PARTS = 512;
export const RESIDENCE_RESTING_MS = 30000;
export const RESIDENCE_MOVING_MS = 2500;
export const RESIDENCE_PURPOSE = 'quorvel.brindlow.residence.v1';

export interface ResidenceOptions {
  keys: { dsa_public_key: string; kem_public_key: string };
  sign: (value: Rec) => Promise<string> | string;
  spatial: () => { device_id?: string; t_id?: string } | null;
  transport: (request: { operation: string; command?: Rec }) => Promise<any>;
  journal: { load(): Promise<any>; save(value: unknown): Promise<void> };
  local: () => { being_id: string; active: boolean; generation: number } | null;
  suspend: (recipient: { dsa_public_key: string; kem_public_key: string }, context: Rec) => Promise<unknown>;
  fence?: (residence: Rec) => Promise<unknown>;
  prepare: (packet: unknown, source_public: string, context: Rec) => Promise<Rec>;
  select: (core: Rec) => Promise<unknown>;
  activate: (core: Rec, context: Rec) => Promise<unknown>;
  arrived: () => void;
  status: (value: 'pending' | 'away' | 'active') => void;
  timers?: { set(fn: () => void, ms: number): unknown; clear(handle: unknown): void };
  uuid?: () => string;
  sha512_hex?: (text: string) => Promise<string>;
}

const is_plain = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);
const hex = (b: ArrayBuffer) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');
const default_sha512 = async (t: string) => hex(await globalThis.crypto.subtle.digest('SHA-512', new TextEncoder().encode(t)));

export function create_residence(options: ResidenceOptions) {
  const timers = options.timers ?? { set: (fn: () => void, ms: number) => setTimeout(fn, ms), clear: (h: unknown) => clearTimeout(h as never) };
  const uuid = options.uuid ?? (() => globalThis.crypto.randomUUID());
  const sha512 = options.sha512_hex ?? default_sha512;
  const fence = options.fence ?? (async () => fail('BRINDLOW_RESIDENCE_FENCE'));
  const keys = options.keys;

  let pending: Rec | null = null;
  let loaded = false;
  let moving = false;
  let running: Promise<unknown> | null = null;
  let started = false;
  let closed = false;
  let timer: unknown = null;

  const load = async () => {
    if (loaded) return;
    const stored = await options.journal.load();
    pending = is_plain(stored) && typeof stored.being_id === 'string' ? stored : null;
    loaded = true;
  };
  const keep = async (next: Rec | null) => {
    await options.journal.save(next);
    pending = next;
  };

  const send = async (identity: string, being: string, operation: string, generation: number, members: Rec = {}) => {
    const ref = options.spatial();
    if (!ref?.device_id || !ref?.t_id) fail('BRINDLOW_SPATIAL_REQUIRED');
    const body = {
      operation, being_id: being, device_id: ref!.device_id, device_public: keys.dsa_public_key, device_kem: keys.kem_public_key,
      t_id: ref!.t_id, generation, ...members,
    };
    const signature = await options.sign({ purpose: RESIDENCE_PURPOSE, identity_id: identity, ...body });
    return options.transport({ operation: 'coordinate', command: { ...body, signature } });
  };

  const context_of = (t: Rec): Rec => ({
    being_id: t.being_id, identity_id: t.identity_id, transfer_id: t.transfer_id, generation: t.generation,
    source_device: t.source_device, destination_device: t.destination_device, destination_t: t.destination_t,
  });

  const source_side = async (identity: string, here: Rec, transfer: Rec | undefined) => {
    if (!is_plain(transfer) || transfer.source_public !== keys.dsa_public_key || transfer.status === 'activated'
      || here.being_id !== transfer.being_id) return;
    const packet = await options.suspend({ dsa_public_key: transfer.destination_public, kem_public_key: transfer.destination_kem },
      context_of(transfer));
    const snapshot = snapshot_text(packet);
    const snapshot_id = await sha512(snapshot);
    if (transfer.snapshot_id && transfer.snapshot_id !== snapshot_id) fail('BRINDLOW_TRANSFER_CONFLICT');
    if (transfer.status === 'pending') {
      const part_count = Math.ceil(snapshot.length / PART_BYTES);
      if (part_count > MAX_PARTS) fail('BRINDLOW_TRANSFER_LIMIT');
      for (let i = 0; i < part_count; i++) {
        await send(identity, transfer.being_id, 'upload', transfer.generation, {
          transfer_id: transfer.transfer_id, snapshot_id, part_index: i, part_count, part: snapshot.slice(i * PART_BYTES, (i + 1) * PART_BYTES),
        });
      }
      await send(identity, transfer.being_id, 'suspend', transfer.generation, { transfer_id: transfer.transfer_id, snapshot_id });
    }
    options.status('away');
  };

  const destination_side = async (identity: string, answer: Rec) => {
    const t = answer?.transfer;
    const ref = options.spatial();
    if (!pending || !is_plain(t) || t.transfer_id !== pending.transfer_id || t.destination_public !== keys.dsa_public_key
      || t.destination_kem !== keys.kem_public_key || t.destination_device !== ref?.device_id) return;
    if (t.status === 'pending') {
      options.status('pending');
      return;
    }
    if (t.status !== 'suspended' && t.status !== 'activated') fail('BRINDLOW_TRANSFER_FENCE');
    if (pending.phase !== 'prepared') {
      if (options.local()?.active) fail('BRINDLOW_DESTINATION_OCCUPIED');
      const parts: string[] = [];
      let count = 0;
      for (let i = 0; i === 0 || i < count; i++) {
        const got = await send(identity, t.being_id, 'download', t.generation, { transfer_id: t.transfer_id, snapshot_id: t.snapshot_id, part_index: i });
        const n = got?.part_count;
        if (!Number.isInteger(n) || n < 1 || n > MAX_PARTS || typeof got.part !== 'string' || got.part.length > PART_BYTES
          || (i > 0 && n !== count)) fail('BRINDLOW_TRANSFER_PARTS');
        count = n;
        parts.push(got.part);
      }
      const joined = parts.join('');
      if ((await sha512(joined)) !== t.snapshot_id) fail('BRINDLOW_TRANSFER_SNAPSHOT');
      const context = context_of(t);
      const core = await options.prepare(JSON.parse(joined), t.source_public, context);
      await keep({ ...pending, phase: 'prepared', core, context, snapshot_id: t.snapshot_id });
    }
    if (pending!.snapshot_id !== t.snapshot_id || pending!.context?.generation !== t.generation) fail('BRINDLOW_TRANSFER_CONFLICT');
    await options.select(pending!.core);
    const done = await send(identity, t.being_id, 'activate', t.generation, { transfer_id: t.transfer_id, snapshot_id: t.snapshot_id });
    const r = done?.residence;
    if (!is_plain(r) || r.status !== 'active' || r.generation !== t.generation + 1 || r.device_public !== keys.dsa_public_key
      || r.t_id !== t.destination_t) fail('BRINDLOW_TRANSFER_FENCE');
    await options.activate(pending!.core, { ...pending!.context, generation: r.generation });
    await keep(null);
    options.status('active');
    options.arrived();
  };

  const poll = async () => {
    await load();
    moving = false;
    const context = await options.transport({ operation: 'context' });
    const identity = context?.identity_id;
    if (typeof identity !== 'string' || !identity.trim()) fail('BRINDLOW_AUTHENTICATED_IDENTITY_REQUIRED');
    const list = await options.transport({ operation: 'list' });
    if (!Array.isArray(list)) fail('BRINDLOW_RESIDENCE_INVALID');
    const entry = (being: string) => list.find((e: Rec) => is_plain(e) && e.being_id === being);
    const here = options.local();
    if (!pending && !here && list.length === 1 && is_plain(list[0]) && typeof list[0].being_id === 'string') {
      await keep({ being_id: list[0].being_id, generation: Number.isSafeInteger(list[0].generation) ? list[0].generation : null,
        transfer_id: uuid(), phase: 'pending' });
      options.status('pending');
    }
    if (here) {
      const generation = here.generation ?? 0;
      if (!entry(here.being_id) && here.active) await send(identity, here.being_id, 'register', generation);
      const seen = await send(identity, here.being_id, 'inspect', generation);
      if (seen?.transfer) moving = true;
      const r = seen?.residence;
      if (here.active && (!is_plain(r) || r.device_public !== keys.dsa_public_key || r.device_kem !== keys.kem_public_key
        || r.generation !== generation || r.status !== 'active')) {
        await fence(r);
        options.status('away');
        return;
      }
      const screen = options.spatial()?.t_id;
      if (here.active && !seen?.transfer && screen && r.t_id !== screen) await send(identity, here.being_id, 'project', generation);
      await source_side(identity, here, seen?.transfer);
    }
    if (pending) {
      const listed = entry(pending.being_id);
      if (!listed) {
        options.status('pending');
        return;
      }
      if (pending.generation === null || pending.generation === undefined) await keep({ ...pending, generation: listed.generation });
      const seen = await send(identity, pending.being_id, 'inspect', pending.generation, { transfer_id: pending.transfer_id });
      if (!seen?.transfer) {
        if (seen?.residence?.device_public === keys.dsa_public_key) {
          options.status('pending');
          return;
        }
        const called = await send(identity, pending.being_id, 'call', pending.generation, { transfer_id: pending.transfer_id });
        await destination_side(identity, called);
      } else {
        await destination_side(identity, seen);
      }
    }
  };

  const schedule = () => {
    if (!started || closed || timer !== null) return;
    timer = timers.set(() => {
      timer = null;
      void tick();
    }, pending || moving ? RESIDENCE_MOVING_MS : RESIDENCE_RESTING_MS);
  };

  const tick = (): Promise<unknown> => {
    if (closed) return Promise.resolve(undefined);
    running ??= poll().then(() => undefined, (e: unknown) => {
      if (pending) options.status('pending');
      return { pending: !!pending, error: text_of(e) };
    }).finally(() => {
      running = null;
      schedule();
    });
    return running;
  };

  const call = async (being: unknown) => {
    await running?.catch(() => undefined);
    await load();
    if (typeof being !== 'string' || !being.trim() || being.length > 256) fail('BRINDLOW_ADDRESS');
    if (pending && pending.being_id !== being) fail('BRINDLOW_CALL_PENDING');
    const here = options.local();
    if (!pending && here?.active) {
      if (here.being_id === being) return { active: true };
      fail('BRINDLOW_DESTINATION_OCCUPIED');
    }
    if (!pending) await keep({ being_id: being, generation: null, transfer_id: uuid(), phase: 'pending' });
    options.status('pending');
    if (started && !closed && timer !== null) {
      timers.clear(timer);
      timer = null;
      timer = timers.set(() => { timer = null; void tick(); }, RESIDENCE_MOVING_MS);
    }
    return tick();
  };

  return {
    tick,
    call,
    start() {
      if (started || closed) return;
      started = true;
      void tick();
    },
    close() {
      closed = true;
      if (timer !== null) timers.clear(timer);
      timer = null;
    },
    get pending() { return pending ? structuredClone(pending) : null; },
  };
}
