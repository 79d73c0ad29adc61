// The page nest: carries the shell's nest messages to the mind and the being
// worker, and their answers back. A member-core pair goes straight from the
// mind's answer into the request to the shell and is never kept here.
import { is_identifier, is_mesh_identity, MESH_GRANTS, MAX_CORDS, MAX_PART_TEXT, mesh_policy } from './creature/mesh-cords.js';

type Rec = Record<string, any>;

export const MAX_PENDING_REQUESTS = 16;
export const MAX_KEPT_PARTS = 8;

export interface NestTransport {
  listen(handler: (message: unknown) => void): () => void;
  send(request: unknown): void;
}

export interface NestEnv {
  transport: NestTransport;
  ask: (act: string, ...args: unknown[]) => Promise<unknown>;
  relay: (message: unknown) => void;
  enabled: () => boolean;
  state?: (message: Rec) => void;
}

interface Cord {
  fingerprint: string;
  ready: boolean;
  kept: Rec[];
}

const is_object = (v: unknown): v is Rec => !!v && typeof v === 'object' && !Array.isArray(v);
const has_grants = (klass: unknown) => typeof klass === 'string' && Object.prototype.hasOwnProperty.call(MESH_GRANTS, klass);

export function create_nest({ transport, ask, relay, enabled, state }: NestEnv) {
  const cords = new Map<string, Cord>();
  const pending = new Set<string>();
  let generation = 0;
  let shell_enabled = false;
  let destroyed = false;

  const available = () => !destroyed && shell_enabled && enabled();

  const remove = (id: string, revoking: boolean) => {
    const c = cords.get(id);
    if (!c) return;
    cords.delete(id);
    relay({ op: 'nest_gone', cord: id });
    transport.send({ op: 'nest_close', cord: id });
    if (revoking) relay({ op: 'nest_revoke', fingerprint: c.fingerprint });
  };

  const pause = () => {
    generation++;
    for (const id of Array.from(cords.keys())) remove(id, true);
    relay({ op: 'nest_reset' });
  };

  const refuse = (request: unknown, code: 'unavailable' | 'refused') => {
    transport.send({ op: 'nest_refused', request, code });
  };

  const bear = (m: Rec) => {
    const request = m.request;
    if (!available() || !has_grants(m.class) || !is_identifier(request)
      || pending.size >= MAX_PENDING_REQUESTS || pending.has(request)) {
      if (typeof request === 'string' && request.length <= 128) refuse(request, 'unavailable');
      return;
    }
    pending.add(request);
    const born_in = generation;
    ask('mesh_bear').then(
      (pair) => {
        pending.delete(request);
        if (!available() || generation !== born_in) refuse(request, 'unavailable');
        else transport.send({ op: 'nest_wu', request, pair });
      },
      () => {
        pending.delete(request);
        refuse(request, 'refused');
      },
    );
  };

  const open_cord = (m: Rec) => {
    const id = m.cord;
    let policy: unknown = null;
    let ok = available() && is_identifier(id) && !cords.has(id) && cords.size < MAX_CORDS;
    if (ok) {
      try {
        policy = mesh_policy(m.class, m.member);
      } catch {
        ok = false;
      }
    }
    if (!ok) {
      if (is_identifier(id)) transport.send({ op: 'nest_close', cord: id });
      return;
    }
    const member = { fingerprint: m.member.fingerprint, units_sha512: m.member.units_sha512 };
    const entry: Cord = { fingerprint: member.fingerprint, ready: false, kept: [] };
    cords.set(id, entry);
    ask('mesh_join', { cord: id, member }, policy).then(
      () => {
        if (cords.get(id) !== entry || !available()) return;
        entry.ready = true;
        const kept = entry.kept;
        entry.kept = [];
        for (const part of kept) relay(part);
      },
      () => { if (cords.get(id) === entry) remove(id, true); },
    );
  };

  const part = (m: Rec) => {
    const c = typeof m.cord === 'string' ? cords.get(m.cord) : undefined;
    if (!c || !available()) return;
    if (typeof m.data !== 'string' || m.data.length > MAX_PART_TEXT) {
      remove(m.cord, true);
      return;
    }
    const message = { op: 'nest_part', cord: m.cord, data: m.data };
    if (c.ready) relay(message);
    else if (c.kept.length < MAX_KEPT_PARTS) c.kept.push(message);
    else remove(m.cord, true);
  };

  const hear = (message: unknown) => {
    if (destroyed || !is_object(message)) return;
    switch (message.op) {
      case 'nest_reset':
        shell_enabled = false;
        pause();
        break;
      case 'nest_state':
        shell_enabled = message.enabled === true;
        if (!shell_enabled) pause();
        state?.(message);
        break;
      case 'nest_revoke': {
        const fp = message.fingerprint;
        if (!is_mesh_identity(fp)) break;
        for (const [id, c] of Array.from(cords)) if (c.fingerprint === fp) remove(id, false);
        relay({ op: 'nest_revoke', fingerprint: fp });
        break;
      }
      case 'nest_gone':
        if (typeof message.cord === 'string') remove(message.cord, false);
        break;
      case 'nest_part':
        part(message);
        break;
      case 'nest_bear':
        bear(message);
        break;
      case 'nest_cord':
        open_cord(message);
        break;
      default:
        break;
    }
  };

  const detach = transport.listen(hear);
  transport.send({ op: 'nest_probe' });

  return {
    pause,
    receive_worker(message: unknown) {
      if (!is_object(message) || typeof message.cord !== 'string' || !cords.has(message.cord)) return;
      if (message.op === 'nest_close') remove(message.cord, false);
      else if (message.op === 'nest_part' && available() && typeof message.data === 'string' && message.data.length <= MAX_PART_TEXT) {
        transport.send({ op: 'nest_part', cord: message.cord, data: message.data });
      }
    },
    destroy() {
      if (destroyed) return;
      pause();
      destroyed = true;
      detach();
    },
    size: () => cords.size,
  };
}
export type PageNest = ReturnType<typeof create_nest>;
