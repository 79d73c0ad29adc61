// Renders the voice and the mouth sounds offline at 48000 Hz through the
// real audio graph, for the browser tests.
import { nearest_grain, own_rate, read_bank, sung_rate, tuning_of } from './bank';
import { create_feedback_audio } from './feedback';
import { create_voice, type GrainEvent } from './voice';

interface Step { at: number; cords: number[][]; leap?: number }

function to_base64(x: Float32Array): string {
  const b = new Uint8Array(x.buffer, x.byteOffset, x.byteLength);
  let s = '';
  for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
  return btoa(s);
}

async function render_voice(steps: Step[], seconds: number) {
  const context = new OfflineAudioContext(2, Math.round(seconds * 48000), 48000);
  let time = 0;
  const voice = await create_voice({
    table: '/voice/balaio.json', audio: '/voice/balaio.ogg', tuning: '/voice/balaio.tuning.json',
    contexts: () => context, clock: () => time, sink_selection: false,
  });
  const table = await (await fetch('/voice/balaio.json')).json();
  const tuning = tuning_of(table.grains, await (await fetch('/voice/balaio.tuning.json')).json());
  const bank = read_bank(table);
  const events: Array<GrainEvent & { at: number; hz: number; rate: number }> = [];
  let step_at = 0;
  voice.listen((e) => {
    // The grain each event played, from the table's own pitch and the rate.
    events.push({ ...e, at: step_at, hz: 0, rate: 0 });
  });
  const lines = new Map<number, number | null>();
  for (const s of steps) {
    time = s.at;
    step_at = s.at;
    const before = events.length;
    voice.sing(s.cords, s.leap);
    // The expected rates, worked the same way from the table.
    s.cords.forEach((c, i) => {
      if ((c[4] - 0.55) / 0.45 <= 0.02 + 1e-9) return;
      const k = nearest_grain(bank.grains, c[0], c[1], c[2], c[3]);
      const g = bank.grains[k];
      const r = sung_rate(own_rate(c[0], g.pitch), tuning ? tuning[k] : null, lines.get(i) ?? null, c[6], s.leap ?? null);
      lines.set(i, r.line);
      const e = events.slice(before).find((x) => x.cord === i);
      if (e) { e.rate = r.rate; e.hz = 80 * 100 ** g.pitch * r.rate; }
    });
  }
  const out = await context.startRendering();
  return { left: to_base64(out.getChannelData(0)), right: to_base64(out.getChannelData(1)), events, played: voice.played() };
}

async function render_mouth(script: Array<{ at: number; phase: string; phase_ms?: number }>, seconds: number) {
  const context = new OfflineAudioContext(1, Math.round(seconds * 48000), 48000);
  let time = 0;
  const mouth = create_feedback_audio({ enabled: () => true, native: () => false, context: () => context, clock: () => time });
  mouth.unlock();
  for (const s of script) {
    time = s.at;
    mouth.play({ mouth: { phase: s.phase, phase_ms: s.phase_ms ?? 0 } });
  }
  const out = await context.startRendering();
  return { mono: to_base64(out.getChannelData(0)) };
}

Object.assign(window, { __render_voice: render_voice, __render_mouth: render_mouth, __ready: true });
