import { describe, expect, it, vi } from 'vitest';
import { create_audio_packets, resample_nearest, type WorkerLike } from './packets';
import { create_brindlow_output, decode_samples } from './output';
import { create_outside_thread } from './outside-thread';
import { create_ear_processor } from './worklet-core';
import { create_ear, type ContextLike, type DeviceLike, type EarEnv, type HeardEvent, type StreamLike, type WorkletNodeLike } from './ear';
import { concat, fade, silence, tone } from './signals';

const RATE = 48000;

// A worker whose answers the test drives.
function fake_worker() {
  const handlers: Record<string, Array<(e: { data?: unknown }) => void>> = {};
  const posted: any[] = [];
  const w: WorkerLike & { posted: any[]; answer(data: unknown): void; fail(): void; terminated: boolean } = {
    posted,
    terminated: false,
    postMessage(m) {
      posted.push(m);
    },
    addEventListener(type, fn) {
      (handlers[type] ??= []).push(fn);
    },
    terminate() {
      w.terminated = true;
    },
    answer(data) {
      for (const fn of handlers.message ?? []) fn({ data });
    },
    fail() {
      for (const fn of handlers.error ?? []) fn({});
    },
  };
  return w;
}

function fake_timers() {
  let now = 0;
  let id = 0;
  const pending = new Map<number, { at: number; fn: () => void }>();
  return {
    set(fn: () => void, ms: number) {
      pending.set(++id, { at: now + ms, fn });
      return id;
    },
    clear(h: unknown) {
      pending.delete(h as number);
    },
    advance(ms: number) {
      now += ms;
      for (const [k, t] of [...pending]) {
        if (t.at <= now) {
          pending.delete(k);
          t.fn();
        }
      }
    },
    get count() {
      return pending.size;
    },
  };
}

const b64 = (x: Float32Array) => Buffer.from(x.buffer, x.byteOffset, x.byteLength).toString('base64');

describe('packets to the analysis thread', () => {
  it('refuses what the thread must never see', async () => {
    const w = fake_worker();
    const p = create_audio_packets({ worker: w, stream_id: 1, timers: fake_timers(), on_event() {}, on_fail() {} });
    const bad: Array<[unknown, unknown]> = [
      [new Float32Array(131073), RATE],
      [new Float32Array([0, NaN]), RATE],
      [new Float32Array([Infinity]), RATE],
      [new Float64Array(4), RATE],
      [[0, 0], RATE],
      [new Float32Array(4), 7999],
      [new Float32Array(4), 192001],
      [new Float32Array(4), NaN],
      [new Float32Array(4), '48000'],
    ];
    for (const [s, r] of bad) expect(await p.send(s, r, 'output', 'o', false)).toBe(false);
    expect(w.posted).toHaveLength(0);
  });

  it('keeps one packet in the thread and only the newest waiting, marked reset', async () => {
    const w = fake_worker();
    const timers = fake_timers();
    const events: unknown[] = [];
    const refs: Array<[number, boolean]> = [];
    const p = create_audio_packets({
      worker: w, stream_id: 7, timers, on_event: (e) => events.push(e), on_fail() {},
      reference: { rate: () => 44100, post: (s, reset) => refs.push([s.length, reset]) },
    });
    const a = p.send(new Float32Array(2400), RATE, 'output', 'o', false, true);
    const b = p.send(new Float32Array(2400), RATE, 'output', 'o', false);
    const c = p.send(new Float32Array(2400), RATE, 'output', 'o', false);
    expect(await b).toBe(false); // replaced while waiting
    expect(w.posted).toHaveLength(1);
    expect(refs).toEqual([[2205, false]]);
    const first = w.posted[0];
    w.answer({ event: { attack: 0.1 }, packet_id: first.packet_id, stream_id: 8 }); // another stream
    w.answer({ event: { attack: 0.1 }, packet_id: first.packet_id, stream_id: 7 });
    expect(events).toEqual([{ attack: 0.1, own: true }]);
    w.answer({ processed: first.packet_id, stream_id: 7 });
    expect(await a).toBe(true);
    expect(w.posted).toHaveLength(2);
    expect(w.posted[1].reset).toBe(true);
    expect(refs[1]).toEqual([2205, true]);
    w.answer({ processed: w.posted[1].packet_id, stream_id: 7 });
    expect(await c).toBe(true);
  });

  it('closes when the thread stalls or errors', async () => {
    for (const how of ['stall', 'error']) {
      const w = fake_worker();
      const timers = fake_timers();
      const fail = vi.fn();
      const p = create_audio_packets({ worker: w, stream_id: 1, timers, on_event() {}, on_fail: fail });
      const a = p.send(new Float32Array(10), RATE, 'output', 'o', false);
      if (how === 'stall') {
        timers.advance(3999);
        expect(fail).not.toHaveBeenCalled();
        timers.advance(1);
      } else {
        w.fail();
      }
      expect(fail).toHaveBeenCalledTimes(1);
      expect(await a).toBe(false);
      expect(await p.send(new Float32Array(10), RATE, 'output', 'o', false)).toBe(false);
    }
  });

  it('resamples by nearest sample', () => {
    expect(Array.from(resample_nearest(new Float32Array([1, 2, 3, 4]), 4, 2))).toEqual([1, 3]);
    expect(Array.from(resample_nearest(new Float32Array([1, 2]), 2, 4))).toEqual([1, 2, 2, 2]);
  });
});

describe('brindlow_output', () => {
  it('decodes the shell packets and refuses bad ones', async () => {
    const sent: any[] = [];
    const packets = {
      send: (s: unknown, rate: unknown, source: string, origin: string, reset: boolean, own?: boolean) => {
        sent.push({ s, rate, source, origin, reset, own });
        return Promise.resolve(true);
      },
      close() {},
      closed: false,
    };
    const out = create_brindlow_output(packets);
    expect(Array.from(decode_samples(b64(new Float32Array([0.5, -1])))!)).toEqual([0.5, -1]);
    for (const bad of ['AAA', 'AAAA', '!!!!!!!!', 'AAAAAA=', 12, null]) expect(decode_samples(bad)).toBeNull();
    expect(await out('AAA', RATE, 1, 'x', false)).toBe(false);
    const data = b64(new Float32Array(4));
    await out(data, RATE, 1, 'windows-output:ab', true);
    await out(data, RATE, 2, 'windows-output:ab', 'true');
    await out(data, RATE, 4, undefined, false);
    expect(sent.map((x) => [x.reset, x.own, x.origin, x.source])).toEqual([
      [false, true, 'windows-output:ab', 'output'],
      [false, false, 'windows-output:ab', 'output'],
      [true, false, 'windows-output', 'output'],
    ]);
  });
});

describe('analysis thread', () => {
  it('answers every sound of a packet, then processed', () => {
    const posted: any[] = [];
    const handle = create_outside_thread({ postMessage: (m) => posted.push(m) });
    handle({ profiles: {} });
    const x = concat(silence(RATE, 0.2), fade(tone(RATE, 0.6, 440, 0.4), RATE), silence(RATE, 0.25));
    for (let i = 0, id = 1; i < x.length; i += 2400, id++) {
      handle({ samples: x.slice(i, i + 2400), rate: RATE, source: 'output', origin: 'windows-output:ab', reset: false, packet_id: id, stream_id: 3 });
      expect(posted[posted.length - 1]).toEqual({ processed: id, stream_id: 3 });
    }
    const sounds = posted.filter((m) => m.event && 'attack' in m.event).map((m) => m.event);
    expect(sounds.length).toBeGreaterThanOrEqual(4);
    expect(sounds.every((s) => s.source === 'output' && s.origin === 'windows-output:ab' && s.musical)).toBe(true);
    const pieces = sounds.filter((s) => !s.last);
    pieces.forEach((s, i) => expect(s.phase).toBeCloseTo(0.12 * i, 6));
    expect(sounds[sounds.length - 1].last).toBe(true);
    for (const s of pieces) {
      expect(s.pitch).toBeCloseTo(0.370, 2);
      expect(s.chroma[9]).toBe(1);
    }
    const kinds = new Set(posted.filter((m) => m.event?.kind).map((m) => m.event.kind));
    expect(kinds.has('music')).toBe(true);
    expect(kinds.has('voice')).toBe(false);
  });
});

describe('worklet', () => {
  it('publishes one batch at a time and keeps only the newest waiting', () => {
    const posted: any[] = [];
    const ear = create_ear_processor(RATE, { origin: 'mic-a' }, { postMessage: (m) => posted.push(m) });
    const x = concat(silence(RATE, 0.1), tone(RATE, 1.0, 440, 0.3));
    for (let i = 0; i + 128 <= x.length; i += 128) ear.process(x.subarray(i, i + 128));
    expect(posted).toHaveLength(1);
    expect(posted[0].delivery).toBe(1);
    ear.message({ received: 5 }); // not the one in flight
    ear.message({ received: 1 });
    expect(posted).toHaveLength(2); // the newest waiting batch, at once
    expect(posted[1].delivery).toBe(2);
    ear.message({ reference: new Float32Array(128), reset: true });
    ear.message({ close: true });
    expect(ear.process(x.subarray(0, 128))).toBe(false);
  });
});

// A browser without a browser: devices, streams, worklets and a worker.
function fake_env(devices: DeviceLike[]) {
  const worker = fake_worker();
  const timers = fake_timers();
  const errors: unknown[][] = [];
  const nodes: Array<WorkletNodeLike & { options: any; posted: any[]; disconnected: boolean }> = [];
  const stopped: string[] = [];
  let change: (() => void) | null = null;
  const failing = new Set<string>();
  const g: Record<string, unknown> = {};
  const workers: any[] = [];
  const stream = (id: string): StreamLike => ({ getTracks: () => [{ stop: () => stopped.push(id) }] });
  const env: EarEnv = {
    media: {
      getUserMedia: async (c) => {
        const id = (c.audio.deviceId as { exact: string } | undefined)?.exact ?? 'default';
        if (failing.has(id)) throw new Error('NotReadableError');
        return stream(id);
      },
      enumerateDevices: async () => devices,
      addEventListener: (_t, fn) => (change = fn),
      removeEventListener: () => (change = null),
    },
    create_context: () =>
      ({
        sampleRate: 44100,
        state: 'running',
        audioWorklet: { addModule: async () => {} },
        createMediaStreamSource: () => ({ connect() {}, disconnect() {} }),
        close: async () => {},
      }) as ContextLike,
    create_worklet: (_ctx, options) => {
      const n = {
        options,
        posted: [] as any[],
        disconnected: false,
        port: { postMessage: (m: unknown) => n.posted.push(m), onmessage: null as any },
        connect() {},
        disconnect() {
          n.disconnected = true;
        },
      };
      nodes.push(n);
      return n;
    },
    create_worker: () => {
      const w = fake_worker();
      workers.push(w);
      return w;
    },
    devices_of: (list, kind) => list.filter((d) => d.kind === kind && d.deviceId !== '' && d.deviceId !== 'default' && d.deviceId !== 'communications'),
    global: g,
    timers,
    console: { error: (...a: unknown[]) => errors.push(a) },
  };
  return { env, worker, timers, errors, nodes, stopped, failing, g, workers, change: () => change?.() };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
async function until(pred: () => boolean) {
  for (let i = 0; i < 1000 && !pred(); i++) await settle();
  expect(pred()).toBe(true);
}

describe('ear', () => {
  it('opens every listed microphone and follows plugging and unplugging', async () => {
    const devices: DeviceLike[] = [{ kind: 'audioinput', deviceId: 'default' }, { kind: 'audioinput', deviceId: 'mic-a' }, { kind: 'audiooutput', deviceId: 'spk' }];
    const f = fake_env(devices);
    const opened = vi.fn();
    const ear = create_ear({ env: f.env, opened, profiles: { 'mic-a': { spectrum: { sample_rate: 44100, floor: [] } } } });
    ear.hearing(true);
    await until(() => ear.heard.open);
    expect(opened).toHaveBeenCalledTimes(1);
    expect(ear.heard.mics).toBe(1); // mic-a; the first stream closed
    expect(f.stopped).toEqual(['default']);
    const a = f.nodes.find((n) => n.options.processorOptions.origin === 'mic-a')!;
    expect(a.options.processorOptions.profile).toEqual({ sample_rate: 44100, floor: [] });
    expect(typeof f.g.brindlow_output).toBe('function');

    devices.push({ kind: 'audioinput', deviceId: 'mic-b' });
    f.change();
    await until(() => ear.heard.mics === 2);
    expect(a.disconnected).toBe(false);

    devices.splice(1, 2); // both listed microphones gone
    devices.splice(1, 1);
    f.change();
    await until(() => f.nodes.filter((n) => !n.disconnected).length === 1);
    const left = f.nodes.filter((n) => !n.disconnected);
    expect(left[0].options.processorOptions.origin).toBe('default');

    // Events carry the microphone's number; each batch is acknowledged.
    const heard: HeardEvent[] = [];
    ear.listen((e) => heard.push(e));
    left[0].port.onmessage!({ data: { sounds: [{ attack: 0.01, source: 'microphone' }], delivery: 1 } });
    expect(heard[0].mic).toBeGreaterThan(0);
    expect(heard[0].origin).toBe('default');
    expect(left[0].posted).toContainEqual({ received: 1 });

    ear.rest(true);
    await until(() => f.nodes.every((n) => n.disconnected));
    expect(ear.heard.open).toBe(false);
    expect(f.g.brindlow_output).toBeUndefined();
    expect(f.workers[0].terminated).toBe(true);
  });

  it('skips a microphone that fails, with its console line', async () => {
    const f = fake_env([{ kind: 'audioinput', deviceId: 'bad' }, { kind: 'audioinput', deviceId: 'good' }]);
    f.failing.add('bad');
    const ear = create_ear({ env: f.env });
    ear.hearing(true);
    await until(() => ear.heard.open);
    expect(ear.heard.mics).toBe(1);
    expect(f.errors[0][0]).toBe('[Brindlow] a microphone did not open, he hears the others:');
  });

  it('says so and stays closed when the ear cannot open', async () => {
    const f = fake_env([]);
    f.failing.add('default');
    const ear = create_ear({ env: f.env });
    ear.hearing(true);
    await until(() => f.errors.length > 0);
    expect(f.errors[0][0]).toBe('[Brindlow] the ear did not open, he hears nothing:');
    expect(ear.heard.open).toBe(false);
  });

  it('restarts after the back-off when the analysis thread stalls', async () => {
    const f = fake_env([]);
    const ear = create_ear({ env: f.env });
    ear.hearing(true);
    await until(() => ear.heard.open);
    const out = f.g.brindlow_output as (...a: unknown[]) => Promise<boolean>;
    const r = out(b64(new Float32Array(2400)), RATE, 1, 'windows-output:ab', false);
    expect(f.workers[0].posted[0]).toEqual({ profiles: {} });
    expect(f.workers[0].posted[1].samples).toBeInstanceOf(Float32Array);
    // The echo reference went to the microphone at the context's rate.
    expect(f.nodes[0].posted[0].reference.length).toBe(2205);
    f.timers.advance(4000);
    expect(await r).toBe(false);
    expect(ear.heard.open).toBe(false);
    f.timers.advance(999);
    expect(f.workers).toHaveLength(1);
    f.timers.advance(1);
    await until(() => ear.heard.open);
    expect(f.workers).toHaveLength(2);
    // A second failure waits twice as long.
    f.workers[1].fail();
    f.timers.advance(1999);
    await settle();
    expect(f.workers).toHaveLength(2);
    f.timers.advance(1);
    await until(() => f.workers.length === 3);
    ear.hearing(false);
    await until(() => !ear.heard.open);
  });

  it('on a shell that hears, opens the outside ear instead of microphones', async () => {
    const f = fake_env([{ kind: 'audioinput', deviceId: 'mic-a' }]);
    const told: string[] = [];
    f.env.shell = { hears: true, tell: (t) => told.push(t) };
    const ear = create_ear({ env: f.env });
    const heard: HeardEvent[] = [];
    ear.listen((e) => heard.push(e));
    ear.hearing(true);
    await until(() => ear.heard.open);
    expect(told).toEqual(['ear:open']);
    expect(f.nodes).toHaveLength(0);
    expect(ear.heard.mics).toBe(1);
    const given = f.g.brindlow_heard as (...a: unknown[]) => Promise<boolean>;
    const r = given(new Float32Array(128), RATE, 'microphone', 'shell-mic', false);
    const w = f.workers[0];
    const packet = w.posted[1];
    expect(packet.origin).toBe('shell-mic');
    w.answer({ event: { attack: 0.1 }, packet_id: packet.packet_id, stream_id: packet.stream_id });
    w.answer({ processed: packet.packet_id, stream_id: packet.stream_id });
    expect(await r).toBe(true);
    expect(heard.map((e) => e.mic)).toEqual([0]);
    ear.hearing(false);
    await until(() => !ear.heard.open);
    expect(told).toEqual(['ear:open', 'ear:close']);
    expect(f.g.brindlow_heard).toBeUndefined();
  });
});
