import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { create_stains_bridge, stains_organ, type StainObservation, type StainRequest, type StainsHooks } from './stains.js';
import { spatial_projection } from './vendor/spatial.js';

const HOST = 'ab'.repeat(32);
const ID = '1'.repeat(32);
const ACT = '2'.repeat(32);

function rig(options: Partial<StainsHooks> & { shell?: boolean; hold?: boolean } = {}) {
  const listeners = new Set<(m: unknown) => void>();
  const sent: StainRequest[] = [];
  const seen: StainObservation[] = [];
  const failures: string[] = [];
  const held: Array<() => void> = [];
  let clock = 0;
  const hooks: StainsHooks = {
    transport: {
      listen(fn) { listeners.add(fn); return () => listeners.delete(fn); },
      send(r) { if (options.shell !== false) sent.push(r); },
    },
    observe(o) {
      seen.push(o);
      if (!options.hold) return Promise.resolve();
      return new Promise<void>((r) => held.push(r));
    },
    position: () => ({ x: 10, y: 20 }),
    now: () => clock,
    on_failure: (e) => failures.push(e.message),
    ...options,
  };
  const bridge = create_stains_bridge(hooks);
  return {
    bridge, sent, seen, failures, held,
    shell: (m: unknown) => { for (const l of [...listeners]) l(m); },
    advance: async (ms: number) => {
      clock += ms;
      await vi.advanceTimersByTimeAsync(ms);
      // Deliveries chain on later turns; fake timers push a zero delay set inside a tick by 1 ms.
      for (let i = 0; i < 8; i++) await vi.advanceTimersByTimeAsync(1);
    },
    listeners,
  };
}

const digestion = (over: Record<string, unknown> = {}) => ({
  digestion: {
    pending_id: ID, pending_released: true, pending_mass: 0.5, seed: 0.5, phase: 'liquid',
    pending_host: HOST, pending_sequence: 1, ...over,
  },
});
const gesture = (phases: string[]) => ({
  gesture: { id: ACT, markers: phases.map((phase) => ({ act_id: ACT, marker_id: `${ACT}:${phase}`, kind: 'feeding', phase, intensity: 0.5 })) },
});
const ready = { op: 'stain_ready', host: HOST, limit: 16 };
const drops = (sent: StainRequest[]) => sent.filter((r) => r.op === 'stain_drop');

describe('stains bridge', () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it('without the shell remembers markers, acknowledges them and never drops', async () => {
    const r = rig({ shell: false });
    r.bridge.update({ ...digestion(), ...gesture(['anticipation', 'effort']) });
    await r.advance(0);
    expect(r.sent).toEqual([]);
    expect(r.seen).toEqual([{ kind: 'marker_ack', marker_id: `${ACT}:anticipation` }, { kind: 'marker_ack', marker_id: `${ACT}:effort` }]);
    r.bridge.update({ ...digestion(), ...gesture(['anticipation', 'effort']) });
    await r.advance(5000);
    expect(r.seen.length).toBe(2);
    expect(r.bridge.available()).toBe(false);
  });

  it('takes only a well-formed readiness, from one host', async () => {
    const r = rig();
    expect(r.sent).toEqual([{ op: 'stain_probe' }]);
    for (const bad of [{ ...ready, host: HOST.slice(1) }, { ...ready, limit: 0 }, { ...ready, limit: 49 }, { ...ready, limit: 1.5 }]) r.shell(bad);
    expect(r.bridge.available()).toBe(false);
    r.shell(ready);
    r.shell({ ...ready, host: 'cd'.repeat(32) });
    await r.advance(0);
    expect(r.seen).toEqual([{ kind: 'ready', host: HOST, limit: 16 }]);
    r.bridge.update({});
    await r.advance(3000);
    r.bridge.update({});
    expect(r.sent.filter((m) => m.op === 'stain_probe').length).toBe(1);
  });

  it('sends the drop, repeats it until a receipt, and retries only an unsaved one', async () => {
    const r = rig();
    r.shell(ready);
    r.bridge.update(digestion());
    expect(drops(r.sent)).toEqual([{ op: 'stain_drop', id: ID, host: HOST, sequence: 1, mass: 0.5, seed: 2147483647, phase: 'liquid', x: 10, y: 20, muted: false }]);
    await r.advance(1000);
    r.bridge.update(digestion());
    expect(drops(r.sent).length).toBe(1);
    await r.advance(1000);
    r.bridge.update(digestion());
    expect(drops(r.sent).length).toBe(2);

    r.shell({ op: 'stain_receipt', host: HOST, id: ID, accepted: true, reason: 'stale' });  // no such pairing
    await r.advance(0);
    expect(r.seen.filter((o) => o.kind === 'receipt')).toEqual([]);
    r.shell({ op: 'stain_receipt', host: HOST, id: ID, accepted: false, reason: 'unsaved' });
    await r.advance(1999);
    r.bridge.update(digestion());
    expect(drops(r.sent).length).toBe(2);
    await r.advance(1);
    r.bridge.update(digestion());
    expect(drops(r.sent).length).toBe(3);
    r.shell({ op: 'stain_receipt', host: HOST, id: ID, accepted: false, reason: 'full' });
    await r.advance(5000);
    r.bridge.update(digestion());
    expect(drops(r.sent).length).toBe(3);
    expect(r.seen.filter((o) => o.kind === 'receipt').map((o) => (o as { reason: string }).reason)).toEqual(['unsaved', 'full']);
  });

  it('keeps the first values of a pending drop and refuses an old sequence', async () => {
    const r = rig();
    r.shell(ready);
    r.bridge.update(digestion({ pending_sequence: 5 }));
    r.bridge.update(digestion({ pending_sequence: 5, pending_mass: 0.9 }));
    expect(r.failures).toEqual(['BRINDLOW_STAIN_PENDING']);
    await r.advance(2000);
    r.bridge.update(digestion({ pending_sequence: 5, pending_mass: 0.9 }));
    expect(drops(r.sent).map((d) => d.mass)).toEqual([0.5, 0.5]);
    r.bridge.update(digestion({ pending_id: '3'.repeat(32), pending_sequence: 5 }));
    expect(r.failures.at(-1)).toBe('BRINDLOW_STAIN_SEQUENCE');
  });

  it('bounds the queue at 32 keys while a newer state replaces the queued one', async () => {
    const r = rig({ hold: true });
    r.shell(ready);  // being delivered, held by the mind
    for (let i = 0; i < 31; i++) {
      r.shell({ op: 'stain_cleaned', host: HOST, id: ID, event_id: `e${i}`, revision: 1 + i, mass: 0.5 });
    }
    expect(r.bridge.pending_count()).toBe(32);
    r.shell({ op: 'stain_state', host: HOST, revision: 1, count: 0, area: 0 });
    expect(r.failures).toEqual(['BRINDLOW_STAIN_QUEUE_LIMIT']);
    expect(r.bridge.pending_count()).toBe(32);

    const s = rig({ hold: true });
    s.shell(ready);
    s.shell({ op: 'stain_state', host: HOST, revision: 1, count: 17, area: 0.1 });
    for (let i = 0; i < 30; i++) s.shell({ op: 'stain_cleaned', host: HOST, id: ID, event_id: `e${i}`, revision: 1, mass: 0 });
    s.shell({ op: 'stain_state', host: HOST, revision: 2, count: 48, area: 0.2 });
    s.shell({ op: 'stain_state', host: HOST, revision: 3, count: 49, area: 0.2 });  // out of range
    expect(s.failures).toEqual([]);
    expect(s.bridge.pending_count()).toBe(32);
    for (let i = 0; i < 40; i++) { s.held.shift()?.(); await s.advance(0); }
    const states = s.seen.filter((o) => o.kind === 'state');
    expect(states).toEqual([{ kind: 'state', host: HOST, revision: 2, count: 48, area: 0.2 }]);
    expect(s.seen.findIndex((o) => o.kind === 'state')).toBe(1);  // kept its place after "ready"
  });

  it('while paused delivers receipts but holds states, and settles', async () => {
    const r = rig();
    r.shell(ready);
    r.bridge.update(digestion());
    await r.advance(0);
    const settled = r.bridge.settled();
    r.shell({ op: 'stain_state', host: HOST, revision: 1, count: 1, area: 0.01 });
    r.shell({ op: 'stain_receipt', host: HOST, id: ID, accepted: true });
    await r.advance(0);
    expect(await settled).toBe(true);
    expect(r.seen.map((o) => o.kind)).toEqual(['ready', 'receipt']);
    expect(r.bridge.pending_count()).toBe(1);
    expect(await r.bridge.resume()).toBe(true);
    await r.advance(0);
    expect(r.seen.map((o) => o.kind)).toEqual(['ready', 'receipt', 'state']);
  });

  it('gives up settling after 1.5 s of a busy mind', async () => {
    const r = rig({ hold: true });
    r.shell(ready);
    await r.advance(0);
    r.shell({ op: 'stain_cleaned', host: HOST, id: ID, event_id: `${ID}-clean`, revision: 2, mass: 1 });
    let answer: boolean | null = null;
    void r.bridge.settled().then((v) => { answer = v; });
    await vi.advanceTimersByTimeAsync(1499);
    expect(answer).toBe(null);
    await vi.advanceTimersByTimeAsync(1);
    expect(answer).toBe(false);
    expect(r.failures).toEqual(['BRINDLOW_STAIN_SETTLE_TIMEOUT']);
    expect(await r.bridge.resume()).toBe(false);
    r.bridge.close();
    expect(r.bridge.pending_count()).toBe(0);
    expect(r.listeners.size).toBe(0);
    expect(await r.bridge.settled()).toBe(false);
  });

  it('sends markers once the shell answers and asks the mind before a drop', async () => {
    let allow = false;
    const r = rig({ before_send: async () => ({ allowed: allow }) });
    r.shell(ready);
    r.bridge.update({ ...digestion(), ...gesture(['effort']) });
    await r.advance(0);
    expect(r.sent.filter((m) => m.op === 'act_marker')).toEqual([{ op: 'act_marker', act_id: ACT, marker_id: `${ACT}:effort`, kind: 'feeding', phase: 'effort', intensity: 0.5, muted: false }]);
    expect(drops(r.sent)).toEqual([]);
    allow = true;
    await r.advance(2000);
    r.bridge.update({ ...digestion(), ...gesture(['effort']) });
    await r.advance(0);
    expect(drops(r.sent).length).toBe(1);
    expect(r.sent.filter((m) => m.op === 'act_marker').length).toBe(1);
  });
});

describe('stains organ', () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it('feeds the mind and its product back, and warns once per code', async () => {
    const listeners = new Set<(m: unknown) => void>();
    const asked: Array<[string, unknown]> = [];
    const warned: unknown[][] = [];
    const organ = stains_organ({
      transport: { listen(fn) { listeners.add(fn); return () => listeners.delete(fn); }, send() { throw new Error('BRINDLOW_CHANNEL_GONE: x'); } },
      ask: async (act, value) => { asked.push([act, value]); return gesture(['effort']); },
      position: () => null, enabled: () => true, muted: () => false, now: () => 0,
      warn: (...a) => warned.push(a),
    });
    organ.open();
    organ.open();  // a second being: the first bridge stops listening
    expect(listeners.size).toBe(1);
    for (const l of listeners) l(ready);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked[0]).toEqual(['stains', { kind: 'ready', host: HOST, limit: 16 }]);
    await vi.advanceTimersByTimeAsync(5);
    expect(warned).toEqual([['[Brindlow] desktop feedback paused:', 'BRINDLOW_CHANNEL_GONE']]);
    expect(organ.available()).toBe(true);
    organ.close();
    expect(listeners.size).toBe(0);
    expect(await organ.settled()).toBe(true);
  });
});

describe('stains organ with a being', () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it('waits for the being, then sends the drop its answer holds', async () => {
    const listeners = new Set<(m: unknown) => void>();
    const sent: StainRequest[] = [];
    const asked: string[] = [];
    const organ = stains_organ({
      transport: { listen(fn) { listeners.add(fn); return () => listeners.delete(fn); }, send(r) { sent.push(r); } },
      now: () => 0,
    });
    organ.open();
    expect(listeners.size).toBe(0);
    // The being answers an observation with its organism, as the mind does.
    organ.open({
      ask: async (act) => { asked.push(act); return act === 'stains' ? { organism: digestion() } : { allowed: true }; },
      position: () => ({ x: 40, y: 90 }),
      enabled: () => true,
      muted: () => true,
    });
    expect(sent).toEqual([{ op: 'stain_probe' }]);
    for (const l of listeners) l(ready);
    await vi.advanceTimersByTimeAsync(5);
    expect(asked).toEqual(['stains', 'stains_prepare']);
    expect(drops(sent)).toEqual([expect.objectContaining({ id: ID, host: HOST, x: 40, y: 90, muted: true })]);
    organ.update({ gesture: { id: ACT, markers: [] } });
    await vi.advanceTimersByTimeAsync(3000);
    expect(drops(sent).length).toBe(1);
  });
});

describe('spatial projection', () => {
  const reference = (orientation: number, safe_area?: Record<string, number>) => ({
    t_id: 't', device_id: 'd', screen_id: 's', scene: { width: 2, height: 1 },
    viewport: { width: 800, height: 600, scale: 2, orientation, origin_x: 100, origin_y: 50, ...(safe_area ? { safe_area } : {}) },
  });

  it('turns a quarter: scene (1, 0) lands k below the centre', () => {
    const p = spatial_projection(reference(90));
    const k = Math.min(800 / 1, 600 / 2);
    expect(p.project({ t_id: 't', x: 1, y: 0 })).toEqual({ x: 500, y: 350 + k });
    expect(p.inverse_direction({ x: 0, y: 1 })).toEqual({ x: 1, y: 0 });
    expect(() => p.inverse_direction({ x: 0, y: 0 })).toThrow('SPATIAL_DIRECTION_INVALID');
    expect(() => p.project({ t_id: 'other', x: 0, y: 0 })).toThrow('SPATIAL_REFERENCE_MISMATCH');
    expect(() => p.project({ t_id: 't', x: NaN, y: 0 })).toThrow('SPATIAL_POSITION_INVALID');
    expect(() => spatial_projection(reference(0, { left: 400, right: 400, top: 0, bottom: 0 }))).toThrow('SPATIAL_VIEWPORT_INVALID');
    expect(() => spatial_projection(reference(45))).toThrow('SPATIAL_ORIENTATION_INVALID');
  });

  it('inverts its projection in every orientation', () => {
    let seed = 7;
    const rand = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648 * 4 - 2; };
    for (const o of [0, 90, 180, 270]) {
      const p = spatial_projection(reference(o, { left: 10, top: 20, right: 30, bottom: 40 }));
      for (let i = 0; i < 50; i++) {
        const s = { t_id: 't', x: rand(), y: rand() };
        const back = p.inverse(p.project(s));
        expect(back.x).toBeCloseTo(s.x, 9);
        expect(back.y).toBeCloseTo(s.y, 9);
        expect(back.t_id).toBe('t');
        const screen = p.project(s);
        const client = p.from_client({ x: (screen.x - 100) / 2, y: (screen.y - 50) / 2 });
        expect(client.x).toBeCloseTo(s.x, 9);
        expect(client.y).toBeCloseTo(s.y, 9);
      }
    }
  });
});
