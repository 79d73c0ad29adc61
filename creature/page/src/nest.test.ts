// The page nest over a fake shell and mind, and the worker's mesh cords over a
// fake engine mesh. Base64 is checked against Node's Buffer.
import { Buffer } from 'node:buffer';
import { describe, expect, it } from 'vitest';
import { cords_of_life, create_mesh_cords, MESH_GRANTS, mesh_policy, part_from_text, part_to_text } from './creature/mesh-cords.js';
import { create_nest } from './nest.js';
import { tick } from './fakes.js';

type Rec = Record<string, any>;
const FP = 'a'.repeat(128);
const FP2 = 'b'.repeat(128);
const UNITS = 'c'.repeat(128);
const member = (fingerprint = FP) => ({ fingerprint, units_sha512: UNITS });

function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((a, b) => { resolve = a; reject = b; });
  return { promise, resolve, reject };
}

function page(opts: { enabled?: () => boolean } = {}) {
  const sent: Rec[] = [];
  const relayed: Rec[] = [];
  const states: Rec[] = [];
  const asks: Array<{ act: string; args: unknown[]; d: ReturnType<typeof deferred> }> = [];
  let handler: ((m: unknown) => void) | null = null;
  const nest = create_nest({
    transport: {
      listen(fn) { handler = fn; return () => { handler = null; }; },
      send(request) {
        const text = JSON.stringify(request);
        expect(text.startsWith('{"op":"nest_')).toBe(true);
        sent.push(JSON.parse(text));
      },
    },
    ask(act, ...args) {
      const d = deferred();
      asks.push({ act, args, d });
      return d.promise;
    },
    relay: (m) => relayed.push(m as Rec),
    enabled: opts.enabled ?? (() => true),
    state: (m) => states.push(m),
  });
  const shell = (m: unknown) => handler?.(m);
  shell({ op: 'nest_state', enabled: true });
  return { nest, sent, relayed, states, asks, shell, get listening() { return handler !== null; } };
}

async function corded(p: ReturnType<typeof page>, cord = 'c1', fp = FP) {
  p.shell({ op: 'nest_cord', cord, device_id: 'd1', class: 'owner', member: member(fp) });
  const join = p.asks[p.asks.length - 1];
  return join;
}

describe('page nest', () => {
  it('probes on creation and passes states on', () => {
    const p = page();
    expect(p.sent[0]).toEqual({ op: 'nest_probe' });
    expect(p.states).toEqual([{ op: 'nest_state', enabled: true }]);
  });

  it('bears a member core and sends the pair straight back', async () => {
    const p = page();
    p.shell({ op: 'nest_bear', request: 'r1', device_id: 'd1', class: 'family' });
    expect(p.asks[0].act).toBe('mesh_bear');
    const pair = { fingerprint: FP, units_sha512: UNITS, wu: '{}', ji: 1 };
    p.asks[0].d.resolve(pair);
    await tick();
    expect(p.sent.at(-1)).toEqual({ op: 'nest_wu', request: 'r1', pair });
  });

  it('refuses bear requests that break a rule, and failed or late answers', async () => {
    const p = page();
    const cases: Array<[Rec, Rec | null]> = [
      [{ request: 'r1', class: 'guest' }, { op: 'nest_refused', request: 'r1', code: 'unavailable' }],
      [{ request: 'bad id', class: 'owner' }, { op: 'nest_refused', request: 'bad id', code: 'unavailable' }],
      [{ request: 'x'.repeat(129), class: 'owner' }, null],
      [{ request: 7, class: 'owner' }, null],
    ];
    for (const [m, want] of cases) {
      const before = p.sent.length;
      p.shell({ op: 'nest_bear', device_id: 'd', ...m });
      expect(p.sent.slice(before)).toEqual(want ? [want] : []);
    }
    expect(p.asks).toHaveLength(0);

    for (let i = 0; i < 16; i++) p.shell({ op: 'nest_bear', request: 'q' + i, class: 'owner' });
    p.shell({ op: 'nest_bear', request: 'q16', class: 'owner' });
    p.shell({ op: 'nest_bear', request: 'q0', class: 'owner' });
    expect(p.sent.slice(-2)).toEqual([
      { op: 'nest_refused', request: 'q16', code: 'unavailable' },
      { op: 'nest_refused', request: 'q0', code: 'unavailable' },
    ]);
    expect(p.asks).toHaveLength(16);
    p.asks[0].d.reject(new Error('BRINDLOW_MESH_UNAVAILABLE'));
    p.nest.pause();
    p.asks[1].d.resolve({ fingerprint: FP });
    await tick();
    expect(p.sent.slice(-2)).toEqual([
      { op: 'nest_refused', request: 'q0', code: 'refused' },
      { op: 'nest_refused', request: 'q1', code: 'unavailable' },
    ]);
    expect(p.sent.some((m) => m.op === 'nest_wu')).toBe(false);
  });

  it('keeps parts until the join, then relays them in order', async () => {
    const p = page();
    const join = await corded(p);
    expect(join.act).toBe('mesh_join');
    expect(join.args).toEqual([{ cord: 'c1', member: member() }, mesh_policy('owner', member())]);
    p.shell({ op: 'nest_part', cord: 'c1', data: 'AAAA' });
    p.shell({ op: 'nest_part', cord: 'c1', data: 'AQID' });
    expect(p.relayed).toEqual([]);
    join.d.resolve(true);
    await tick();
    p.shell({ op: 'nest_part', cord: 'c1', data: 'BAUG' });
    expect(p.relayed.map((m) => m.data)).toEqual(['AAAA', 'AQID', 'BAUG']);
    p.nest.receive_worker({ op: 'nest_part', cord: 'c1', data: 'BwgJ' });
    p.nest.receive_worker({ op: 'nest_part', cord: 'other', data: 'BwgJ' });
    expect(p.sent.filter((m) => m.op === 'nest_part')).toEqual([{ op: 'nest_part', cord: 'c1', data: 'BwgJ' }]);
    p.nest.receive_worker({ op: 'nest_close', cord: 'c1' });
    expect(p.sent.at(-1)).toEqual({ op: 'nest_close', cord: 'c1' });
    expect(p.relayed.at(-1)).toEqual({ op: 'nest_gone', cord: 'c1' });
    expect(p.nest.size()).toBe(0);
  });

  it('removes with revocation a cord whose ninth part waits or whose data is bad', async () => {
    const p = page();
    await corded(p);
    for (let i = 0; i < 9; i++) p.shell({ op: 'nest_part', cord: 'c1', data: 'AAAA' });
    expect(p.sent.at(-1)).toEqual({ op: 'nest_close', cord: 'c1' });
    expect(p.relayed).toEqual([{ op: 'nest_gone', cord: 'c1' }, { op: 'nest_revoke', fingerprint: FP }]);

    const q = page();
    const join = await corded(q, 'c2');
    join.d.resolve(true);
    await tick();
    q.shell({ op: 'nest_part', cord: 'c2', data: 'A'.repeat(98304) });
    expect(q.nest.size()).toBe(1);
    q.shell({ op: 'nest_part', cord: 'c2', data: 'A'.repeat(98308) });
    expect(q.nest.size()).toBe(0);
    expect(q.relayed.at(-1)).toEqual({ op: 'nest_revoke', fingerprint: FP });
  });

  it('refuses cords it cannot open, and a failed join revokes', async () => {
    const p = page();
    p.shell({ op: 'nest_cord', cord: 'g1', class: 'guest', member: member() });
    p.shell({ op: 'nest_cord', cord: 'g2', class: 'owner', member: { fingerprint: FP.toUpperCase(), units_sha512: UNITS } });
    p.shell({ op: 'nest_cord', cord: 'bad cord', class: 'owner', member: member() });
    expect(p.sent.slice(1)).toEqual([{ op: 'nest_close', cord: 'g1' }, { op: 'nest_close', cord: 'g2' }]);
    const join = await corded(p, 'j1');
    join.d.reject(new Error('BRINDLOW_MESH_CORD'));
    await tick();
    expect(p.relayed).toEqual([{ op: 'nest_gone', cord: 'j1' }, { op: 'nest_revoke', fingerprint: FP }]);
    for (let i = 0; i < 17; i++) await corded(p, 'k' + i);
    expect(p.nest.size()).toBe(16);
    expect(p.sent.at(-1)).toEqual({ op: 'nest_close', cord: 'k16' });
  });

  it('a disabled state or a reset empties everything, a revoke only its cords', async () => {
    const p = page();
    await corded(p, 'c1', FP);
    await corded(p, 'c2', FP2);
    await corded(p, 'c3', FP2);
    p.shell({ op: 'nest_revoke', fingerprint: FP2 });
    expect(p.relayed).toEqual([
      { op: 'nest_gone', cord: 'c2' }, { op: 'nest_gone', cord: 'c3' }, { op: 'nest_revoke', fingerprint: FP2 },
    ]);
    p.relayed.length = 0;
    const join = p.asks[0];
    p.shell({ op: 'nest_state', enabled: false });
    expect(p.relayed).toEqual([{ op: 'nest_gone', cord: 'c1' }, { op: 'nest_revoke', fingerprint: FP }, { op: 'nest_reset' }]);
    join.d.resolve(true);
    await tick();
    p.shell({ op: 'nest_bear', request: 'r', class: 'owner' });
    expect(p.sent.at(-1)).toEqual({ op: 'nest_refused', request: 'r', code: 'unavailable' });
    p.shell({ op: 'nest_state', enabled: true });
    p.shell({ op: 'nest_reset' });
    p.shell({ op: 'nest_bear', request: 'r2', class: 'owner' });
    expect(p.sent.at(-1)).toEqual({ op: 'nest_refused', request: 'r2', code: 'unavailable' });
    expect(p.relayed.at(-1)).toEqual({ op: 'nest_reset' });
  });

  it('closed interactions refuse, and destroy stops listening', async () => {
    let open = false;
    const p = page({ enabled: () => open });
    p.shell({ op: 'nest_bear', request: 'r', class: 'owner' });
    expect(p.sent.at(-1)).toEqual({ op: 'nest_refused', request: 'r', code: 'unavailable' });
    open = true;
    await corded(p);
    p.nest.destroy();
    expect(p.listening).toBe(false);
    expect(p.nest.size()).toBe(0);
    const n = p.sent.length;
    p.nest.receive_worker({ op: 'nest_part', cord: 'c1', data: 'AAAA' });
    expect(p.sent.length).toBe(n);
  });
});

describe('mesh cords', () => {
  it('writes and reads parts as Node does, and refuses bad ones', () => {
    for (const n of [1, 2, 3, 4095, 4096, 4097, 65536]) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 131 + n) & 255);
      const text = part_to_text(bytes);
      expect(text).toBe(Buffer.from(bytes).toString('base64'));
      expect(part_from_text(text)).toEqual(bytes);
    }
    const bad: unknown[] = [new Uint8Array(0), new Uint8Array(65537), [1, 2], 'AAAA'];
    for (const b of bad) expect(() => part_to_text(b)).toThrow('BRINDLOW_MESH_PART');
    const bad_texts: unknown[] = ['', 'AAA', 'AAAAA', 'AA=A', 'A===', 'AA-_', 'AA AA', 'A'.repeat(98308), 7,
      Buffer.alloc(65537).toString('base64').slice(0, 98304)];
    for (const t of bad_texts) expect(() => part_from_text(t)).toThrow('BRINDLOW_MESH_PART');
  });

  it('keeps the grants frozen and checks the policy', () => {
    expect(Object.isFrozen(MESH_GRANTS) && Object.isFrozen(MESH_GRANTS.owner) && Object.isFrozen(MESH_GRANTS.family)).toBe(true);
    const policy = mesh_policy('family', member());
    expect(policy).toEqual({ members: [{ fingerprint: FP, units_sha512: UNITS, grants: [] }] });
    expect(Object.isFrozen(policy.members[0].grants)).toBe(false);
    for (const [k, m] of [['guest', member()], ['toString', member()], ['owner', { fingerprint: FP }], ['owner', null]] as const) {
      expect(() => mesh_policy(k, m)).toThrow('BRINDLOW_MESH_POLICY');
    }
  });

  function engine() {
    const joined: Rec[] = [];
    const revoked: string[] = [];
    return {
      joined, revoked, fail: false,
      join(cord: Rec) { if (this.fail) throw new Error('engine refused'); joined.push(cord); },
      revoke(fp: string) { revoked.push(fp); },
      members: () => [{ fingerprint: FP2 }, { fingerprint: 'nope' }],
    };
  }

  it('joins cords and carries parts both ways', async () => {
    const sent: Rec[] = [];
    const mc = create_mesh_cords({ send: (m) => sent.push(m as Rec) });
    const mesh = engine();
    await expect(mc.join({ cord: 'c1', member: member() }, {}, mesh)).resolves.toBe(true);
    const cord = mesh.joined[0];
    const heard: Uint8Array[] = [];
    let ended = 0;
    cord.listen((b: Uint8Array) => heard.push(b));
    cord.ended(() => ended++);
    cord.send(Uint8Array.of(1, 2, 3));
    expect(sent).toEqual([{ op: 'nest_part', cord: 'c1', data: 'AQID' }]);
    expect(mc.receive({ op: 'nest_part', cord: 'c1', data: 'BAUG' })).toBe(true);
    expect(heard).toEqual([Uint8Array.of(4, 5, 6)]);
    expect(mc.receive({ op: 'nest_part', cord: 'zz', data: 'BAUG' })).toBe(false);
    expect(mc.receive({ op: 'nest_part', cord: 'c1', data: 'BAU' })).toBe(false);
    expect(sent.at(-1)).toEqual({ op: 'nest_close', cord: 'c1' });
    expect(ended).toBe(1);
    cord.send(Uint8Array.of(1));
    expect(sent.length).toBe(2);

    for (const d of [{ cord: 'c1', member: member() }, { cord: 'a b', member: member() }, { cord: 'c2', member: { fingerprint: FP } }]) {
      if (d.cord === 'c1') await mc.join(d, {}, mesh);
      else await expect(mc.join(d, {}, mesh)).rejects.toThrow('BRINDLOW_MESH_CORD');
    }
    await expect(mc.join({ cord: 'c1', member: member() }, {}, mesh)).rejects.toThrow('BRINDLOW_MESH_CORD');
    mesh.fail = true;
    await expect(mc.join({ cord: 'c9', member: member() }, {}, mesh)).rejects.toThrow('engine refused');
    expect(sent.at(-1)).toEqual({ op: 'nest_close', cord: 'c9' });
    expect(mc.size()).toBe(1);
    const big = mesh.joined[1];
    big.send(new Uint8Array(65537));
    expect(sent.at(-1)).toEqual({ op: 'nest_close', cord: 'c1' });
    expect(mc.size()).toBe(0);
  });

  it('gone closes quietly; revoke and revoke_all close with notice', async () => {
    const sent: Rec[] = [];
    const mc = create_mesh_cords({ send: (m) => sent.push(m as Rec) });
    const mesh = engine();
    mesh.fail = false;
    await mc.join({ cord: 'a', member: member(FP) }, {}, mesh);
    await mc.join({ cord: 'b', member: member(FP) }, {}, mesh);
    await mc.join({ cord: 'c', member: member(FP2) }, {}, mesh);
    expect(mc.receive({ op: 'nest_gone', cord: 'a' })).toBe(true);
    expect(sent).toEqual([]);
    mc.revoke(FP);
    expect(sent).toEqual([{ op: 'nest_close', cord: 'b' }]);
    await mc.join({ cord: 'd', member: member(FP) }, {}, mesh);
    await mc.revoke_all(mesh);
    expect(new Set(mesh.revoked)).toEqual(new Set([FP, FP2]));
    expect(sent.slice(1)).toEqual([{ op: 'nest_close', cord: 'c' }, { op: 'nest_close', cord: 'd' }]);
    expect(mc.size()).toBe(0);
    // An engine that lists its members later still gets every print revoked first.
    await mc.join({ cord: 'e', member: member(FP) }, {}, mesh);
    const slow = { ...engine(), members: async () => [{ fingerprint: FP2 }] };
    const pending = mc.revoke_all(slow);
    expect(mc.size()).toBe(1);
    await pending;
    expect(slow.revoked).toEqual([FP, FP2]);
    expect(mc.size()).toBe(0);
    for (let i = 0; i < 16; i++) await mc.join({ cord: 'n' + i, member: member() }, {}, mesh);
    await expect(mc.join({ cord: 'n16', member: member() }, {}, mesh)).rejects.toThrow('BRINDLOW_MESH_CORD');
    mc.close();
    expect(mc.size()).toBe(0);
  });

  it('serves the being service with the life it holds', async () => {
    const sent: Rec[] = [];
    const mc = create_mesh_cords({ send: (m) => sent.push(m as Rec) });
    const cords = cords_of_life(mc);
    const mesh = engine();
    const life = { mesh };
    expect(() => cords.join({}, { cord: 'a', member: member() }, {})).toThrow('BRINDLOW_MESH_UNAVAILABLE');
    await cords.join(life, { cord: 'a', member: member(FP) }, {});
    await cords.join(life, { cord: 'b', member: member(FP2) }, {});
    cords.revoke(life, FP);
    expect(mesh.revoked).toEqual([FP]);
    expect(sent).toEqual([{ op: 'nest_close', cord: 'a' }]);
    cords.receive({ op: 'nest_gone', cord: 'b' });
    expect(mc.size()).toBe(0);
    await cords.join(life, { cord: 'c', member: member(FP) }, {});
    cords.revoke_all(life);
    expect(mesh.revoked).toEqual([FP, FP, FP2]);
    expect(sent.at(-1)).toEqual({ op: 'nest_close', cord: 'c' });
  });
});
