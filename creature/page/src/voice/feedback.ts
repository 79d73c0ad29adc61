// The mouth's own small sounds: chewing, swallowing and refusing, made by
// an oscillator, from the first user gesture until the page closes.

export const MOUTH_SOUNDS = Object.freeze({
  chew: { length: 0.09, from: 115, to: 115 * 0.65, wave: 'triangle' as OscillatorType },
  swallow: { length: 0.22, from: 160, to: 70, wave: 'sine' as OscillatorType },
  reject: { length: 0.16, from: 85, to: 85 * 0.65, wave: 'sine' as OscillatorType },
});
const CHEW_MS = 320;
const GAP_S = 0.14;
const AT_ONCE = 3;
const PEAK = 0.0252;
const RISE_S = 0.012;
const AHEAD_S = 0.003;

export interface FeedbackOptions {
  // Whether the mouth sounds are wanted now (sound choice, life state).
  enabled: () => boolean;
  // Whether the shell's own effect voices sound chewing and swallowing.
  native: () => boolean;
  context?: () => BaseAudioContext;
  clock?: (context: BaseAudioContext) => number;
}

export interface FeedbackAudio {
  unlock(): void;
  play(organism: unknown): void;
  pause(): void;
  close(): void;
  context(): BaseAudioContext | null;
}

// The event a mouth gives, or null.
export function mouth_event(organism: unknown, native: boolean): string | null {
  const mouth = organism && typeof organism === 'object' ? (organism as Record<string, unknown>).mouth : null;
  if (!mouth || typeof mouth !== 'object') return null;
  const m = mouth as Record<string, unknown>;
  const ms = typeof m.phase_ms === 'number' && Number.isFinite(m.phase_ms) ? Math.max(0, m.phase_ms) : 0;
  if (m.phase === 'chewing') return native ? null : 'chew:' + Math.floor(ms / CHEW_MS);
  if (m.phase === 'swallowed') return native ? null : 'swallow';
  if (m.phase === 'rejected') return 'reject';
  return null;
}

export function create_feedback_audio(o: FeedbackOptions): FeedbackAudio {
  let context: BaseAudioContext | null = null;
  let last: string | null = null;
  let last_at = -Infinity;
  const playing: number[] = [];
  const clock = o.clock ?? ((c: BaseAudioContext) => c.currentTime);
  const runs = (c: BaseAudioContext) => c.state === 'running' || (c.state === 'suspended' && typeof OfflineAudioContext !== 'undefined' && c instanceof OfflineAudioContext);

  function sound(c: BaseAudioContext, name: keyof typeof MOUTH_SOUNDS, at: number): void {
    const s = MOUTH_SOUNDS[name];
    const start = at + AHEAD_S;
    const osc = c.createOscillator();
    osc.type = s.wave;
    osc.frequency.setValueAtTime(s.from, start);
    osc.frequency.exponentialRampToValueAtTime(s.to, start + s.length);
    const low = c.createBiquadFilter();
    low.type = 'lowpass';
    low.frequency.value = 1100;
    const gain = c.createGain();
    gain.gain.setValueAtTime(0, start);
    gain.gain.linearRampToValueAtTime(PEAK, start + RISE_S);
    gain.gain.exponentialRampToValueAtTime(0.0001, start + s.length);
    osc.connect(low).connect(gain).connect(c.destination);
    osc.start(start);
    osc.stop(start + s.length + 0.01);
    playing.push(start + s.length);
  }

  return {
    unlock() {
      if (!context) context = o.context ? o.context() : new AudioContext();
      const c = context as AudioContext;
      if (c.state === 'suspended' && typeof c.resume === 'function' && !(typeof OfflineAudioContext !== 'undefined' && c instanceof OfflineAudioContext)) void c.resume().catch(() => {});
    },
    play(organism) {
      const c = context;
      if (!c || !o.enabled() || !runs(c)) return;
      const event = mouth_event(organism, o.native());
      if (event === null) {
        last = null;
        return;
      }
      const now = clock(c);
      while (playing.length && playing[0] <= now) playing.shift();
      // The same event again within 0.14 s is one sound; three at once are enough.
      if ((event === last && now - last_at < GAP_S) || playing.length >= AT_ONCE) return;
      last = event;
      last_at = now;
      sound(c, event.startsWith('chew') ? 'chew' : (event as 'swallow' | 'reject'), now);
    },
    pause() {
      const c = context as AudioContext | null;
      if (c && typeof c.suspend === 'function' && !(typeof OfflineAudioContext !== 'undefined' && c instanceof OfflineAudioContext)) void c.suspend().catch(() => {});
    },
    close() {
      const c = context as AudioContext | null;
      context = null;
      if (c && typeof c.close === 'function' && !(typeof OfflineAudioContext !== 'undefined' && c instanceof OfflineAudioContext)) void c.close().catch(() => {});
    },
    context: () => context,
  };
}
