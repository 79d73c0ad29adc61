// How the voice hears itself: a grain with silence on both sides through a
// fresh sound cutter of the ear, 128 samples at a time.
import { create_sounds } from '../ear/sounds';
import { natural_pitch } from './bank';

const TUNING_SILENCE_S = 0.1;
const BLOCK = 128;

export function hear_grain(samples: Float32Array, rate: number, start: number, length: number): number | null {
  const cut = create_sounds(rate, undefined, 'voice');
  const pad = Math.round(TUNING_SILENCE_S * rate);
  const from = Math.max(0, Math.round(start * rate));
  const to = Math.min(samples.length, Math.round((start + length) * rate));
  const total = pad + (to - from) + pad;
  const block = new Float32Array(BLOCK);
  const heard: Array<{ pitch: number; voiced: number }> = [];
  for (let at = 0; at < total; at += BLOCK) {
    for (let k = 0; k < BLOCK; k++) {
      const i = at + k - pad;
      block[k] = i >= 0 && i < to - from ? samples[from + i] : 0;
    }
    const s = cut(block);
    if (s) heard.push({ pitch: s.pitch, voiced: s.voiced });
  }
  return natural_pitch(heard);
}
