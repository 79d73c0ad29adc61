// Mesh cords inside the being worker: each nest cord becomes an object the
// core engine's mesh can use, with byte parts on one side and base64 texts on
// the other.
import type { Cords } from './being-service.js';

type Rec = Record<string, any>;

export const MAX_CORDS = 16;
export const MAX_PART_BYTES = 65536;
export const MAX_PART_TEXT = 98304;

// No routine crosses a cord yet; the classes exist so grants can be added per class.
export const MESH_GRANTS: Readonly<Record<string, readonly unknown[]>> = Object.freeze({
  owner: Object.freeze([] as unknown[]),
  family: Object.freeze([] as unknown[]),
});

const IDENTIFIER = /^[A-Za-z0-9_-]{1,128}$/;
const IDENTITY = /^[0-9a-f]{128}$/;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

export const is_identifier = (v: unknown): v is string => typeof v === 'string' && IDENTIFIER.test(v);
export const is_mesh_identity = (v: unknown): v is string => typeof v === 'string' && IDENTITY.test(v);
const has_grants = (klass: unknown): klass is string =>
  typeof klass === 'string' && Object.prototype.hasOwnProperty.call(MESH_GRANTS, klass);

export function mesh_policy(klass: unknown, member: unknown) {
  const m = member as Rec | null;
  if (!has_grants(klass) || !m || typeof m !== 'object' || !is_mesh_identity(m.fingerprint) || !is_mesh_identity(m.units_sha512)) {
    throw new Error('BRINDLOW_MESH_POLICY');
  }
  return { members: [{ fingerprint: m.fingerprint, units_sha512: m.units_sha512, grants: MESH_GRANTS[klass].slice() }] };
}

export function part_to_text(bytes: unknown): string {
  if (!(bytes instanceof Uint8Array) || bytes.length < 1 || bytes.length > MAX_PART_BYTES) throw new Error('BRINDLOW_MESH_PART');
  let text = '';
  for (let i = 0; i < bytes.length; i += 4096) {
    text += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + 4096)));
  }
  return btoa(text);
}

export function part_from_text(text: unknown): Uint8Array {
  if (typeof text !== 'string' || text.length < 1 || text.length > MAX_PART_TEXT || text.length % 4 !== 0 || !BASE64.test(text)) {
    throw new Error('BRINDLOW_MESH_PART');
  }
  let raw: string;
  try {
    raw = atob(text);
  } catch {
    throw new Error('BRINDLOW_MESH_PART');
  }
  if (raw.length < 1 || raw.length > MAX_PART_BYTES) throw new Error('BRINDLOW_MESH_PART');
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

interface Cord {
  fingerprint: string;
  data: Array<(bytes: Uint8Array) => void>;
  ended: Array<() => void>;
}

export interface EngineMesh {
  join(cord: unknown, policy: unknown): unknown;
  revoke(fingerprint: string): unknown;
  members(): unknown;
}

export function create_mesh_cords({ send }: { send: (message: unknown) => void }) {
  const cords = new Map<string, Cord>();

  const close_cord = (id: string, notify: boolean) => {
    const c = cords.get(id);
    if (!c) return;
    cords.delete(id);
    if (notify) send({ op: 'nest_close', cord: id });
    const ended = c.ended;
    c.data = [];
    c.ended = [];
    for (const fn of ended) {
      try {
        fn();
      } catch { /* an end handler's fault is the engine's own */ }
    }
  };

  const revoke = (fingerprint: string) => {
    for (const [id, c] of Array.from(cords)) if (c.fingerprint === fingerprint) close_cord(id, true);
  };

  return {
    async join(descriptor: unknown, policy: unknown, mesh: EngineMesh) {
      const d = descriptor as Rec | null;
      const member = d?.member as Rec | null;
      if (!d || typeof d !== 'object' || !is_identifier(d.cord) || !member || typeof member !== 'object'
        || !is_mesh_identity(member.fingerprint) || !is_mesh_identity(member.units_sha512)
        || cords.has(d.cord) || cords.size >= MAX_CORDS) {
        throw new Error('BRINDLOW_MESH_CORD');
      }
      const id: string = d.cord;
      const own: Cord = { fingerprint: member.fingerprint, data: [], ended: [] };
      cords.set(id, own);
      const current = () => cords.get(id) === own;
      const cord = Object.freeze({
        send(bytes: Uint8Array) {
          if (!current()) return;
          let data: string;
          try {
            data = part_to_text(bytes);
          } catch {
            close_cord(id, true);
            return;
          }
          send({ op: 'nest_part', cord: id, data });
        },
        listen(fn: (bytes: Uint8Array) => void) { if (current()) own.data.push(fn); },
        ended(fn: () => void) { if (current()) own.ended.push(fn); },
        close() { if (current()) close_cord(id, true); },
      });
      try {
        await mesh.join(cord, policy);
      } catch (e) {
        if (current()) close_cord(id, true);
        throw e;
      }
      return true;
    },
    receive(message: unknown): boolean {
      const m = message as Rec | null;
      if (!m || typeof m !== 'object' || typeof m.cord !== 'string') return false;
      const c = cords.get(m.cord);
      if (!c) return false;
      if (m.op === 'nest_gone') {
        close_cord(m.cord, false);
        return true;
      }
      if (m.op !== 'nest_part') return false;
      let bytes: Uint8Array;
      try {
        bytes = part_from_text(m.data);
      } catch {
        close_cord(m.cord, true);
        return false;
      }
      for (const fn of c.data.slice()) {
        try {
          fn(bytes);
        } catch { /* a data handler's fault is the engine's own */ }
      }
      return true;
    },
    revoke,
    // Synchronous when the engine lists its members at once, so the cords
    // are gone before the act that revoked them goes on.
    revoke_all(mesh: EngineMesh | null | undefined): void | Promise<void> {
      const open = Array.from(cords.keys());
      const prints = new Set<string>();
      for (const c of cords.values()) prints.add(c.fingerprint);
      const finish = (members: unknown) => {
        if (Array.isArray(members)) for (const m of members) if (is_mesh_identity(m?.fingerprint)) prints.add(m.fingerprint);
        if (mesh) {
          for (const fp of prints) {
            try {
              const done = mesh.revoke(fp) as { catch?: (f: () => void) => void } | undefined;
              if (done && typeof done.catch === 'function') done.catch(() => undefined);
            } catch { /* revoked already or unknown to the engine */ }
          }
        }
        for (const id of open) close_cord(id, true);
      };
      let listed: unknown = [];
      try {
        listed = mesh ? mesh.members() : [];
      } catch { /* a mesh that cannot list keeps only the cords' prints */ }
      const later = listed as { then?: (a: (v: unknown) => void, b: () => void) => unknown } | null;
      if (later && typeof later.then === 'function') {
        return new Promise<void>((resolve) => {
          later.then!((v) => { finish(v); resolve(); }, () => { finish([]); resolve(); });
        });
      }
      finish(listed);
    },
    close() {
      for (const id of Array.from(cords.keys())) close_cord(id, true);
    },
    size: () => cords.size,
  };
}
export type MeshCords = ReturnType<typeof create_mesh_cords>;

// The cords in the shape the being service calls them, with the life it holds.
export function cords_of_life(mesh_cords: MeshCords): Cords {
  const mesh_of = (life: Rec | null) => (life?.mesh ?? null) as EngineMesh | null;
  return {
    revoke_all: (life) => { void mesh_cords.revoke_all(mesh_of(life)); },
    revoke(life, fingerprint) {
      try {
        void Promise.resolve(mesh_of(life)?.revoke(fingerprint)).catch(() => undefined);
      } catch { /* unknown to the engine */ }
      mesh_cords.revoke(fingerprint);
    },
    receive: (message) => { mesh_cords.receive(message); },
    join(life, descriptor, policy) {
      const mesh = mesh_of(life);
      if (!mesh) throw new Error('BRINDLOW_MESH_UNAVAILABLE');
      return mesh_cords.join(descriptor, policy, mesh);
    },
  };
}
