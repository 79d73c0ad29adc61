// The conversation over a fake worker, and the worker's acts over a fake
// guardian whose database writes the test releases by hand.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { create_being_service, type Kindler } from './creature/being-service.js';
import { create_notes, heard_of } from './field/hearing.js';
import { create_conversation, type WorkerLike } from './creature/conversation.js';
import { create_page_timers } from './page-timers.js';
import { nursery_database } from './workers.js';
import { tick } from './fakes.js';

type Rec = Record<string, any>;

function fake_timers() {
  return create_page_timers({ watch_resume: () => {}, set_timer: (fn, ms) => setTimeout(fn, ms), clear_timer: (h) => clearTimeout(h as never) });
}

function scripted_worker() {
  const sent: Rec[] = [];
  const w: WorkerLike & { sent: Rec[]; answer: (m: unknown) => void; terminated: boolean } = {
    sent, terminated: false,
    postMessage(m) { sent.push(m as Rec); },
    terminate() { w.terminated = true; },
    onmessage: null, onerror: null, onmessageerror: null,
    answer(m) { w.onmessage!({ data: m }); },
  };
  return w;
}

afterEach(() => { vi.useRealTimers(); });

describe('conversation', () => {
  it('times short acts out at 30 s and long ones at 180 s, fatally', async () => {
    vi.useFakeTimers();
    const w = scripted_worker();
    const fatal: Error[] = [];
    const c = create_conversation(w, { durable: async () => null, fatal: (e) => fatal.push(e), timers: fake_timers() });
    const wake = c.ask('wake');
    vi.advanceTimersByTime(31000);
    w.answer({ id: 1, result: { active: true } });
    await expect(wake).resolves.toEqual({ active: true });
    const feel = c.ask('feel', { at: 1 });
    const seen = expect(feel).rejects.toThrow('BRINDLOW_THREAD_TIMEOUT:feel');
    vi.advanceTimersByTime(29999);
    expect(fatal).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await seen;
    expect(fatal.map((e) => e.message)).toEqual(['BRINDLOW_THREAD_TIMEOUT:feel']);
    expect(w.terminated).toBe(true);
    await expect(c.ask('see')).rejects.toThrow('BRINDLOW_THREAD_TIMEOUT:feel');
    expect(w.sent.map((m) => m.act)).toEqual(['wake', 'feel']);
  });

  it('forms failures, relays durable requests, drops strays and fails on a refusal', async () => {
    const w = scripted_worker();
    const fatal: Error[] = [];
    const durable = vi.fn(async (m: Rec) => (m.read_database ? { revision: 'r', records: [] } : Promise.reject(new Error('PUT /database/x: 409 stale'))));
    const c = create_conversation(w, { durable, fatal: (e) => fatal.push(e), timers: fake_timers() });
    const wake = c.ask('wake', {});
    const step = c.ask('step', 1);
    w.answer('not an object');
    w.answer([1]);
    w.answer({ id: 99, result: 'nobody' });
    w.answer({ id: 1, act: 'wake', stage: 'adopt', error: 'BRINDLOW_SIMULATION_BIRTH_REQUIRED', stack: 's' });
    w.answer({ id: 2, act: 'step', stage: '', error: 'BRINDLOW_ORIGIN_SUSPENDED' });
    await expect(wake).rejects.toThrow(/^wake\/adopt: BRINDLOW_SIMULATION_BIRTH_REQUIRED$/);
    await expect(step).rejects.toThrow(/^step: BRINDLOW_ORIGIN_SUSPENDED$/);
    w.answer({ identifier: 'x', sequence: 4, read_database: true });
    w.answer({ identifier: 'x', sequence: 5, database: { revision: '' } });
    await tick();
    expect(w.sent.slice(2)).toEqual([{ durable: 4, state: { revision: 'r', records: [] } }, { durable: 5, error: 'PUT /database/x: 409 stale' }]);
    const pending = c.ask('see', null);
    w.answer({ refused: 'STORAGE_QUOTA' });
    await expect(pending).rejects.toThrow('STORAGE_QUOTA');
    expect(fatal.map((e) => e.message)).toEqual(['STORAGE_QUOTA']);
    w.answer({ identifier: 'x', sequence: 6, read_database: true });
    await tick();
    expect(durable).toHaveBeenCalledTimes(2);
  });

  it('ends without a fatal failure, and names a worker that did not load', async () => {
    const w = scripted_worker();
    const fatal: Error[] = [];
    const c = create_conversation(w, { durable: async () => null, fatal: (e) => fatal.push(e), timers: fake_timers() });
    const p = c.ask('keep');
    c.end();
    await expect(p).rejects.toThrow('BRINDLOW_THREAD_CLOSED');
    expect(fatal).toEqual([]);
    const w2 = scripted_worker();
    const c2 = create_conversation(w2, { durable: async () => null, fatal: (e) => fatal.push(e), timers: fake_timers() });
    w2.onerror!({ message: '' });
    expect(fatal.map((e) => e.message)).toEqual(['the being thread failed: module did not load']);
    const w3 = scripted_worker();
    create_conversation(w3, { durable: async () => null, fatal: (e) => fatal.push(e), timers: fake_timers() });
    w3.onmessageerror!({});
    expect(fatal.at(-1)!.message).toBe('BRINDLOW_THREAD_MESSAGE');
    void c2;
  });
});

// A guardian that records its calls and writes one record per flush.
function fake_guardian(adapter: Rec | null, log: string[]) {
  let applied = 0;
  let packet: unknown = null;
  let space: Rec = { residence: { status: 'active' } };
  let writes = 0;
  const call = (name: string, result: unknown = null) => (...a: unknown[]) => { log.push(name + (a.length ? ' ' + JSON.stringify(a[0]) : '')); return result; };
  return {
    restore: call('restore', true),
    conceive: call('conceive', true),
    simulation_confirm: (r: Rec) => { log.push('confirm ' + r.sequence); return r.sequence <= applied ? 'applied' : 'ready'; },
    simulation_applied: (s: number) => { log.push('applied ' + s); applied = s; return 'applied'; },
    expressed: () => true,
    form: () => '{"look":"awake"}',
    memory: () => JSON.stringify({ schema: 'quorvel.brindlow.memory.v6', writes }),
    profiles: () => '{}',
    inheritance: () => JSON.stringify({ identity: 'egg_x', simulation: { applied_sequence: applied } }),
    space: (r: Rec) => {
      log.push('space ' + (r.kind ?? (r.reference ? 'reference' : 'read')));
      if (r.kind === 'fence' || r.kind === 'suspend') space = { residence: { status: 'suspended', transfer_id: r.transfer_id } };
      return JSON.stringify(space);
    },
    play: call('play', { phase: 'idle' }),
    // As the mind's perception: musical sounds reach expression, the rest is absorbed.
    perceive: (sounds: Rec[]) => {
      log.push('perceive ' + JSON.stringify(sounds));
      return JSON.stringify({ express: (sounds ?? []).filter((x) => x.musical === true), caregiver: false, absorbed: sounds?.length ?? 0 });
    },
    music: call('music'),
    hear: call('hear'),
    see: call('see'),
    feel: call('feel'),
    days: call('days', 0),
    step: call('step', { steps: 1, lived: 1 }),
    contact: call('contact', { organism: null }),
    feeding: call('feeding', { organism: null }),
    stains: call('stains', { organism: null }),
    pause_interactions: call('pause_interactions'),
    reconcile_interrupted_feeding: call('reconcile'),
    transfer_packet: (v?: unknown) => {
      if (v === false) packet = null;
      else if (v !== undefined && v !== null) packet = v;
      return packet;
    },
    transfer: async (_r: unknown, context: unknown) => { log.push('seal'); return { v: 'quorvel.brindlow.transfer.v1', context }; },
    flush: async () => {
      if (!adapter) return;
      writes += 1;
      adapter.put('quorvel.storage.v2:n:v', String(writes));
      adapter.put('quorvel.storage.v2:n:head', String(writes));
    },
    // As the core's bank does: a missing argument arrives as a value and is kept.
    summon: (...a: unknown[]) => {
      if (a.length === 0 || a[0] !== null) adapter?.put('quorvel.storage.v2:n:kept', JSON.stringify(a[0] ?? ''));
      const held = adapter?.pick('quorvel.storage.v2:n:kept');
      return held ? JSON.parse(held) : null;
    },
    close: async () => { log.push('close'); },
  };
}

function life_pair() {
  const log: string[] = [];
  const gate: Array<{ body: Rec; release: () => void; refuse: (e: string) => void }> = [];
  let revision = 0;
  const w = scripted_worker();
  const kindler: Kindler = {
    kindle_being: async (_core, _anc, adapter) => fake_guardian(adapter as Rec, log),
    kindle_house: async (_a, adapter) => fake_guardian(adapter as Rec, log),
    kindle_archive: async (_a, adapter) => fake_guardian(adapter as Rec, log),
    receive_being: async () => { throw new Error('no'); },
    database_of: (core) => core.identifier,
    canonical_json: (v) => JSON.stringify(v, Object.keys(v as object).sort()),
  };
  const service = create_being_service({ post: (m) => w.answer(structuredClone(m)), kindler, storage_options: () => ({ storage: null }), wait: async () => {} });
  w.postMessage = (m) => { service.receive(structuredClone(m)); };
  const conversation = create_conversation(w, {
    durable: (m) => (m.read_database
      ? Promise.resolve({ revision: String(revision), records: [], write_mode: 'changes' })
      : new Promise((resolve, reject) => gate.push({
        body: m.database as Rec,
        release: () => resolve({ revision: String(++revision) }),
        refuse: (e) => reject(new Error(e)),
      }))),
    fatal: (e) => log.push('fatal ' + e.message),
    timers: fake_timers(),
  });
  const release_all = async () => {
    for (let i = 0; i < 20; i++) {
      await tick();
      while (gate.length) gate.shift()!.release();
    }
  };
  return { log, gate, service, conversation, release_all };
}

const failure_of = (p: Promise<unknown>) => p.then(() => new Error('no failure'), (e: Error) => e);

const settled = async <T>(p: Promise<T>) => {
  let state = 'pending';
  p.then(() => { state = 'resolved'; }, () => { state = 'rejected'; });
  for (let i = 0; i < 10; i++) await tick();
  return state;
};

describe('the nursery bank', () => {
  it('is named by the SHA-512 of its prefix and the engine identifier, as sha512sum computes it', async () => {
    const { execFileSync } = await import('node:child_process');
    const { createHash } = await import('node:crypto');
    const identifier = 'd'.repeat(128);
    const name = await nursery_database(async (t) => createHash('sha512').update(t).digest('hex'), identifier);
    const reference = execFileSync('sha512sum', { input: 'quorvel.brindlow.nursery.v1|' + identifier }).toString().split(' ')[0];
    expect(name).toBe(reference);
    expect(name).toHaveLength(128);
    expect(name).not.toBe(identifier);
  });
});

describe('worker acts', () => {
  const core = { identifier: 'c'.repeat(128), being: 'egg_x', lineage: { chain: [{}] } };
  const wake = async (pair: ReturnType<typeof life_pair>) => {
    const w = pair.conversation.ask('wake', core, 1, {}, { revision: '', records: [] });
    await pair.release_all();
    return w;
  };

  it('holds an answer until the host confirms the write, but not for a touch', async () => {
    const pair = life_pair();
    expect(await wake(pair)).toMatchObject({ form: { look: 'awake' }, residence: { status: 'active' }, active: true, memory: expect.any(String) });
    const feel = pair.conversation.ask('feel', { at: 5 });
    expect(await settled(feel)).toBe('pending');
    expect(pair.gate).toHaveLength(1);
    pair.gate.shift()!.release();
    expect(await settled(feel)).toBe('resolved');
    const touch = pair.conversation.ask('contact', { kind: 'begin', sequence: 1, at: 2 });
    expect(await settled(touch)).toBe('resolved');
    const project = pair.conversation.ask('project');
    expect(await settled(project)).toBe('resolved');
    await expect(project).resolves.toEqual({ residence: { status: 'active' } });
    await pair.release_all();
    expect((await failure_of(pair.conversation.ask('nope'))).message).toBe('nope: unknown act nope');
    expect(pair.log).toContain('days 5');
  });

  it('checks frame inputs, replays without a step and adds its timing', async () => {
    const pair = life_pair();
    await wake(pair);
    const receipt = { being_id: 'egg_x', sequence: 1, server_at: 1000, stage: 'egg' };
    const bad = [
      [{ receipt, inputs: Array.from({ length: 65 }, () => ({ act: 'see', value: null })) }, 'BRINDLOW_SIMULATION_INPUT'],
      [{ receipt, inputs: [{ act: 'feel', value: null }] }, 'BRINDLOW_SIMULATION_INPUT'],
      [{ receipt, inputs: [{ act: 'play' }] }, 'BRINDLOW_SIMULATION_INPUT'],
      [{ receipt, inputs: [{ act: 'dance', value: {} }] }, 'BRINDLOW_SIMULATION_INPUT'],
      [{ receipt, inputs: [{ act: 'see', value: [1] }] }, 'BRINDLOW_SIMULATION_INPUT'],
      [{ inputs: [] }, 'BRINDLOW_SIMULATION_UNCONFIRMED'],
    ] as const;
    const before = pair.log.length;
    for (const [frame, code] of bad) {
      const p = failure_of(pair.conversation.ask('frame', frame));
      await pair.release_all();
      expect((await p).message).toBe('frame: ' + code);
    }
    expect(pair.log.slice(before).filter((l) => !l.startsWith('close'))).toEqual([]);

    const mark = pair.log.length;
    const first = pair.conversation.ask('frame', { receipt, reference: { t_id: 't_a' }, inputs: [{ act: 'feel', value: { x: 1 } }, { act: 'see', value: null }], nodes: [] });
    await pair.release_all();
    const answer = await first;
    expect(answer).toMatchObject({ applied_sequence: 1, lived: { steps: 1 }, pending_writes: 0, storage: { mode: 'memory' } });
    expect(Object.keys(answer.timing)).toEqual(['queued_ms', 'mind_ms', 'core_ms', 'durable_ms']);
    expect(pair.log.slice(mark).filter((l) => /^(confirm|space|feel|days|see|perceive|music|play|step|applied)/.test(l)).map((l) => l.split(' ')[0]))
      .toEqual(['confirm', 'space', 'feel', 'days', 'see', 'perceive', 'music', 'play', 'play', 'step', 'applied']);
    const steps = pair.log.filter((l) => l.startsWith('step')).length;
    const again = pair.conversation.ask('frame', { receipt, inputs: [] });
    await pair.release_all();
    expect(await again).toMatchObject({ replayed: true, applied_sequence: 1, form: { look: 'awake' } });
    expect(pair.log.filter((l) => l.startsWith('step')).length).toBe(steps);
  });

  it('refuses what a suspended residence forbids and lets endings through', async () => {
    const pair = life_pair();
    await wake(pair);
    const fence = pair.conversation.ask('fence', {});
    await pair.release_all();
    expect(await fence).toMatchObject({ schema: 'quorvel.brindlow.memory.v6' });
    const cases: Array<[string, unknown, boolean]> = [
      ['frame', { receipt: {} }, false], ['step', 1, false], ['feel', {}, false], ['see', null, false], ['laying', {}, false],
      ['contact', { kind: 'begin' }, false], ['contact', { kind: 'end' }, true],
      ['feeding', { kind: 'hover' }, false], ['feeding', { kind: 'receipt' }, true], ['feeding', { kind: 'cancel' }, true],
      ['stains', { kind: 'state' }, false], ['stains', { kind: 'receipt' }, true], ['stains', { kind: 'marker_ack' }, true],
    ];
    for (const [act, value, passes] of cases) {
      const p = pair.conversation.ask(act, value).then(() => 'passed', (e: Error) => e.message);
      await pair.release_all();
      expect(await p).toBe(passes ? 'passed' : act + ': BRINDLOW_ORIGIN_SUSPENDED');
    }
  });

  it('answers a second transfer with the stored packet, and refuses another context', async () => {
    const pair = life_pair();
    await wake(pair);
    const context = { transfer_id: 't1', generation: 2 };
    const first = pair.conversation.ask('transfer', { keys: 1 }, context);
    expect(await settled(first)).toBe('pending');
    await pair.release_all();
    expect(await first).toEqual({ v: 'quorvel.brindlow.transfer.v1', context });
    const second = pair.conversation.ask('transfer', { keys: 1 }, { generation: 2, transfer_id: 't1' });
    await pair.release_all();
    expect(await second).toEqual({ v: 'quorvel.brindlow.transfer.v1', context });
    expect(pair.log.filter((l) => l === 'seal')).toHaveLength(1);
    const other = failure_of(pair.conversation.ask('transfer', { keys: 1 }, { transfer_id: 't2', generation: 2 }));
    await pair.release_all();
    expect((await other).message).toBe('transfer: BRINDLOW_TRANSFER_CONFLICT');
  });

  it('fails the database for good on a refused publication, and the life stops', async () => {
    const pair = life_pair();
    await wake(pair);
    const feel = failure_of(pair.conversation.ask('feel', { at: 1 }));
    for (let i = 0; i < 5 && !pair.gate.length; i++) await tick();
    pair.gate.shift()!.refuse('PUT /database/c: 409 database generation changed');
    expect((await feel).message).toContain('409');
    expect((await failure_of(pair.conversation.ask('see', null))).message).toContain('409');
    expect(pair.log.filter((l) => l.startsWith('fatal'))).toEqual(['fatal PUT /database/c: 409 database generation changed']);
    expect(pair.gate).toHaveLength(0);
  });

  it('opens the house and archive banks without overwriting what they keep', async () => {
    for (const act of ['house', 'archive_house']) {
      const pair = life_pair();
      const state = { revision: '1', records: [['quorvel.storage.v2:n:kept', '{"n":1}']] };
      const opened = pair.conversation.ask(act, { identifier: 'h' }, state, 'h');
      await pair.release_all();
      expect(await opened, act).toEqual({ n: 1 });
      const read = pair.conversation.ask('summon');
      await pair.release_all();
      expect(await read, act).toEqual({ n: 1 });
    }
  });

  it('wakes at the adopt stage only with a birth that fits the certificate', async () => {
    const pair = life_pair();
    const born = { ...core, lineage: { chain: [{ simulation_hash: 'w', dna_sha512: 'd', simulation_issued_at: 5 }] } };
    const kinder = pair.service as unknown as Rec;
    void kinder;
    const p = failure_of(pair.conversation.ask('wake', born, 1, {}, { revision: '', records: [] }, false, true));
    await pair.release_all();
    expect((await p).message).toBe('wake: BRINDLOW_RECOVERY_STATE_MISSING');
  });
});

// What the worker's frames give the guardian's `hear`.
describe('hearing in a frame', () => {
  const core = { identifier: 'c'.repeat(128), being: 'egg_x', lineage: { chain: [{}] } };
  const chroma = (c: number) => Array.from({ length: 12 }, (_, i) => (i === c ? 1 : 0));
  const sound = (o: Rec) => ({ source: 'microphone', origin: 'default', musical: true, gain: 0.5, pitch: 0.4, bright: 0.5, voiced: 1,
    chroma: chroma(0), phase: 0, last: false, age: 0, ...o });
  const heard_by = (log: string[]) => log.filter((l) => l.startsWith('hear ')).map((l) => JSON.parse(l.slice(5)));

  const living = async () => {
    const pair = life_pair();
    const w = pair.conversation.ask('wake', core, 1, {}, { revision: '', records: [] });
    await pair.release_all();
    await w;
    let sequence = 0;
    const frame = async (server_at: number, heard: Rec[], sung: Rec[] = []) => {
      sequence += 1;
      const f = pair.conversation.ask('frame', { receipt: { being_id: 'egg_x', sequence, server_at, stage: 'being' }, heard, sung, observations: [], nodes: [] });
      await pair.release_all();
      return f;
    };
    return { pair, frame, wake: async () => {
      const again = pair.conversation.ask('wake', core, 1, {}, { revision: '', records: [] });
      await pair.release_all();
      await again;
      sequence = 0;
    } };
  };

  it('gives the guardian the summary of what reached expression, with the notes of each microphone', async () => {
    const { pair, frame } = await living();
    const a = sound({ mic: 1, gain: 0.8, pitch: 0.4, bright: 0.3, voiced: 0.9, chroma: chroma(9), age: 0.1 });
    const b = sound({ mic: 2, gain: 0.3, pitch: 0.5, bright: 0.6, voiced: 0.5, last: true, age: 0.05 });
    // Loud but absorbed by the mind: it gives no note and is not summed.
    const fan = sound({ mic: 1, musical: false, gain: 0.95, pitch: 0.2 });
    await frame(10000, [a, fan, b]);
    const mark = pair.log.length;
    const one = create_notes();
    const two = create_notes();
    const na = one(a, 10)!;
    two(b, 10);
    let calls = heard_by(pair.log);
    expect(calls).toEqual([{ ...heard_of([a, b], [], na), at: 10000 }]);
    // Nothing of its own sounded: the ear was open.
    expect(calls[0]).toMatchObject({ loud: 0.8, pitch: 0.4, bright: 0.3, voiced: 0.9, beat: 1, note: [0, 1, 1, 0.9], note_own: 0 });

    // The next frame: mic 1's note is timed against its own last onset, not mic 2's, while a grain
    // of its own (gain 0.25) closes the ear to 1 - 0.7 x 0.5.
    const b2 = sound({ mic: 2, gain: 0.2, pitch: 0.7, age: 0 });
    const a2 = sound({ mic: 1, gain: 0.5, pitch: 0.45, voiced: 1, last: true, age: 0 });
    const grain = { after: 0.05, attack: 0.03, length: 0.2, gain: 0.25, pitch: 0.5, pan: 0, cord: 0, at: 3 };
    await frame(10500, [b2, a2], [grain]);
    two(b2, 10.5);
    const na2 = one(a2, 10.5)!;
    calls = heard_by(pair.log);
    expect(calls).toHaveLength(2);
    expect(calls[1]).toEqual({ ...heard_of([b2, a2], [grain], na2), at: 10500 });
    const open = 1 - 0.7 * 0.5;
    // Onset gap 0.6 s after an unknown first gap, and mic 1's sound had not ended.
    expect(na2.values.slice(1)).toEqual([0.5, 0, 1]);
    expect(calls[1].loud).toBeCloseTo(0.5 * open, 12);
    expect(calls[1].voiced).toBeCloseTo(open, 12);
    expect(calls[1].note[0]).toBeCloseTo(Math.tanh(0.05 * Math.log2(100)) * open, 12);
    expect(calls[1].note.slice(1)).toEqual([0.5, 0, open]);
    expect(calls[1].note_own).toBe(0.5);
    // The summary reaches the guardian before the step lives it.
    expect(pair.log.slice(mark).map((l) => l.split(' ')[0]).filter((n) => /^(perceive|hear|step)$/.test(n))).toEqual(['perceive', 'hear', 'step']);
  });

  it('calls nothing when nothing was expressed or sung, and hears its own grain alone', async () => {
    const { pair, frame } = await living();
    await frame(1000, []);
    await frame(1160, [sound({ mic: 1, musical: false, gain: 0.9 })]);
    expect(heard_by(pair.log)).toEqual([]);
    expect(pair.log.filter((l) => l.startsWith('step'))).toHaveLength(2);
    await frame(1320, [], [{ at: 1.3, length: 0.2, gain: 0.64 }]);
    expect(heard_by(pair.log)).toEqual([{ loud: 0, pitch: 0, bright: 0, voiced: 0, tonal_x: 0, tonal_y: 0, beat: 0, note: [0, 0, 0, 0],
      note_own: 0.8, at: 1320 }]);
  });

  it('starts the notes again at a wake', async () => {
    const { pair, frame, wake } = await living();
    await frame(1000, [sound({ mic: 1, age: 0 })]);
    await frame(2000, [sound({ mic: 1, age: 0, last: true })]);
    expect(heard_by(pair.log).map((h) => h.note.slice(1, 3))).toEqual([[1, 1], [0.5, 0]]);
    await wake();
    await frame(3000, [sound({ mic: 1, age: 0 })]);
    expect(heard_by(pair.log).at(-1).note.slice(1, 3)).toEqual([1, 1]);
  });
});
